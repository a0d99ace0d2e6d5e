#include "wendrel/outbound.h"

#include <mutex>

#include "base/strings.h"
#include "netguard/guarded_transport.h"

namespace wendrel::wendrel {

namespace {

std::mutex gTransportMu;
std::shared_ptr<const httpclient::Transport> gTransport;

std::chrono::nanoseconds roundToMillis(std::chrono::nanoseconds d) {
  using namespace std::chrono;
  return duration_cast<nanoseconds>(round<milliseconds>(d));
}

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

std::chrono::milliseconds& outboundTimeout() {
  static std::chrono::milliseconds t{15000};
  return t;
}

void setOutboundTransportForTest(std::shared_ptr<const httpclient::Transport> t) {
  std::lock_guard<std::mutex> g(gTransportMu);
  gTransport = std::move(t);
}

httpclient::Client outboundClient() {
  std::shared_ptr<const httpclient::Transport> t;
  {
    std::lock_guard<std::mutex> g(gTransportMu);
    if (!gTransport) gTransport = netguard::GuardedTransport();
    t = gTransport;
  }
  httpclient::ClientOptions o;
  o.timeout = outboundTimeout();
  // The bearer never travels in the clear: a redirect from https to http is
  // followed without it.
  o.drop_auth_on_https_downgrade = true;
  return httpclient::Client(std::move(t), o);
}

std::string outboundHost(std::string_view url) {
  // The authority of a URL as Go's url.Parse finds it: after
  // "scheme://" (or a leading "//"), up to the path, query or fragment.
  std::string_view rest = url;
  size_t i = 0;
  if (!rest.empty() && isAlpha(rest[0])) {
    i = 1;
    while (i < rest.size() && (isAlpha(rest[i]) || isDigit(rest[i]) || rest[i] == '+' || rest[i] == '-' || rest[i] == '.')) ++i;
    if (i < rest.size() && rest[i] == ':') {
      rest.remove_prefix(i + 1);
    } else {
      i = 0;
    }
  }
  const std::string fallback = "the configured endpoint";
  // Go refuses a URL with a control character anywhere in it.
  for (unsigned char c : url)
    if (c < ' ' || c == 0x7f) return fallback;
  if (rest.substr(0, 2) != "//") return fallback;
  rest.remove_prefix(2);
  std::string_view auth = rest.substr(0, rest.find_first_of("/?#"));
  if (size_t at = auth.rfind('@'); at != std::string_view::npos) auth.remove_prefix(at + 1);
  for (unsigned char c : auth)
    if (c <= ' ' || c == 0x7f) return fallback;  // Go refuses control characters and spaces in a host
  if (auth.empty()) return fallback;
  // A port, when the host has one, is digits only (an IPv6 literal keeps its
  // colons inside the brackets).
  std::string_view port;
  if (auth.front() == '[') {
    size_t rb = auth.find(']');
    if (rb == std::string_view::npos) return fallback;
    std::string_view after = auth.substr(rb + 1);
    if (!after.empty() && after.front() != ':') return fallback;
    port = after;
  } else if (size_t colon = auth.rfind(':'); colon != std::string_view::npos) {
    port = auth.substr(colon);
  }
  for (size_t i = 1; i < port.size(); ++i)
    if (!isDigit(port[i])) return fallback;
  return std::string(auth);
}

namespace {

// The text of a failed request with the URL shown only as the mask text.
// Transport errors quote the URL in forms the mask cannot match (password
// replaced, escaped, or a redirect target holding the same secrets), so the
// text is rebuilt from the error's URL-free parts instead of masked.
std::string failureText(const base::Error& err) {
  std::string text = httpclient::DescribeWithURL(err, runlog::kMaskText);
  if (!text.empty()) return text;
  return "request failed";
}

}  // namespace

runner::Result outboundFailure(const runlog::Logger& log, std::string_view message,
                               const runnerjob::QuennetOutboundPayload& p) {
  std::string masked = runlog::Mask(message, {p.Bearer, p.URL});
  log.Line("FAILED: {}", masked);
  runner::Result r;
  r.Status = "failed";
  r.Error = masked;
  r.ServiceLog = log.String();
  return r;
}

runner::Result runOutbound(const base::Context& jobCtx, const runnerjob::QuennetOutboundPayload& p) {
  auto [ctx, log] = runlog::Ensure(jobCtx);
  log.AddSecrets({p.Bearer, p.URL});
  log.Line("delivering webhook to {}", outboundHost(p.URL));

  if (base::Error e = httpclient::CheckURL(p.URL)) return outboundFailure(log, "build webhook request: " + failureText(e), p);
  httpclient::Request req;
  req.method = "POST";
  req.url = p.URL;
  req.body = p.Body.bytes;
  req.has_body = true;
  req.headers.emplace_back("Content-Type", "application/json");
  if (!p.Bearer.empty()) req.headers.emplace_back("Authorization", "Bearer " + p.Bearer);

  const auto start = std::chrono::steady_clock::now();
  // The answer's body is read to its end and dropped, never kept; the time
  // reported runs to the arrival of the final answer's headers.
  req.discard_body = true;
  auto resp = outboundClient().Do(ctx, std::move(req));
  if (!resp.ok()) return outboundFailure(log, "webhook delivery failed: " + failureText(resp.error()), p);
  const std::string took = base::FormatDuration(roundToMillis(resp->headers_at - start));
  const std::string status = fmt::format("webhook {}", resp->status);

  if (resp->status >= 200 && resp->status <= 299) {
    log.Line("{} in {}", status, took);
    runner::Result r;
    r.Status = "success";
    r.OutputPath = status;
    r.ExitCode = 0;
    r.ServiceLog = log.String();
    return r;
  }
  log.Line("{} after {}", status, took);
  runner::Result r = outboundFailure(log, fmt::format("webhook returned status {}", resp->status), p);
  r.OutputPath = status;
  return r;
}

}  // namespace wendrel::wendrel
