/*
 * Stores, lists, probes and links objects in an S3 bucket over plain HTTP requests signed with
 * SigV4. Each operation first has client() turn the destination's settings into credentials,
 * region and bucket URL, so bad settings fail before anything is sent. Upload, Probe and List then
 * go through call(), which signs, retries and words the errors, while Download only computes a
 * presigned URL. The client is built anew per operation, and the writer itself holds just its
 * options.
 */
#include "fetch/s3.h"

#include <pugixml.hpp>

#include "base/strings.h"
#include "base/url.h"
#include "cloud/awsjson.h"
#include "cloud/sigv4.h"
#include "fetch/httpcall.h"

namespace wendrel::fetch {
namespace {

constexpr std::chrono::seconds kPresignValidity{300};
// A ListObjectsV2 page holds at most 1000 keys of up to 1 KiB each.
constexpr size_t kMaxListPage = 16u << 20;

// The slash stays so that a key keeps its path form in the URL: "a b/c" becomes "a%20b/c".
bool keepInKey(unsigned char c) { return base::IsURLUnreserved(c) || c == '/'; }

// One request's client: credentials, region and where the bucket lives.
struct s3Client {
  cloud::AWSCredentials creds;
  std::string region;
  std::string bucketURL;  // no trailing slash: objects are bucketURL + "/" + key
  bool virtualHosted = false;

  // The bucket's own resource: "/" on its host, or the bucket's path segment.
  std::string bucketResource() const { return virtualHosted ? bucketURL + "/" : bucketURL; }

