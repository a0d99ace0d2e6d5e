/*
 * Sends one storage request with retries and turns a final answer outside 2xx into the vendor's
 * error. callHTTP gives DoWithRetry two callbacks: one copies and signs the request for an
 * attempt, the other asks the vendor's table whether an answer deserves another. Failures without
 * an answer are reworded before they are returned.
 */
#include "fetch/httpcall.h"

#include <algorithm>

#include "base/url.h"
#include "netguard/guarded_transport.h"

namespace wendrel::fetch {

bool retryTable::retryable(const httpclient::Response& r) const {
  if (std::find(statuses.begin(), statuses.end(), r.status) != statuses.end()) return true;
  if (all5xx && r.status >= 500 && r.status <= 599) return true;
  // With all5xx unset, an unlisted 503 can still be retried through its code, while a 302 never
  // reaches codeOf.
  if (codes.empty() || !codeOf || r.status < 400) return false;
  std::string code = codeOf(r);
  return std::find(codes.begin(), codes.end(), code) != codes.end();
}

std::string shownURL(std::string_view url) {
  auto u = base::URL::Parse(url);
  // A URL that does not parse is not quoted at all, since its query could not be cut off.
  if (!u) return "the request URL";
  return u->Scheme + "://" + u->Host + u->EscapedPath();
}

base::Error withContextCause(const base::Context& ctx, base::Error err) {
  base::Error done = ctx.Err();
  // An error that already carries the context's is returned unchanged, so that text is not
  // appended twice.
  if (!err || !done || base::Is(err, done)) return err;
  return base::Wrap(done, fmt::format("{} ({})", err.message(), done.message()));
}

base::Error checkObjectName(std::string_view what, std::string_view name) {
  if (name.find('\0') != std::string_view::npos) return base::Errorf("the {} holds a NUL byte", what);
  return {};
}

base::Result<httpclient::Response> callHTTP(const base::Context& ctx, const httpCall& call, const httpVendor& vendor,
                                            httpclient::Request proto) {
  httpclient::Client http(call.transport ? call.transport : netguard::GuardedTransport(), call.client);
  std::string url = shownURL(proto.url);
  std::string shown = proto.method + " " + url;
  base::Error signErr;  // a signing failure is the caller's own, returned as it is
  auto build = [&]() -> base::Result<httpclient::Request> {
    // Signing changes a copy, so headers added for one attempt do not carry over to the next.
    httpclient::Request req = proto;
    if (call.sign)
      if (auto err = call.sign(ctx, req)) return signErr = err;
    return req;
  };
  auto retryable = [&](const httpclient::Response& r) { return vendor.retry.retryable(r); };
  auto resp = cloud::DoWithRetry(ctx, http, call.retry, build, retryable);
  if (!resp) {
    if (signErr && resp.error() == signErr) return withContextCause(ctx, resp.error());
    // The transport's own text quotes the whole URL, query included.
    std::string text = httpclient::DescribeWithURL(resp.error(), url);
    if (text.empty()) text = shown + ": " + resp.error().message();
    return withContextCause(ctx, base::Wrap(resp.error(), std::move(text)));
  }
  if (resp->status >= 200 && resp->status < 300) return std::move(*resp);
  return vendor.refusal(*resp, shown);
}

}  // namespace wendrel::fetch
