/*
 * Uploads, lists, probes and locates files in a Microsoft 365 drive by sending HTTP requests to
 * Microsoft Graph. Upload, List, Probe and Download take the same path: check the item path, call
 * connect for a token and drive ID, then build a short-lived graph helper that forms the URLs and
 * sends the requests. connect answers from a mutex-guarded cache or obtains a token first and uses
 * it to resolve the drive, because resolving may itself need Graph calls. Non-2xx answers become
 * typed errors, which lets the listing treat a missing folder differently from other failures.
 */
#include "fetch/graph.h"

#include <optional>
#include <vector>

#include "base/hex.h"
#include "base/json.h"
#include "base/strings.h"
#include "base/url.h"
#include "cloud/crypto.h"
#include "fetch/httpcall.h"

namespace wendrel::fetch {
namespace {

constexpr auto kCacheLifetime = std::chrono::minutes(5);
constexpr auto kRequestTimeout = std::chrono::seconds(300);
// This limit is inclusive: 4194304 bytes still go up in one request, and 4194305 bytes need a
// session.
constexpr size_t kSimpleUploadMax = 4194304;
constexpr size_t kChunk = 3276800;  // ten times 320 KiB, as upload sessions require
// Caps the answer body of requests whose content is not decoded, while kMaxAnswer applies to those
// parsed as JSON.
constexpr size_t kDiscardMax = 1048576;
// Only this much of an error body is parsed. Longer JSON is cut, no longer parses, and the error
// falls back to the status line alone.
constexpr size_t kErrorBodyMax = 65536;
// Counts files over a whole recursive listing, not per folder or page. Folders themselves are not
// counted.
constexpr size_t kMaxEntries = 50000;
constexpr size_t kMaxAnswer = 64u << 20;

// Picks the characters PercentEncode leaves alone within one path segment. A slash, "?", "#" and
// "%" are not among them, so a name such as "50% off?" becomes "50%25%20off%3F" and cannot start a
// query or fragment.
bool keepInSegment(unsigned char c) {
  return base::IsURLUnreserved(c) || c == '$' || c == '&' || c == '+' || c == ':' || c == '=' || c == '@';
}

std::string joinTexts(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

std::string_view reasonPhrase(int status) {
  switch (status) {
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 409: return "Conflict";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Request Entity Too Large";
    case 416: return "Requested Range Not Satisfiable";
    case 423: return "Locked";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 507: return "Insufficient Storage";
    default: return "";
  }
}

// "404 Not Found", or the bare code for a status without a known phrase.
std::string statusLine(int status) {
  auto r = reasonPhrase(status);
  return r.empty() ? std::to_string(status) : fmt::format("{} {}", status, r);
}

// The error of a Graph answer outside 2xx.
base::Error graphError(const httpclient::Response& resp) {
  // The status travels inside the error as a typed value, so walk can recognise a 404 with
  // base::As instead of reading the message text.
  graphStatusError e{.status = resp.status};
  std::string_view body = std::string_view(resp.body).substr(0, kErrorBodyMax);
  std::string message, code;
  if (auto doc = base::json::Parse(body, {.allow_trailing = false});
      doc && doc->root().kind() == base::json::Kind::Object)
    if (const auto* err = doc->root().Find("error"); err && err->kind() == base::json::Kind::Object) {
      message = err->StringMember("message");
      code = err->StringMember("code");
    }
  // Without a usable message the text is just the status, such as "graph 503 Service Unavailable".
  // With one it reads like "graph 404 Not Found: Item does not exist (itemNotFound)".
  if (message.empty()) return base::Typed(e, "graph " + statusLine(resp.status));
  return base::Typed(e, fmt::format("graph {}: {} ({})", statusLine(resp.status), message, code));
}

// Graph retries nothing: every answer and failure is final.
const httpVendor& graphVendor() {
  // Built once on first use and shared by all requests. The lambda captures nothing, so sharing it
  // between threads carries no state from one call to another.
  static const httpVendor v{.refusal = [](const httpclient::Response& resp, std::string_view) {
    return graphError(resp);
  }};
  return v;
}

// Drive and site IDs are inserted into request paths unescaped: one that
// could leave its path segment is refused.
base::Error checkID(std::string_view what, std::string_view id) {
  // These characters would end the segment: an ID of "a/b" would address a different resource, and
  // "a?b" would turn the rest of the path into a query.
  if (id.find_first_of("/?#") != std::string::npos) return base::Errorf("invalid {} {}", what, base::Quote(id));
  return {};
}

// Holds the Graph calls themselves, with no cache and no stored token. It keeps a reference to the
// writer's options, so an instance must not outlive the writer; the callers create one on the
// stack for each operation.
struct graph {
  const GraphOptions& opts;
  std::string root;  // host + "/v1.0"

  // One client per request: every connection passes the egress guard and
  // none is reused between requests.
  base::Result<httpclient::Response> send(const base::Context& ctx, httpclient::Request req) const {
    // The timeout is set on the client of a single call, so an upload session gets a fresh 300
    // seconds for each chunk rather than for the whole file.
    httpCall hc{.transport = opts.transport,
                .client = httpclient::ClientOptions{.timeout = kRequestTimeout},
                .retry = {.max_attempts = 1}};
    return callHTTP(ctx, hc, graphVendor(), std::move(req));
  }

  // Sends an authorized request; decodes a 2xx body into `out` when given.
  base::Error Do(const base::Context& ctx, const std::string& token, std::string method, std::string url,
                 const std::string* body, std::optional<base::json::Document>* out) const {
    // A null body sends a request without content or content type. On any error `out` is left
    // untouched, so callers may dereference it only after this returns no error.
    httpclient::Request req{.method = std::move(method), .url = std::move(url)};
    req.headers.emplace_back("Authorization", "Bearer " + token);
    if (body) {
      req.headers.emplace_back("Content-Type", "application/json");
      req.body = *body;
      req.has_body = true;
    }
    // The null test on `out` also decides the size limit, since an answer that will not be decoded
    // needs little room.
    req.max_body = out ? kMaxAnswer : kDiscardMax;
    auto resp = send(ctx, std::move(req));
    if (!resp) return resp.error();
    // Callers without `out` care only that the request was accepted, so a cut or broken answer
    // body is not an error for them.
    if (!out) return {};
    // A body that failed midway or hit the limit is reported as such before parsing, otherwise it
    // would surface as a misleading JSON error.
    if (resp->body_error) return resp->body_error;
    if (resp->truncated) return base::New("graph: the answer is too large");
    auto doc = base::json::Parse(resp->body, {.allow_trailing = false});
    if (!doc) return doc.error();
    // Callers look up members on the root without checking its kind again, so arrays and bare
    // values are stopped here.
    if (doc->root().kind() != base::json::Kind::Object) return base::New("graph: the answer is not a JSON object");
    *out = std::move(*doc);
    return {};
  }

  // Reads the "id" of the object at `url`.
  base::Result<std::string> id(const base::Context& ctx, const std::string& token, std::string url) const {
    std::optional<base::json::Document> doc;
    if (auto err = Do(ctx, token, "GET", std::move(url), nullptr, &doc)) return err;
    return doc->root().StringMember("id");
  }

  // Builds the address of an item by path, with the suffix naming an action on it. For drive "d1",
  // path "/a b/c.txt" and suffix "/content" the result ends in
  // "/drives/d1/root:/a%20b/c.txt:/content". The second colon closes the path and is added only
  // when a suffix follows.
  std::string itemURL(std::string_view driveID, std::string_view path, std::string_view suffix) const {
    std::string clean = CleanSlashPath("/" + std::string(path));
    while (!clean.empty() && clean.front() == '/') clean.erase(0, 1);
    while (!clean.empty() && clean.back() == '/') clean.pop_back();
    std::string drive = root + "/drives/" + std::string(driveID);
    // The drive's root has no path to put between colons, so an empty path with "/children" gives
    // "/drives/d1/root/children".
    if (clean.empty() || clean == ".") return drive + "/root" + std::string(suffix);
    std::string enc;
    size_t start = 0;
    for (;;) {
      size_t slash = clean.find('/', start);
      // Each segment is encoded separately so the slashes between them stay separators. For the
      // last one `slash` is npos, which as a length takes the rest of the string.
      std::string_view seg = std::string_view(clean).substr(start, slash == std::string::npos ? slash : slash - start);
      enc += base::PercentEncode(seg, keepInSegment);
      if (slash == std::string::npos) break;
      enc += "/";
      start = slash + 1;
    }
    std::string u = drive + "/root:/" + enc;
    if (!suffix.empty()) u += ":" + std::string(suffix);
    return u;
  }

  base::Result<std::string> siteID(const base::Context& ctx, const std::string& token,
                                   const std::string& siteURL) const {
    auto u = base::URL::Parse(base::TrimSpace(siteURL));
    if (!u || u->Host.empty()) return base::Errorf("invalid siteUrl {}", base::Quote(siteURL));
    std::string url = root + "/sites/" + u->Host;
    // The path trimmed of "/" first: "https://host/" is the root site too.
    std::string_view p = u->Path;
    while (!p.empty() && p.front() == '/') p.remove_prefix(1);
    while (!p.empty() && p.back() == '/') p.remove_suffix(1);
    if (!p.empty()) url += ":/" + std::string(p);
    // The `this->` is needed: the local variable `id` is already in scope in its own initializer
    // and would hide the method.
    auto id = this->id(ctx, token, url);
    if (!id) return base::Errorf("resolve site {}: {}", base::Quote(siteURL), id.error());
    return id;
  }

  // Finds the drive from the most specific setting down. A configured driveId wins without any
  // request; "onedrive" then asks for the user's drive; other types need a site, from siteId or
  // else siteUrl, and take either its default library or the one named. Up to three requests can
  // be needed, for the site, its libraries and nothing more, so the result is worth caching.
  base::Result<std::string> driveID(const base::Context& ctx, const std::string& token, const Destination& d) const {
    if (auto id = std::string(base::TrimSpace(setting(d, "driveId"))); !id.empty()) return id;
    if (d.Type == "onedrive") {
      std::string user(base::TrimSpace(setting(d, "userId")));
      if (user.empty()) return base::New("onedrive requires a userId (the drive owner)");
      auto id = this->id(ctx, token, root + "/users/" + base::PercentEncode(user, keepInSegment) + "/drive");
      if (!id) return base::Errorf("resolve OneDrive for {}: {}", base::Quote(user), id.error());
      return id;
    }
    std::string site(base::TrimSpace(setting(d, "siteId")));
    if (site.empty()) {
      auto s = siteID(ctx, token, setting(d, "siteUrl"));
      if (!s) return s.error();
      site = std::move(*s);
    }
    // Checked here as well as in connect because the ID may have just come from a siteUrl lookup
    // rather than from the settings.
    if (auto err = checkID("siteId", site)) return err;
    std::string library(base::TrimSpace(setting(d, "library")));
    if (library.empty()) {
      auto id = this->id(ctx, token, root + "/sites/" + site + "/drive");
      if (!id) return base::Errorf("resolve default library: {}", id.error());
      return id;
    }
    std::optional<base::json::Document> doc;
    if (auto err = Do(ctx, token, "GET", root + "/sites/" + site + "/drives", nullptr, &doc))
      return base::Errorf("list libraries: {}", err);
    // Names that did not match are kept so the error can show which libraries the site does have.
    std::vector<std::string> names;
    if (const auto* v = doc->root().Find("value"); v && v->kind() == base::json::Kind::Array)
      for (const auto& drive : v->items()) {
        std::string name = drive.StringMember("name");
        // Letter case is ignored, so "documents" finds "Documents", and the first match in the
        // answer's order is taken.
        if (base::EqualFold(name, library)) return drive.StringMember("id");
        names.push_back(std::move(name));
      }
    return base::Errorf("no document library named {} on this site (have: {})", base::Quote(library),
                        joinTexts(names, ", "));
  }

  // Sends the whole content in one PUT and copies it into the request body. Upload calls this for
  // data up to kSimpleUploadMax, empty data included.
  base::Error simpleUpload(const base::Context& ctx, const std::string& token, const std::string& driveID,
                           const std::string& key, std::string_view data) const {
    httpclient::Request req{.method = "PUT",
                            .url = itemURL(driveID, key, "/content"),
                            .headers = {{"Authorization", "Bearer " + token},
                                        {"Content-Type", "application/octet-stream"}},
                            .body = std::string(data),
                            .has_body = true,
                            .max_body = kDiscardMax};
    auto resp = send(ctx, std::move(req));
    if (!resp) return base::Errorf("sharepoint upload: {}", resp.error());
    return {};
  }

  // Opens a session that replaces an existing item, then sends the data in order, one chunk per
  // PUT. The first failed chunk ends the upload with an error naming its offset; no chunk is sent
  // again and the session is not resumed.
  base::Error sessionUpload(const base::Context& ctx, const std::string& token, const std::string& driveID,
                            const std::string& key, std::string_view data) const {
    static const std::string kSessionBody = R"({"item":{"@microsoft.graph.conflictBehavior":"replace"}})";
    std::optional<base::json::Document> doc;
    if (auto err = Do(ctx, token, "POST", itemURL(driveID, key, "/createUploadSession"), &kSessionBody, &doc))
      return base::Errorf("sharepoint upload session: {}", err);
    std::string uploadURL = doc->root().StringMember("uploadUrl");
    // Range ends are inclusive, hence the minus one. 5000000 bytes go as "bytes 0-3276799/5000000"
    // and "bytes 3276800-4999999/5000000"; substr shortens the last chunk. Empty data would send
    // no chunk, but Upload routes it to simpleUpload.
    for (size_t off = 0; off < data.size(); off += kChunk) {
      std::string_view chunk = data.substr(off, kChunk);
      // The upload URL carries its own authorization: no token goes there.
      httpclient::Request req{
          .method = "PUT",
          .url = uploadURL,
          .headers = {{"Content-Range", fmt::format("bytes {}-{}/{}", off, off + chunk.size() - 1, data.size())}},
          .body = std::string(chunk),
          .has_body = true,
          .max_body = kDiscardMax};
      auto resp = send(ctx, std::move(req));
      if (!resp) return base::Errorf("sharepoint upload chunk at {}: {}", off, resp.error());
    }
    return {};
  }

  // Depth-first listing below root/rel, appending to `out` up to the cap.
  base::Error walk(const base::Context& ctx, const std::string& token, const std::string& driveID,
                   const std::string& rootPath, std::vector<FileInfo>& out, const std::string& rel) const {
    // `rel` is the folder's position below rootPath and prefixes the reported paths, so they are
    // relative to the listing's start. With rootPath "backup", the file "backup/a/b.txt" is listed
    // as "a/b.txt".
    std::string url = itemURL(driveID, joinSlash(rootPath, rel), "/children");
    while (!url.empty()) {
      std::optional<base::json::Document> doc;
      if (auto err = Do(ctx, token, "GET", url, nullptr, &doc)) {
        // A folder that does not exist lists as empty rather than failing. This holds at any
        // depth, so a folder removed while the walk is running is passed over and the entries
        // gathered so far are kept.
        if (auto s = base::As<graphStatusError>(err); s && s->status == 404) return {};
        return err;
      }
      if (const auto* v = doc->root().Find("value"); v && v->kind() == base::json::Kind::Array)
        for (const auto& child : v->items()) {
          // Reaching the cap ends the listing successfully with what was collected. A nested walk
          // that stops here also returns no error, so its caller meets the same test at the next
          // child or after the page.
          if (out.size() >= kMaxEntries) return {};
          std::string path = joinSlash(rel, child.StringMember("name"));
          if (const auto* f = child.Find("folder"); f && f->kind() == base::json::Kind::Object) {
            if (auto err = walk(ctx, token, driveID, rootPath, out, path)) return err;
            continue;
          }
          FileInfo fi{.Path = std::move(path)};
          // The size is read from the number's own text as a decimal integer. Without a numeric
          // size, or with a time that does not parse, the field keeps its default and the file is
          // still listed.
          if (const auto* sz = child.Find("size"); sz && sz->kind() == base::json::Kind::Number)
            fi.Size = std::strtoll(std::string(sz->raw()).c_str(), nullptr, 10);
          if (auto t = base::ParseRFC3339(child.StringMember("lastModifiedDateTime"))) fi.ModTime = *t;
          out.push_back(std::move(fi));
        }
      if (out.size() >= kMaxEntries) return {};
      // An empty link means the last page was read and ends the loop.
      url = doc->root().StringMember("@odata.nextLink");
      // A next page is followed only on the Graph host itself, so the token
      // is never sent elsewhere.
      if (!url.empty() && !httpclient::SameOrigin(url, root))
        return base::New("graph: refusing a next page outside the Graph host");
    }
    return {};
  }

  // Joins two path parts of which either may be empty, without leaving a stray slash: the walk
  // starts with an empty `rel`, and the listing root may be empty too.
  static std::string joinSlash(std::string_view a, std::string_view b) {
    if (a.empty()) return CleanSlashPath(b);
    if (b.empty()) return CleanSlashPath(a);
    return CleanSlashPath(std::string(a) + "/" + std::string(b));
  }
};

// The auth method a token request uses: an empty one is a service principal.
std::string authMethod(const Destination& d) {
  std::string m = setting(d, "authMethod");
  return m.empty() ? "serviceprincipal" : m;
}

}  // namespace

// Two destinations with equal keys share a token and drive. A new setting that affects either
// choice must be added here, or one destination could be answered with another's connection.
// Values enter as written, so a setting with extra spaces gets its own entry.
std::string graphCacheKey(const Destination& dest) {
  // A digest prefix is enough to make a changed secret miss the cache, and keeps the secret itself
  // out of the map's keys.
  std::string digest = cloud::Sha256(setting(dest, "__credential")).substr(0, 8);
  // The auth method is part of the key: a managed identity's token must
  // never answer a service principal with the same settings (one without a
  // secret, say), nor the other way round.
  return joinTexts(std::vector<std::string>{dest.Type, authMethod(dest), setting(dest, "tenantId"),
                                             setting(dest, "clientId"), setting(dest, "siteId"),
                                             setting(dest, "siteUrl"), setting(dest, "library"),
                                             setting(dest, "userId"), setting(dest, "driveId"),
                                             base::HexEncode(digest)},
                    "|");
}

graphWriter::graphWriter(GraphOptions opts) : opts_(std::move(opts)) {}

// connect calls this while holding mu_, so a clock supplied in the options must not call back into
// the writer's locking methods.
base::TimePoint graphWriter::now() const { return opts_.now ? opts_.now() : base::Clock::now(); }

// Takes the lock because connect may change the map on another thread. Expired entries still count
// until the next store removes them.
size_t graphWriter::cachedConnections() {
  std::lock_guard<std::mutex> l(mu_);
  return cache_.size();
}

// Returns copies of the cached values, so a caller can go on using them after the entry is
// dropped. The lock covers only the lookup and the store, not the requests between them, so a slow
// token request does not hold up other destinations. A failure stores nothing, and the next call
// tries again.
base::Result<graphWriter::connection> graphWriter::connect(const base::Context& ctx, const Destination& dest) {
  std::string key = graphCacheKey(dest);
  {
    // An entry serves while the clock is before its expiry; at that very
    // instant it is stale.
    std::lock_guard<std::mutex> l(mu_);
    if (auto it = cache_.find(key); it != cache_.end() && now() < it->second.expires)
      return connection{it->second.token, it->second.driveID};
  }
  // Settings refused before any request, the token's included.
  if (auto err = checkID("driveId", base::TrimSpace(setting(dest, "driveId")))) return err;
  if (auto err = checkID("siteId", base::TrimSpace(setting(dest, "siteId")))) return err;
  std::map<std::string, std::string> settings(dest.Config.begin(), dest.Config.end());
  // The default is written out in a copy of the settings so the token request sees the same method
  // that went into the key.
  settings["authMethod"] = authMethod(dest);
  auto token = cloud::mintAzureToken(ctx, settings, setting(dest, "__credential"), opts_.host + "/.default",
                                     opts_.entra);
  if (!token) return base::Errorf("sharepoint auth: {}", token.error());
  graph g{opts_, opts_.host + "/v1.0"};
  auto drive = g.driveID(ctx, *token, dest);
  if (!drive) return drive.error();
  std::lock_guard<std::mutex> l(mu_);
  // Two misses of one key may both get here; the later store wins. Stale
  // entries are never served again: dropping them keeps the cache to the
  // destinations used in the last five minutes instead of every one the
  // process has seen.
  base::TimePoint stored = now();
  std::erase_if(cache_, [&](const auto& e) { return !(stored < e.second.expires); });
  // The entry takes copies because the return below moves the originals out; storing after that
  // move would cache emptied strings.
  cache_[key] = graphCacheEntry{*token, *drive, base::AddSaturating(stored, kCacheLifetime)};
  return connection{std::move(*token), std::move(*drive)};
}

// The path is checked before connect, so a refused name costs no request. The result puts the
// resolved drive ID, not the configured site or library, in front of the key.
base::Result<std::string> graphWriter::Upload(const base::Context& ctx, Destination dest, std::string_view name,
                                              std::string_view data) {
  std::string key = objectKey(dest, name);
  if (auto err = checkObjectName("item path", key)) return base::Errorf("sharepoint upload: {}", err);
  auto c = connect(ctx, dest);
  if (!c) return c.error();
  graph g{opts_, opts_.host + "/v1.0"};
  base::Error err = data.size() > kSimpleUploadMax ? g.sessionUpload(ctx, c->token, c->driveID, key, data)
                                                   : g.simpleUpload(ctx, c->token, c->driveID, key, data);
  if (err) return err;
  return dest.Type + "://" + CleanSlashPath(c->driveID + "/" + key);
}

// Success means that a token was obtained, the drive was resolved and the item could be read.
// Unlike List, a missing prefix is an error here.
base::Error graphWriter::Probe(const base::Context& ctx, Destination dest) {
  if (auto err = checkObjectName("item path", setting(dest, "prefix"))) return base::Errorf("sharepoint probe: {}", err);
  auto c = connect(ctx, dest);
  if (!c) return c.error();
  graph g{opts_, opts_.host + "/v1.0"};
  if (auto err = g.Do(ctx, c->token, "GET", g.itemURL(c->driveID, setting(dest, "prefix"), ""), nullptr, nullptr))
    return base::Errorf("sharepoint probe: {}", err);
  return {};
}

// The walk starts with an empty relative path, so results are named below `sub` and not from the
// drive's root. A missing start folder gives an empty list.
base::Result<std::vector<FileInfo>> graphWriter::List(const base::Context& ctx, Destination dest,
                                                      std::string_view sub) {
  std::string root = objectKey(dest, sub);
  if (auto err = checkObjectName("item path", root)) return err;
  auto c = connect(ctx, dest);
  if (!c) return c.error();
  graph g{opts_, opts_.host + "/v1.0"};
  std::vector<FileInfo> out;
  if (auto err = g.walk(ctx, c->token, c->driveID, root, out, "")) return err;
  return out;
}

// Fetches only the item's metadata and hands back the link found in it; the content is not read
// here. An item whose answer has no link is reported as an error.
base::Result<Downloaded> graphWriter::Download(const base::Context& ctx, Destination dest, std::string_view name) {
  std::string key = objectKey(dest, name);
  if (auto err = checkObjectName("item path", key)) return base::Errorf("sharepoint download: {}", err);
  auto c = connect(ctx, dest);
  if (!c) return c.error();
  graph g{opts_, opts_.host + "/v1.0"};
  std::optional<base::json::Document> doc;
  if (auto err = g.Do(ctx, c->token, "GET", g.itemURL(c->driveID, key, ""), nullptr, &doc))
    return base::Errorf("sharepoint download: {}", err);
  std::string url = doc->root().StringMember("@microsoft.graph.downloadUrl");
  if (url.empty()) return base::Errorf("sharepoint download: no download URL for {}", base::Quote(name));
  return Downloaded{.url = std::move(url)};
}

}  // namespace wendrel::fetch
