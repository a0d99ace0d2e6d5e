#include "runlog/runlog.h"

#include <algorithm>
#include <atomic>
#include <mutex>

#include "base/secretforms.h"
#include "runlog/masker.h"

namespace wendrel::runlog {

namespace {

// Lines of a multi-line secret shorter than this are not masked on their own
// (short lines such as "-----" would blank out unrelated text).
constexpr size_t kMinLineSecret = 8;

const base::ContextKey<Logger> kLoggerKey{"runlog"};

// `v` and the other forms in which it can be echoed back.
void addForms(std::vector<std::string>& out, std::string_view v) {
  for (auto& f : base::SecretForms(v)) out.push_back(std::move(f));
}

void expandOne(std::vector<std::string>& out, const std::string& v) {
  if (v.empty()) return;
  addForms(out, v);
  if (v.find('\n') == std::string::npos) return;
  size_t pos = 0;
  while (pos <= v.size()) {
    size_t nl = v.find('\n', pos);
    size_t end = nl == std::string::npos ? v.size() : nl;
    std::string_view line(v.data() + pos, end - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.size() >= kMinLineSecret) addForms(out, line);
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

// The text is kept in chunks so that a long log grows without ever copying
// what it holds (one big buffer would be copied on every doubling, and would
// reserve up to twice the cap).
constexpr size_t kChunk = size_t{1} << 20;

struct Logger::State {
  std::mutex mu;
  std::vector<std::string> chunks;  // the text, in order
  size_t size = 0;                  // total bytes in chunks
  std::string scratch;              // masked piece being written
  Callback sink;
  Callback on_remask;
  std::vector<std::string> secrets;
  size_t longest = 0;  // longest of secrets
  Masker masker;
  std::atomic<bool> debug{false};
  size_t limit = kMaxBytes;
  bool capped = false;  // script output reached the cap; the notice is written
  std::function<base::Time()> now;

  void store(std::string_view piece) {
    if (chunks.empty() || chunks.back().capacity() - chunks.back().size() < piece.size()) {
      // Chunks grow with the text, from a few KiB for the many short logs
      // to kChunk for long ones.
      size_t want = std::clamp(size, size_t{4096}, kChunk);
      chunks.emplace_back();
      chunks.back().reserve(std::max(want, piece.size()));
    }
    chunks.back().append(piece);
    size += piece.size();
  }

  // Appends an already masked piece and hands it to the sink.
  void append(std::string_view piece) {
    store(piece);
    if (sink) sink(piece);
  }

  void reachCap() {
    if (capped) return;
    capped = true;
    append(kCapNotice);
  }

  std::string flat() const {
    std::string all;
    all.reserve(size);
    for (const auto& c : chunks) all.append(c);
    return all;
  }

  void replaceAll(std::string text) {
    chunks.clear();
    size = text.size();
    chunks.push_back(std::move(text));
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
  for (size_t i = before; i < s.secrets.size(); ++i) s.longest = std::max(s.longest, s.secrets[i].size());
  s.masker = Masker(s.secrets);
  std::string all = s.flat();
  if (!s.masker.MaskInPlace(all)) return;
  // Masks are longer than short secrets: re-masking may push the text past
  // the cap; cut it back at a character boundary.
  if (all.size() > s.limit + kLineReserve) {
    size_t cut = s.limit;
    while (cut > 0 && (static_cast<unsigned char>(all[cut]) & 0xC0) == 0x80) --cut;
    all.resize(cut);
    all.append(kCapNotice);
    all.shrink_to_fit();
    s.capped = true;
  }
  s.replaceAll(std::move(all));
  if (s.on_remask) s.on_remask(s.chunks.back());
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
  if (s.size + masked.size() > s.limit + kLineReserve) return;
  s.append(masked);
}

size_t Logger::Write(std::string_view bytes) const {
  if (!st_) return bytes.size();
  State& s = *st_;
  std::lock_guard<std::mutex> g(s.mu);
  if (s.capped) return bytes.size();
  std::string_view piece = bytes;
  if (s.masker.MaskIfNeeded(bytes, s.scratch)) piece = s.scratch;
  if (s.size + piece.size() > s.limit) {
    s.reachCap();
  } else {
    s.append(piece);
  }
  if (s.scratch.capacity() > kChunk) std::string().swap(s.scratch);
  return bytes.size();
}

namespace {

// The length of the longest tail of `text` that is the start (not the
// whole) of one of `secrets`; 0 when none.
size_t secretStartAtEnd(std::string_view text, const std::vector<std::string>& secrets) {
  size_t best = 0;
  for (const auto& sec : secrets) {
    if (sec.size() < 2 || kMaskText.find(sec) != std::string_view::npos) continue;
    for (size_t k = std::min(sec.size() - 1, text.size()); k > best; --k) {
      if (text[text.size() - k] == sec[0] && text.compare(text.size() - k, k, sec, 0, k) == 0) {
        best = k;
        break;
      }
    }
  }
  return best;
}

bool continuationByte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// Where to cut `text` at or before `cut` (<= text.size()): never inside a
// UTF-8 character, and before a mask that would otherwise be cut.
size_t cutPoint(std::string_view text, size_t cut) {
  size_t c = cut;
  if (c > 0) {
    // The character holding the byte before the cut: back over at most three
    // continuation bytes to its first byte. Output that is not UTF-8 keeps
    // the plain byte cut.
    size_t i = c - 1;
    size_t n = 0;
    while (i > 0 && n < 3 && continuationByte(text[i])) --i, ++n;
    auto lead = static_cast<unsigned char>(text[i]);
    size_t len = lead >= 0xF8 ? 0 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 0;
    if (len > n + 1) c = i;
  }
  // The mask text is four 3-byte characters: one that starts 3, 6 or 9
  // bytes before the cut would be split (the earliest such start wins).
  for (size_t back = kMaskText.size() - 3; back > 0; back -= 3) {
    if (c >= back && c < text.size() && text.compare(c - back, kMaskText.size(), kMaskText) == 0) {
      c -= back;
      break;
    }
  }
  return c;
}

}  // namespace

void Logger::WriteCut(std::string_view line, size_t max, bool partial, std::string_view terminator) const {
  if (!st_) return;
  State& s = *st_;
  std::lock_guard<std::mutex> g(s.mu);
  if (s.capped) return;
  std::string text;
  s.masker.AppendMasked(text, line);
  size_t end = text.size();
  if (partial) end -= secretStartAtEnd(text, s.secrets);
  // A partial line may end inside a character, so it is cut even when it
  // fits.
  if (size_t cut = std::min(end, max); partial || cut < text.size()) {
    text.resize(cutPoint(text, cut));
    if (!text.empty() && text.back() == '\r') text.pop_back();
  }
  text.append(terminator);
  if (s.size + text.size() > s.limit) {
    s.reachCap();
  } else {
    s.append(text);
  }
}

size_t Logger::LongestSecret() const {
  if (!st_) return 0;
  std::lock_guard<std::mutex> g(st_->mu);
  return st_->longest;
}

std::string Logger::String() const {
  if (!st_) return {};
  std::lock_guard<std::mutex> g(st_->mu);
  return st_->flat();
}

size_t Logger::Size() const {
  if (!st_) return 0;
  std::lock_guard<std::mutex> g(st_->mu);
  return st_->size;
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
