// Go's client behaviour over a Transport: redirects and the overall limit.
#include <optional>
#include <tuple>

#include "base/strings.h"
#include "httpclient/httpclient.h"
#include "httpclient/internal.h"

namespace wendrel::httpclient {

Client::Client(std::shared_ptr<const Transport> transport, ClientOptions opts)
    : transport_(std::move(transport)), opts_(opts) {}

namespace {

// Go's isDomainOrSubdomain.
bool isDomainOrSubdomain(const std::string& sub, const std::string& parent) {
  if (sub == parent) return true;
  if (sub.find_first_of(":%") != std::string::npos) return false;
  // A host of the same or a shorter length can't be a subdomain, and past this line the
  // subtractions below can't wrap.
  if (sub.size() <= parent.size()) return false;
  if (sub.compare(sub.size() - parent.size(), parent.size(), parent) != 0) return false;
  return sub[sub.size() - parent.size() - 1] == '.';
}

bool isSensitiveHeader(std::string_view k) {
  return base::EqualFoldAscii(k, "Authorization") || base::EqualFoldAscii(k, "Www-Authenticate") ||
         base::EqualFoldAscii(k, "Cookie") || base::EqualFoldAscii(k, "Cookie2");
}

}  // namespace

// Sends req and follows its redirects, one RoundTrip per hop, changing its own copy of req in
// between. An answer that is no redirect, has no Location or is vetoed by follow_redirect is
// returned as it stands.
base::Result<Response> Client::Do(const base::Context& parent, Request req) const {
  base::Context ctx = parent;
  base::CancelFunc cancel;
  // Set once before the loop, so the limit covers all hops together; the cause lets ContextError
  // tell it from the caller's own deadline.
  if (opts_.timeout.count() > 0) std::tie(ctx, cancel) = base::WithTimeout(parent, opts_.timeout, detail::ClientTimeoutCause());
  struct cancelAtEnd {
    base::CancelFunc& c;
    ~cancelAtEnd() { c(); }
  } cae{cancel};

  // A redirect may turn req.method into GET, but errors go on naming the method first asked for.
  const std::string origMethod = req.method.empty() ? "GET" : req.method;
  // The first host, read at the first redirect (most requests have none, and
  // the Transport parses each URL it sends itself).
  std::optional<std::string> firstHost;
  const std::string firstURL = req.url;
  bool stripSensitive = false;
  int redirects = 0;
  for (;;) {
    auto r = transport_->RoundTrip(ctx, req);
    if (!r.ok()) return r;
    Response& resp = r.value();
    int s = resp.status;
    if (s != 301 && s != 302 && s != 303 && s != 307 && s != 308) return r;
    std::string loc = resp.Header("Location");
    if (loc.empty()) return r;  // Go returns such an answer as it is
    auto next = detail::ResolveReference(req.url, loc);
    if (!next)
      return detail::URLError(origMethod, req.url, ErrorKind::BadRequest, 0, "failed to parse Location header");
    // With max_redirects at 10, ten redirects are followed and the eleventh gives this error; with
    // 0 the first one does.
    if (redirects >= opts_.max_redirects)
      return detail::URLError(origMethod, *next, ErrorKind::TooManyRedirects, 0,
                      fmt::format("stopped after {} redirects", opts_.max_redirects));
    auto np = detail::ParseURL(*next);
    auto cp = detail::ParseURL(req.url);
    if (!np) return detail::URLError(origMethod, *next, ErrorKind::BadRequest, 0, "invalid redirect URL");
    if (opts_.follow_redirect && !opts_.follow_redirect(s, req.url, *next)) return r;
    std::string nscheme = base::AsciiLower(np->scheme);
    if (nscheme != "http" && nscheme != "https")
      return detail::URLError(origMethod, *next, ErrorKind::UnsupportedScheme, 0,
                      "unsupported protocol scheme " + base::Quote(np->scheme));
    if (opts_.refuse_https_downgrade && cp && base::AsciiLower(cp->scheme) == "https" && nscheme == "http")
      return detail::URLError(origMethod, *next, ErrorKind::UnsupportedScheme, 0, "refusing redirect from https to http");
    redirects++;
    // 307 and 308 resend the same method and body. These three drop the body, and a POST or PUT
    // becomes GET while HEAD stays.
    if (s == 301 || s == 302 || s == 303) {
      if (req.method != "GET" && req.method != "HEAD" && !req.method.empty()) req.method = "GET";
      req.body.clear();
      req.has_body = false;
      DelHeader(req.headers, "Content-Type");
    }
    if (!firstHost) {
      auto fp = detail::ParseURL(firstURL);
      firstHost = fp ? base::AsciiLower(fp->host) : std::string();
    }
    // Once set it stays set: the headers are erased from req, so a later hop back to the first
    // host goes without them too.
    if (!stripSensitive && !isDomainOrSubdomain(base::AsciiLower(np->host), *firstHost)) stripSensitive = true;
    if (opts_.drop_auth_on_https_downgrade && cp && base::AsciiLower(cp->scheme) == "https" && nscheme == "http")
      stripSensitive = true;
    if (stripSensitive)
      std::erase_if(req.headers, [](const auto& kv) { return isSensitiveHeader(kv.first); });
    req.url = *next;
  }
}
}  // namespace wendrel::httpclient
