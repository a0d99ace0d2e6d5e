/*
 * Turns writer calls into requests against one bucket or, for a download, into a locally signed
 * URL. Upload, Probe and List first call newClient, which checks the bucket, picks the token
 * source and settles the API root; the resulting gcsClient adds a bearer token to its requests and
 * reports refusals as GCSResponseError. Download bypasses that client and works from the
 * destination's own key. Between calls the writer keeps just its options, which a client borrows.
 */
#include "fetch/gcs.h"

#include "base/json.h"
#include "base/strings.h"
#include "base/url.h"
#include "cloud/googletoken.h"
#include "fetch/httpcall.h"
#include "netguard/guarded_transport.h"
#include "netguard/netguard.h"

namespace wendrel::fetch {
namespace {

constexpr std::string_view kDefaultRoot = "https://storage.googleapis.com";
constexpr std::string_view kFullControlScope = "https://www.googleapis.com/auth/devstorage.full_control";
constexpr auto kSignedURLValidity = std::chrono::minutes(5);
constexpr size_t kMaxAnswer = 16u << 20;

// A slash is not an unreserved character, so "a/b" becomes "a%2Fb" and a bucket name stays within
// its one path segment.
std::string pathSegment(std::string_view s) { return base::PercentEncode(s, base::IsURLUnreserved); }

// A storage client for one operation: the API root and a token function.
struct gcsClient {
  // Borrowed from the writer's opts_, so a client must not outlive its writer; Upload, Probe and
  // List each build one as a local.
  const GCSOptions* opts;
  std::string root;  // "https://storage.googleapis.com", or the endpoint's host part
  TokenFunc token;

  // The sign callback captures this, so it is built here for each send and not stored in the
  // client: newClient can then return the client by value without leaving a stale pointer behind.
  base::Result<httpclient::Response> send(const base::Context& ctx, httpclient::Request proto) const {
    httpCall hc{.transport = opts->transport,
                .retry = opts->retry,
                .sign = [this](const base::Context& ctx, httpclient::Request& req) -> base::Error {
                  auto tok = token(ctx);
                  if (!tok) return tok.error();
                  req.headers.emplace_back("Authorization", "Bearer " + *tok);
                  return {};
                }};
    // Shared by all calls, since refusal is static and needs no client. A 404 or 401 is not among
    // the retryable statuses; opts->retry supplies the attempt limits.
    static const httpVendor vendor{.retry = {.statuses = {408, 429}, .all5xx = true}, .refusal = refusal};
    return callHTTP(ctx, hc, vendor, std::move(proto));
  }

