/*
 * Turns a batch of events into one or more HTTP POSTs and turns what can go wrong into errors fit
 * for the tenant. Send divides the batch if a split hook is set; sendOne then formats a chunk, has
 * buildRequest merge and sign the headers, runs the request and judges the answer. Status is
 * judged before a cut-off body, and the check hook sees only complete 2xx answers. Texts that may
 * quote the URL or an answer pass through redaction with the sender's own values. The hooks and
 * fields have to be set before Send, which reads them without changing them.
 */
#include "logexport/httpsender.h"

#include <fmt/format.h>

#include <cmath>
#include <cstdint>

#include "base/strings.h"
#include "logexport/split.h"
#include "logexport/tenantfacing.h"
#include "netguard/guarded_transport.h"

namespace wendrel::logexport {

namespace {

// The redirects a delivery follows: those that repeat the POST with its body
// and headers, to the origin the tenant configured.
bool followRedirect(int status, std::string_view from, std::string_view to) {
  return (status == 307 || status == 308) && httpclient::SameOrigin(from, to);
}

// Setting bit 0x20 folds upper case onto lower, so one range test covers both: 'Q' (0x51) becomes
// 'q' (0x71). The string lists the punctuation that HTTP allows in a header name.
bool isTokenChar(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool isToken(std::string_view s) {
  if (s.empty()) return false;
  // The loop variable is unsigned so that bytes from 0x80 up compare as large values and are
  // refused, not taken for negative ones.
  for (unsigned char c : s)
    if (!isTokenChar(c)) return false;
  return true;
}

// A control character other than tab (NUL, DEL and the like).
bool hasControl(std::string_view s) {
  for (unsigned char c : s)
    if ((c < 0x20 && c != '\t') || c == 0x7f) return true;
  return false;
}

// Headers that frame the request; a configured line cannot set them.
bool isFramingHeader(std::string_view name) {
  for (std::string_view h : {"Host", "Content-Length", "Transfer-Encoding", "Trailer"})
    if (base::EqualFoldAscii(name, h)) return true;
  return false;
}

// Every form of `v` that a quoted URL in an error text can show.
void redactForms(std::string& text, const std::vector<std::string>& values) {
  std::vector<std::string> forms;
  for (const std::string& v : values) {
    forms.push_back(v);
    std::string q = base::Quote(v);
    // Drops the quotation marks that Quote puts around the value. For tok-abc"def this leaves
    // tok-abc\"def, the form an error text shows when it quotes the URL; a value that needs no
    // escaping is listed once.
    q = q.substr(1, q.size() - 2);
    if (q != v) forms.push_back(std::move(q));
  }
  text = redactWith(text, forms);
}

}  // namespace

httpclient::Client exportClient(const Options& opts) {
  std::shared_ptr<const httpclient::Transport> t = opts.transport;
  if (!t) {
    // A function-local static: the first sender without a transport builds it, later ones share
    // it.
    static const std::shared_ptr<const httpclient::Transport> guarded = netguard::GuardedTransport();
    t = guarded;
  }
  httpclient::ClientOptions o;
  o.timeout = kRequestLimit;
  o.max_redirects = kMaxRedirects;
  o.follow_redirect = followRedirect;
  return httpclient::Client(std::move(t), std::move(o));
}

size_t decodedAnswerLimit(size_t events) {
  // Tests by division before multiplying, so a huge count gives SIZE_MAX instead of wrapping round
  // to a small limit. One event gives 1,048,576 + 2,048 = 1,050,624 bytes.
  if (events > (SIZE_MAX - kMaxAnswerBody) / kAnswerBytesPerEvent) return SIZE_MAX;
  return kMaxAnswerBody + events * kAnswerBytesPerEvent;
}

std::string sanitizeHeaderValue(std::string_view text) {
  std::string s;
  s.reserve(text.size());
  for (char c : text)
    if (c != '\r' && c != '\n') s.push_back(c);
  return std::string(base::TrimSpace(s));
}

// Cuts one line at a time off the front of the text. Names are only trimmed here; whether they can
// be sent is decided in buildRequest.
HeaderMap parseHeaderLines(std::string_view text) {
  HeaderMap out;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    // The first colon separates, so "X-Colon: a:b" keeps "a:b" as its value.
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string name(base::TrimSpace(line.substr(0, colon)));
    std::string value = sanitizeHeaderValue(line.substr(colon + 1));
    if (name.empty() || value.empty()) continue;
    out[std::move(name)] = std::move(value);
  }
  return out;
}

// Changes ASCII letters only, whatever the locale. "X-PLV-Signature" becomes "X-Plv-Signature",
// which is the same header, as HTTP compares names without case.
std::string canonicalHeaderName(std::string_view name) {
  std::string s(name);
  bool upper = true;
  for (char& c : s) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    else if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    upper = c == '-';
  }
  return s;
}

base::Error httpFailure(std::string_view name, const httpclient::Response& answer, std::string_view body,
                        const std::vector<std::string>& redactValues) {
  std::string text = fmt::format("{} returned {}", name, answer.status);
  // White space is collapsed first, so an answer of several lines becomes one sentence and a body
  // of blanks leaves no dangling colon.
  std::string detail = redactWith(base::CollapseSpace(body), redactValues);
  if (!detail.empty()) text += ": " + detail;
  return tenantError(std::move(text));
}

