#include "runlog/runlog.h"

#include <algorithm>
#include <atomic>
#include <mutex>

#include "runlog/masker.h"

namespace wendrel::runlog {

namespace {

// Lines of a multi-line secret shorter than this are not masked on their own
// (short lines such as "-----" would blank out unrelated text).
constexpr size_t kMinLineSecret = 8;

const base::ContextKey<Logger> kLoggerKey{"runlog"};

void expandOne(std::vector<std::string>& out, const std::string& v) {
  if (v.empty()) return;
  out.push_back(v);
  if (v.find('\n') == std::string::npos) return;
  size_t pos = 0;
  while (pos <= v.size()) {
    size_t nl = v.find('\n', pos);
    size_t end = nl == std::string::npos ? v.size() : nl;
    std::string_view line(v.data() + pos, end - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.size() >= kMinLineSecret) out.emplace_back(line);
    if (nl == std::string::npos) break;
    pos = nl + 1;
  }
}

}  // namespace

std::string Mask(std::string_view text, const std::vector<std::string>& secrets) {
  Masker m(secrets);
  std::string out;
  out.reserve(text.size());
  m.AppendMasked(out, text);
  return out;
}

std::vector<std::string> ExpandSecrets(const std::vector<std::string>& values) {
  std::vector<std::string> out;
  out.reserve(values.size());
  for (const auto& v : values) expandOne(out, v);
  return out;
}

struct Logger::State {
  std::mutex mu;
  std::string b;
  Callback sink;
  Callback on_remask;
  std::vector<std::string> secrets;
  Masker masker;
  std::atomic<bool> debug{false};
  size_t limit = kMaxBytes;
  bool capped = false;  // script output reached the cap; the notice is written
  std::function<base::Time()> now;

  // Grows b's capacity for `extra` more bytes without ever reserving far past
  // what the cap allows.
  void reserveFor(size_t extra) {
    size_t need = b.size() + extra;
    if (need <= b.capacity()) return;
    size_t ceiling = limit + kLineReserve + 64;
    size_t want = std::max(need, std::min(b.capacity() * 2, ceiling));
    b.reserve(std::max(want, need));
  }

  // Appends an already masked piece and hands it to the sink.
  void append(std::string_view piece) {
    reserveFor(piece.size());
    size_t old = b.size();
    b.append(piece);
    if (sink) sink(std::string_view(b).substr(old));
  }

  void reachCap() {
    if (capped) return;
    capped = true;
    append(kCapNotice);
  }
};

Logger New(Callback sink) {
  Logger l;
  l.st_ = std::make_shared<Logger::State>();
  l.st_->sink = std::move(sink);
  return l;
}

void Logger::OnRemask(Callback cb) const {
  if (!st_) return;
  std::lock_guard<std::mutex> g(st_->mu);
  st_->on_remask = std::move(cb);
}

void Logger::AddSecrets(std::initializer_list<std::string_view> values) const {
  std::vector<std::string> v;
  v.reserve(values.size());
  for (auto s : values) v.emplace_back(s);
  AddSecrets(v);
}

void Logger::AddSecrets(const std::vector<std::string>& values) const {
  if (!st_) return;
  State& s = *st_;
  std::lock_guard<std::mutex> g(s.mu);
  size_t before = s.secrets.size();
  for (const auto& v : values) expandOne(s.secrets, v);
  if (s.secrets.size() == before) return;  // nothing but empty values
  s.masker = Masker(s.secrets);
  if (!s.masker.MaskInPlace(s.b)) return;
  // Masks are longer than short secrets: re-masking may push the text past
  // the cap; cut it back at a character boundary.
  if (s.b.size() > s.limit + kLineReserve) {
    size_t cut = s.limit;
    while (cut > 0 && (static_cast<unsigned char>(s.b[cut]) & 0xC0) == 0x80) --cut;
    s.b.resize(cut);
    s.b.shrink_to_fit();
    s.b.append(kCapNotice);
    s.capped = true;
  }
  if (s.on_remask) s.on_remask(s.b);
}

void Logger::SetDebug(bool on) const {
  if (st_) st_->debug.store(on);
}

bool Logger::Debugging() const { return st_ && st_->debug.load(); }

void Logger::writeLine(std::string_view prefix, std::string_view message) const {
  State& s = *st_;
  std::lock_guard<std::mutex> g(s.mu);
  base::Time t = s.now ? s.now() : base::Time::Now();
  std::string line = base::FormatTimeOfDayMillis(t);
  line.append("  ").append(prefix).append(message).push_back('\n');
  std::string masked;
  masked.reserve(line.size());
  s.masker.AppendMasked(masked, line);
  if (s.b.size() + masked.size() > s.limit + kLineReserve) return;
  s.append(masked);
}

size_t Logger::Write(std::string_view bytes) const {
  if (!st_) return bytes.size();
  State& s = *st_;
  std::lock_guard<std::mutex> g(s.mu);
  if (s.capped) return bytes.size();
  if (s.masker.empty()) {
    if (s.b.size() + bytes.size() > s.limit) {
      s.reachCap();
    } else {
      s.append(bytes);
    }
    return bytes.size();
  }
  // Mask straight into the buffer; undo when the piece does not fit.
  s.reserveFor(bytes.size());
  size_t old = s.b.size();
  s.masker.AppendMasked(s.b, bytes);
  if (s.b.size() > s.limit) {
    s.b.resize(old);
    s.reachCap();
  } else if (s.sink) {
    s.sink(std::string_view(s.b).substr(old));
  }
  return bytes.size();
}

std::string Logger::String() const {
  if (!st_) return {};
  std::lock_guard<std::mutex> g(st_->mu);
  return st_->b;
}

size_t Logger::Size() const {
  if (!st_) return 0;
  std::lock_guard<std::mutex> g(st_->mu);
  return st_->b.size();
}

void Logger::SetLimitForTest(size_t max_bytes) const {
  if (!st_) return;
  std::lock_guard<std::mutex> g(st_->mu);
  st_->limit = max_bytes;
}

void Logger::SetClockForTest(std::function<base::Time()> now) const {
  if (!st_) return;
  std::lock_guard<std::mutex> g(st_->mu);
  st_->now = std::move(now);
}

base::Context With(const base::Context& ctx, Logger log) { return base::WithValue(ctx, kLoggerKey, std::move(log)); }

Logger From(const base::Context& ctx) {
  const Logger* l = ctx.Value(kLoggerKey);
  return l ? *l : Logger();
}

std::pair<base::Context, Logger> Ensure(const base::Context& ctx) {
  if (Logger l = From(ctx)) return {ctx, l};
  Logger l = New();
  return {With(ctx, l), l};
}

}  // namespace wendrel::runlog