  // googleapi's wording: "googleapi: Error 404: <message>, <reason>".
  static base::Error refusal(const httpclient::Response& resp, std::string_view) {
    GCSResponseError e{.status = resp.status};
    std::string message;
    // The body is optional detail: anything but an object holding an "error" object leaves message
    // and reason empty, and the status alone makes the text.
    auto doc = base::json::Parse(resp.body, {.allow_trailing = false});
    if (doc && doc->root().kind() == base::json::Kind::Object)
      if (const auto* err = doc->root().Find("error"); err && err->kind() == base::json::Kind::Object) {
        message = err->StringMember("message");
        if (const auto* list = err->Find("errors"); list && list->kind() == base::json::Kind::Array &&
                                                     !list->items().empty())
          e.reason = list->items()[0].StringMember("reason");
      }
    // Status 404 with message "gone" and reason "notFound" gives "googleapi: Error 404: gone,
    // notFound". With neither, as for a 502 with an HTML body, the text is "googleapi: got HTTP
    // response code 502". It is built before e is moved from.
    std::string text = fmt::format("googleapi: Error {}: {}", e.status, message);
    if (!e.reason.empty()) text += ", " + e.reason;
    if (message.empty() && e.reason.empty()) text = fmt::format("googleapi: got HTTP response code {}", e.status);
    return base::Typed(std::move(e), std::move(text));
  }
};

// The API root for an "endpoint" setting: the JSON API's base URL
// ("https://host/storage/v1/") or the bare host URL.
base::Result<std::string> endpointRoot(std::string endpoint) {
  auto u = base::URL::Parse(endpoint);
  if (!u || (u->Scheme != "http" && u->Scheme != "https") || u->Host.empty() || u->User || !u->RawQuery.empty())
    return base::New("the storage endpoint must be an http or https URL without user information or query");
  while (!endpoint.empty() && endpoint.back() == '/') endpoint.pop_back();
  constexpr std::string_view kAPIPath = "/storage/v1";
  if (endpoint.size() >= kAPIPath.size() && endpoint.compare(endpoint.size() - kAPIPath.size(), kAPIPath.size(), kAPIPath) == 0)
    endpoint.resize(endpoint.size() - kAPIPath.size());
  return endpoint;
}

base::Result<gcsClient> newClient(const Destination& d, const GCSOptions& opts) {
  if (setting(d, "bucket").empty()) return base::New("the destination names no bucket");
  gcsClient c{.opts = &opts, .root = std::string(kDefaultRoot)};
  std::string endpoint = setting(d, "endpoint");
  std::vector<std::string> scopes{std::string(kFullControlScope), std::string(cloud::kCloudPlatformScope)};
  std::string cred = setting(d, "__credential");
  if (cred.empty()) {
    // The host's own identity serves only the host's owner: never a tenant of
    // a managed runner, and never a destination-chosen endpoint.
    if (!netguard::PrivateNetworksAllowed())
      return base::New("a managed runner cannot lend its own Google identity; give the destination a service-account key");
    if (!endpoint.empty()) return base::New("the host's own credentials are never sent to a custom endpoint");
    // These token requests use the transport in opts.host, not opts.transport. The endpoint is
    // known to be empty here, so the host's token goes to kDefaultRoot.
    auto tok = hostGoogleToken(opts.host, std::move(scopes));
    if (!tok) return base::Errorf("gcs transport: {}", tok.error());
    c.token = std::move(*tok);
  } else {
    auto key = cloud::ParseServiceAccountKey(cred);
    if (!key) return base::Errorf("gcs transport: {}", key.error());
    auto client = std::make_shared<const httpclient::Client>(
        opts.transport ? opts.transport : netguard::GuardedTransport(), httpclient::ClientOptions{});
    auto ts = std::make_shared<cloud::GoogleTokenSource>(std::move(*key), std::move(scopes), client);
    c.token = [ts](const base::Context& ctx) { return ts->Token(ctx); };
  }
  if (!endpoint.empty()) {
    auto root = endpointRoot(endpoint);
    if (!root) return root.error();
    c.root = std::move(*root);
  }
  return c;
}

}  // namespace

gcsWriter::gcsWriter(GCSOptions opts) : opts_(std::move(opts)) {}

base::Result<std::string> gcsWriter::Upload(const base::Context& ctx, Destination dest, std::string_view name,
                                            std::string_view data) {
  auto c = newClient(dest, opts_);
  if (!c) return base::Errorf("gcs client: {}", c.error());
  std::string bucket = setting(dest, "bucket");
  std::string key = objectKey(dest, name);
  if (auto err = checkObjectName("object name", key)) return base::Errorf("gcs write: {}", err);
  httpclient::Request req{.method = "POST",
                          .url = c->root + "/upload/storage/v1/b/" + pathSegment(bucket) +
                                 "/o?uploadType=media&name=" + base::QueryEscape(key),
                          .headers = {{"Content-Type", "application/octet-stream"}},
                          .body = std::string(data),
                          .has_body = true,
                          .max_body = kMaxAnswer};
  // The object is committed by this one request: its failure is the
  // writer's closing failure.
  auto resp = c->send(ctx, std::move(req));
  if (!resp) return base::Errorf("gcs close: {}", resp.error());
  return fmt::format("gs://{}/{}", bucket, key);
}

base::Error gcsWriter::Probe(const base::Context& ctx, Destination dest) {
  auto c = newClient(dest, opts_);
  if (!c) return c.error();
  httpclient::Request req{.method = "GET",
                          .url = c->root + "/storage/v1/b/" + pathSegment(setting(dest, "bucket")) +
                                 "?projection=full",
                          .max_body = kMaxAnswer};
  auto resp = c->send(ctx, std::move(req));
  if (!resp) {
    // Just the 404 gets this wording; a 403, for example, keeps the text made by refusal.
    if (auto e = base::As<GCSResponseError>(resp.error()); e && e->status == 404)
      return base::Wrap(resp.error(), "storage: bucket doesn't exist");
    return resp.error();
  }
  return {};
}

base::Result<std::vector<FileInfo>> gcsWriter::List(const base::Context& ctx, Destination dest,
                                                    std::string_view sub) {
  auto c = newClient(dest, opts_);
  if (!c) return base::Errorf("gcs client: {}", c.error());
  std::string prefix = objectKey(dest, sub);
  // The slash ends the prefix at a directory boundary: "out/reports/" matches "out/reports/a.csv"
  // but not "out/reportsx.csv". An empty prefix stays empty and lists the whole bucket.
  if (!prefix.empty()) prefix += "/";
  if (auto err = checkObjectName("listing prefix", prefix)) return base::Errorf("gcs list objects: {}", err);
  std::string base = c->root + "/storage/v1/b/" + pathSegment(setting(dest, "bucket")) + "/o?projection=full&versions=false";
  if (!prefix.empty()) base += "&prefix=" + base::QueryEscape(prefix);
  std::vector<FileInfo> out;
  std::string pageToken;
  // The first request carries no page token and each later one the token of the page before, until
  // a page gives none. A failure on a later page returns the error and drops the entries gathered
  // so far.
  do {
    std::string url = base;
    if (!pageToken.empty()) url += "&pageToken=" + base::QueryEscape(pageToken);
    auto resp = c->send(ctx, httpclient::Request{.method = "GET", .url = url, .max_body = kMaxAnswer});
    if (!resp) return base::Errorf("gcs list objects: {}", resp.error());
    auto doc = base::json::Parse(resp->body, {.allow_trailing = false});
    if (!doc || doc->root().kind() != base::json::Kind::Object || resp->truncated)
      return base::New("gcs list objects: the listing page is not a JSON object");
    if (const auto* items = doc->root().Find("items"); items && items->kind() == base::json::Kind::Array) {
      for (const auto& o : items->items()) {
        std::string path = o.StringMember("name");
        if (path.rfind(prefix, 0) == 0) path.erase(0, prefix.size());
        // A placeholder object named exactly like the prefix, such as "out/reports/", is empty
        // once the prefix is cut off, and is left out.
        if (path.empty()) continue;
        FileInfo f{.Path = std::move(path)};
        // The API sends sizes as decimal strings; text without a leading number gives 0. An
        // unreadable time leaves ModTime at its default instead of failing the listing.
        f.Size = std::strtoll(o.StringMember("size").c_str(), nullptr, 10);
        if (auto t = base::ParseRFC3339(o.StringMember("updated"))) f.ModTime = *t;
        out.push_back(std::move(f));
      }
    }
    pageToken = doc->root().StringMember("nextPageToken");
  } while (!pageToken.empty());
  return out;
}

base::Result<Downloaded> gcsWriter::Download(const base::Context& ctx, Destination dest, std::string_view name) {
  std::string key = objectKey(dest, name);
  if (setting(dest, "bucket").empty()) return base::New("gcs presign: the destination names no bucket");
  if (auto err = checkObjectName("object name", key)) return base::Errorf("gcs presign: {}", err);
  // Signing needs the private key itself, so the host's identity is no substitute and a
  // destination without "__credential" fails here. The endpoint setting is not read.
  auto sa = cloud::ParseServiceAccountKey(setting(dest, "__credential"));
  if (!sa) return base::Errorf("gcs parse credentials: {}", sa.error());
  auto url = cloud::SignedURLV2(*sa, "GET", setting(dest, "bucket"), key,
                                std::chrono::system_clock::now() + kSignedURLValidity);
  if (!url) return base::Errorf("gcs presign: {}", url.error());
  return Downloaded{.url = std::move(*url)};
}

}  // namespace wendrel::fetch