// Used for the wording of a time-out; the limit itself is enforced by the client and the context.
base::Duration sendBudget(const base::Context& ctx, base::TimePoint start) {
  using namespace std::chrono;
  base::Duration budget = kRequestLimit;
  if (auto dl = ctx.Deadline()) {
    base::Duration left = *dl - start;
    // A deadline already past at the start says nothing useful about the wait, so the full limit
    // is kept.
    if (left > base::Duration::zero() && left < kRequestLimit) budget = left;
  }
  const double ns = static_cast<double>(duration_cast<nanoseconds>(budget).count());
  // Rounds to the nearest unit, halves upward: 12.5 s gives 13 s, 450 ms gives 500 ms, 960 ms
  // gives 1 s and 40 ms gives 0 s.
  const double unit = budget >= seconds(1) ? 1e9 : 1e8;
  return duration_cast<base::Duration>(nanoseconds(static_cast<int64_t>(std::round(ns / unit) * unit)));
}

std::string budgetText(base::Duration budget) {
  return base::FormatDuration(std::chrono::duration_cast<std::chrono::nanoseconds>(budget));
}

base::Error redactRequestURL(const base::Error& err, const std::vector<std::string>& values) {
  const void* p = err ? err.payload(typeid(httpclient::TransportError)) : nullptr;
  if (!p) return err;
  std::string text = err.message();
  redactForms(text, values);
  if (text == err.message()) return err;
  // Rebuilds the error around the same payload and cause, so code that asks for its kind still
  // gets the same answer.
  return base::Typed(*static_cast<const httpclient::TransportError*>(p), std::move(text), err.Unwrap());
}

base::Error httpSender::Send(const base::Context& ctx, const std::vector<Event>& events) {
  std::span<const Event> all(events);
  if (split && !all.empty()) {
    auto chunks = split(all);
    if (chunks.size() > 1) {
      for (size_t k = 0; k < chunks.size(); ++k) {
        base::Error err = sendOne(ctx, chunks[k]);
        if (!err) continue;
        // Chunks go out in order and the first failure ends the batch. From the second chunk on,
        // chunkError adds how far it got; with k = 0 nothing was delivered before, so the error
        // stands alone.
        return k == 0 ? err : chunkError(k, chunks.size(), err);
      }
      return {};
    }
  }
  return sendOne(ctx, all);
}

base::Result<httpclient::Request> httpSender::buildRequest(std::string body) const {
  httpclient::Request req;
  req.method = "POST";
  req.url = url;
  if (base::Error e = httpclient::CheckURL(url))
    return base::Errorf("logexport: build {} request: {}", name, redactRequestURL(e, redact.values()));
  // Every header by its canonical name, a later one replacing an earlier
  // one: names equal but for case share one canonical form, so one map
  // lookup per header keeps this linear in the number of configured lines.
  std::map<std::string, std::string> set;
  set["Content-Type"] = contentType;
  set["User-Agent"] = std::string(kUserAgent);
  // The map yields names in byte order, so of "X-A" and "x-a" the second, lower-case one is the
  // later and wins.
  for (const auto& [k, v] : headers) {
    std::string value = sanitizeHeaderValue(v);
    if (!isToken(k))
      return base::Errorf("logexport: build {} request: {}", name, base::New("invalid header field name"));
    if (hasControl(value))
      return base::Errorf("logexport: build {} request: {}", name,
                          base::New("invalid header field value for " + base::Quote(k)));
    // Skipped without an error, but after the checks above: an unsendable value fails the request
    // even under one of these names.
    if (isFramingHeader(k)) continue;
    set[canonicalHeaderName(k)] = std::move(value);
  }
  // Signing comes last, so its headers replace configured ones of the same name, and before the
  // body is moved away below.
  if (sign)
    for (auto& [k, v] : sign(body)) set[canonicalHeaderName(k)] = std::move(v);
  req.headers.reserve(set.size());
  for (auto& [k, v] : set) req.headers.emplace_back(k, std::move(v));
  req.body = std::move(body);
  req.has_body = true;
  return req;
}

base::Error httpSender::sendOne(const base::Context& ctx, std::span<const Event> events) const {
  if (events.empty()) return {};
  auto body = format(events);
  if (!body.ok()) return base::Errorf("logexport: encode {} batch: {}", name, body.error());

  auto built = buildRequest(std::move(*body));
  if (!built.ok()) return built.error();
  httpclient::Request req = std::move(*built);
  // Without a check hook the answer is at most quoted, so the smaller limit is enough.
  req.max_body = check ? decodedAnswerLimit(events.size()) : kMaxAnswerBody;
  req.read_excess = true;

  // Read just before the call, so that the time-out text reports what this request had left and
  // not what the whole batch had.
  const base::TimePoint start = base::Clock::now();
  auto answer = client.Do(ctx, std::move(req));
  if (!answer.ok()) {
    base::Error err = redactRequestURL(answer.error(), redact.values());
    // The limit can be hit in two ways, by the context's deadline or by the client's own timer;
    // both get the same sentence.
    if (base::Is(err, base::DeadlineExceeded) || isTimeout(err))
      return tenantError(std::string(kTimeoutPrefix) + budgetText(sendBudget(ctx, start)));
    return err;
  }
  const httpclient::Response& resp = *answer;
  // Redirects that were not followed end up here too, as 3xx answers.
  if (resp.status < 200 || resp.status > 299)
    return httpFailure(name, resp, std::string_view(resp.body).substr(0, kMaxAnswerBody), redact.values());
  if (resp.body_error) return tenantError(name + " accepted the connection but the response was cut off");
  if (check) return check(resp, resp.body, events.size());
  return {};
}

}  // namespace wendrel::logexport
