#include "wendrel/outbound.h"

#include "base/strings.h"
#include "base/url.h"
#include "netguard/guarded_transport.h"

namespace wendrel::wendrel {

namespace {

std::chrono::nanoseconds roundToMillis(std::chrono::nanoseconds d) {
  using namespace std::chrono;
  return duration_cast<nanoseconds>(round<milliseconds>(d));
}

}  // namespace

httpclient::Client outboundClient(const OutboundOptions& opts) {
  std::shared_ptr<const httpclient::Transport> t = opts.transport ? opts.transport : netguard::GuardedTransport();
  httpclient::ClientOptions o;
  o.timeout = opts.timeout;
  // The bearer never travels in the clear: a redirect from https to http is
  // followed without it.
  o.drop_auth_on_https_downgrade = true;
  return httpclient::Client(std::move(t), o);
}

std::string outboundHost(std::string_view url) {
  // Go's url.Parse reading: the host with its port, never the user information.
  auto u = base::URL::Parse(url);
  if (!u.ok() || u->Host.empty()) return "the configured endpoint";
  return u->Host;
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

runnerjob::Result outboundFailure(const runlog::Logger& log, std::string_view message,
                                  const runnerjob::QuennetOutboundPayload& p) {
  std::string masked = runlog::Mask(message, {p.Bearer, p.URL});
  log.Line("FAILED: {}", masked);
  runnerjob::Result r = runnerjob::Failed(masked);
  r.ServiceLog = log.String();
  return r;
}

runnerjob::Result runOutbound(const base::Context& jobCtx, const httpclient::Client& client,
                              const runnerjob::QuennetOutboundPayload& p) {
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
  auto resp = client.Do(ctx, std::move(req));
  if (!resp.ok()) return outboundFailure(log, "webhook delivery failed: " + failureText(resp.error()), p);
  const std::string took = base::FormatDuration(roundToMillis(resp->headers_at - start));
  const std::string status = fmt::format("webhook {}", resp->status);

  if (resp->status >= 200 && resp->status <= 299) {
    log.Line("{} in {}", status, took);
    runnerjob::Result r;
    r.Status = "success";
    r.OutputPath = status;
    r.ExitCode = 0;
    r.ServiceLog = log.String();
    return r;
  }
  log.Line("{} after {}", status, took);
  runnerjob::Result r = outboundFailure(log, fmt::format("webhook returned status {}", resp->status), p);
  r.OutputPath = status;
  return r;
}

}  // namespace wendrel::wendrel