  // The object's URL: the key escaped byte by byte, '/' kept.
  std::string objectURL(std::string_view key) const {
    return bucketURL + "/" + base::PercentEncode(key, keepInKey);
  }
};

base::Result<s3Client> client(const Destination& d) {
  s3Client c;
  c.creds = {.access_key_id = setting(d, "accessKeyId"), .secret_access_key = setting(d, "__credential")};
  c.region = setting(d, "region");
  // The region is checked before it becomes part of a host name below.
  if (auto err = cloud::CheckRegion(c.region)) return err;
  std::string bucket = setting(d, "bucket");
  if (bucket.empty()) return base::New("the destination names no bucket");
  std::string escapedBucket = base::PercentEncode(bucket, base::IsURLUnreserved);
  std::string endpoint = setting(d, "endpoint");
  if (!endpoint.empty()) {
    // The endpoint is never quoted: it is the tenant's text and may hold user information.
    auto u = base::URL::Parse(endpoint);
    // The parse result is tested first because the other conditions read it. ForceQuery catches a
    // lone trailing '?', which leaves RawQuery empty. A query or fragment has to be refused
    // because the bucket and key are appended to this text and would land inside it.
    if (!u || (u->Scheme != "http" && u->Scheme != "https") || u->Host.empty() || u->User ||
        !u->RawQuery.empty() || u->ForceQuery || !u->Fragment.empty())
      return base::New("the S3 endpoint must be an http or https URL without user information, query or fragment");
    while (!endpoint.empty() && endpoint.back() == '/') endpoint.pop_back();
    c.bucketURL = endpoint + "/" + escapedBucket;
    return c;
  }
  // The China regions live under their own domain, so "cn-north-1" takes the longer suffix.
  std::string_view suffix = c.region.rfind("cn-", 0) == 0 ? ".amazonaws.com.cn" : ".amazonaws.com";
  c.virtualHosted = IsVirtualHostableBucket(bucket);
  if (c.virtualHosted)
    c.bucketURL = "https://" + bucket + ".s3." + c.region + std::string(suffix);
  else
    c.bucketURL = "https://s3." + c.region + std::string(suffix) + "/" + escapedBucket;
  return c;
}

// The reason text S3 gives no body for (HEAD answers).
std::string statusCode(int status) {
  switch (status) {
    case 301: return "MovedPermanently";
    case 400: return "BadRequest";
    case 403: return "Forbidden";
    case 404: return "NotFound";
    case 412: return "PreconditionFailed";
    default: return "UnknownError";
  }
}

// The answers S3 asks to be tried again: server failures, throttling and
// the codes of a request that timed out or failed inside the service.
const retryTable& s3Retry() {
  static const retryTable t = [] {
    retryTable r{.statuses = {500, 502, 503, 504},
                 .codeOf = [](const httpclient::Response& resp) { return cloud::DecodeAWSError(resp).code; },
                 .codes = {"RequestTimeout", "InternalError"}};
    // Throttling can be reported under a status that is not in the list, such as 400, so the
    // shared throttling codes are matched as well.
    for (auto c : cloud::ThrottlingCodes()) r.codes.push_back(c);
    return r;
  }();
  return t;
}

// Sends one signed request with retries; a non-2xx answer becomes an
// AWSAPIError worded as the SDKs word it.
base::Result<httpclient::Response> call(const base::Context& ctx, const S3Options& opts, const s3Client& c,
                                        std::string_view operation, httpclient::Request proto) {
  // Signing sits in a callback because a SigV4 signature covers the request time, so a retry needs
  // a new one. The lambdas here hold references to the client and the operation name, which is
  // fine because callHTTP returns before either goes away.
  httpCall hc{.transport = opts.transport,
              .retry = opts.retry,
              .sign = [&](const base::Context&, httpclient::Request& req) {
                return cloud::SignRequest(req, c.creds, {.service = "s3", .region = c.region, .s3 = true});
              }};
  httpVendor vendor{.retry = s3Retry(), .refusal = [&](const httpclient::Response& resp, std::string_view) {
    cloud::AWSAPIError e = cloud::DecodeAWSError(resp);
    // An answer without a body has no code to decode, so a HEAD refused with 403 is reported as
    // "Forbidden".
    if (e.code.empty()) e.code = statusCode(resp.status);
    std::string hostID = resp.Header("x-amz-id-2");
    std::string msg = e.message.empty() ? "" : ": " + e.message;
    std::string text = fmt::format("operation error S3: {}, https response error StatusCode: {}, RequestID: {}, "
                                   "HostID: {}, api error {}{}",
                                   operation, e.status, e.request_id, hostID, e.code, msg);
    // The text is finished before this point because e is moved into the error, where As can find
    // it again.
    return base::Typed(std::move(e), std::move(text));
  }};
  auto resp = callHTTP(ctx, hc, vendor, std::move(proto));
  // Failures that are not S3 refusals, such as a lost connection or failed signing, get the
  // operation name here. Refusals already carry it from the callback and would otherwise name it
  // twice.
  if (!resp && !base::As<cloud::AWSAPIError>(resp.error()))
    return base::Wrap(resp.error(), fmt::format("operation error S3: {}, {}", operation, resp.error()));
  return resp;
}

// With pugixml a missing child reads as an empty string, so callers test for empty instead of for
// a null node.
std::string childText(const pugi::xml_node& n, const char* name) { return n.child(name).text().get(); }

}  // namespace

bool IsVirtualHostableBucket(std::string_view b) {
  // The length test comes first because front() and back() need a non-empty name. "ab" is too
  // short and "-abc" fails on its first character.
  if (b.size() < 3 || b.size() > 63) return false;
  auto alnum = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  if (!alnum(b.front()) || !alnum(b.back())) return false;
  // Dots are refused although S3 allows them in bucket names: a wildcard TLS certificate covers a
  // single label, so "my.logs" as a host prefix would not match it.
  for (char c : b)
    if (!alnum(c) && c != '-') return false;
  return true;
}

s3Writer::s3Writer(S3Options opts) : opts_(std::move(opts)) {}

base::Result<std::string> s3Writer::Upload(const base::Context& ctx, Destination dest, std::string_view name,
                                           std::string_view data) {
  std::string key = objectKey(dest, name);
  if (auto err = checkObjectName("object key", key)) return base::Errorf("s3 put object: {}", err);
  auto c = client(dest);
  if (!c) return base::Errorf("s3 put object: {}", c.error());
  // has_body is set whatever the length, so that an empty upload is still marked as a request with
  // a body.
  httpclient::Request req{.method = "PUT", .url = c->objectURL(key), .body = std::string(data), .has_body = true};
  auto resp = call(ctx, opts_, *c, "PutObject", std::move(req));
  if (!resp) return base::Errorf("s3 put object: {}", resp.error());
  // The result names the object by its plain key, not by the escaped form used in the request URL.
  return "s3://" + setting(dest, "bucket") + "/" + key;
}

base::Error s3Writer::Probe(const base::Context& ctx, Destination dest) {
  auto c = client(dest);
  if (!c) return c.error();
  // HEAD on the bucket exercises the address, the credentials and the access rights without
  // reading or writing an object.
  httpclient::Request req{.method = "HEAD", .url = c->bucketResource()};
  auto resp = call(ctx, opts_, *c, "HeadBucket", std::move(req));
  if (!resp) return resp.error();
  return {};
}

base::Result<std::vector<FileInfo>> s3Writer::List(const base::Context& ctx, Destination dest,
                                                   std::string_view sub) {
  std::string root = objectKey(dest, sub);
  // The closing slash keeps neighbours out: with "in/" as prefix, "in/a.csv" is listed but
  // "inbox/a.csv" is not. An empty root stays empty and covers the whole bucket.
  if (!root.empty()) root += "/";
  if (auto err = checkObjectName("listing prefix", root)) return base::Errorf("s3 list objects: {}", err);
  auto c = client(dest);
  if (!c) return base::Errorf("s3 list objects: {}", c.error());
  auto q = [](std::string_view s) { return base::PercentEncode(s, base::IsURLUnreserved); };
  std::vector<FileInfo> out;
  std::string token;
  for (;;) {
    // Keys come URL-encoded: a key may hold bytes that XML 1.0 cannot carry.
    std::string url = c->bucketResource() + "?list-type=2&encoding-type=url&prefix=" + q(root);
    // The token is opaque and may hold characters such as '+' or '=', which would change meaning
    // in a query unless escaped.
    if (!token.empty()) url += "&continuation-token=" + q(token);
    httpclient::Request req{.method = "GET", .url = url, .max_body = kMaxListPage};
    auto resp = call(ctx, opts_, *c, "ListObjectsV2", std::move(req));
    if (!resp) return base::Errorf("s3 list objects: {}", resp.error());
    // A page cut off at max_body could end in the middle of an entry, so it is refused before
    // parsing.
    if (resp->truncated) return base::New("s3 list objects: the listing page is too large");
    pugi::xml_document doc;
    if (!doc.load_buffer(resp->body.data(), resp->body.size()))
      return base::New("s3 list objects: operation error S3: ListObjectsV2, deserialization failed: invalid XML");
    pugi::xml_node result = doc.child("ListBucketResult");
    // Keys are unescaped only when the answer says they are encoded. An endpoint that ignores the
    // request parameter sends plain keys, and unescaping would turn a literal "50%25" into "50%".
    const bool encoded = std::string_view(childText(result, "EncodingType")) == "url";
    for (pugi::xml_node o : result.children("Contents")) {
      std::string key = childText(o, "Key");
      if (encoded) {
        auto plain = base::QueryUnescape(key);
        if (!plain) return base::New("s3 list objects: operation error S3: ListObjectsV2, a listed key is not URL-encoded");
        key = std::move(*plain);
      }
      // Paths are reported relative to the listed folder: with root "in/", "in/x/a.csv" becomes
      // "x/a.csv". The folder's own marker object, "in/", becomes empty and is skipped below.
      if (key.rfind(root, 0) == 0) key.erase(0, root.size());
      if (key.empty()) continue;
      FileInfo f{.Path = std::move(key)};
      f.Size = o.child("Size").text().as_llong(0);
      if (std::string lm = childText(o, "LastModified"); !lm.empty()) {
        // A time that does not parse leaves ModTime at its default and does not fail the listing.
        if (auto t = base::ParseRFC3339(lm)) f.ModTime = *t;
      }
      out.push_back(std::move(f));
    }
    bool more = std::string_view(childText(result, "IsTruncated")) == "true";
    // The token is copied into a string declared outside the loop because doc is destroyed at the
    // end of the pass.
    token = childText(result, "NextContinuationToken");
    if (!more) break;
    // A truncated page without a token would end the listing with only part
    // of the bucket.
    if (token.empty())
      return base::New("s3 list objects: operation error S3: ListObjectsV2, a truncated page gives no continuation token");
  }
  return out;
}

base::Result<Downloaded> s3Writer::Download(const base::Context& ctx, Destination dest, std::string_view name) {
  std::string key = objectKey(dest, name);
  if (auto err = checkObjectName("object key", key)) return base::Errorf("s3 presign: {}", err);
  auto c = client(dest);
  if (!c) return base::Errorf("s3 presign: {}", c.error());
  // The signature goes into the URL and no request is sent, so a missing object shows up only when
  // the link is opened. The link works for 300 seconds, and whoever holds it can read the object
  // during that time.
  auto url = cloud::PresignURL("GET", c->objectURL(key), c->creds, {.service = "s3", .region = c->region, .s3 = true},
                               kPresignValidity);
  if (!url) return base::Errorf("s3 presign: {}", url.error());
  return Downloaded{.url = std::move(*url)};
}

}  // namespace wendrel::fetch
