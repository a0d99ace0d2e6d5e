#include "fetch/azure.h"

#include <time.h>

#include <pugixml.hpp>

#include "base/strings.h"
#include "base/url.h"
#include "cloud/azuresign.h"
#include "fetch/httpcall.h"

namespace wendrel::fetch {
namespace {

constexpr std::string_view kBlobHostSuffix = "blob.core.windows.net";
constexpr std::string_view kWriteTestName = ".plv-write-test";
constexpr auto kSASWindow = std::chrono::minutes(5);
// A listing page holds at most 5000 blobs of up to 1 KiB names.
constexpr size_t kMaxListPage = 32u << 20;

std::string_view withoutQuestionMark(std::string_view s) {
  if (!s.empty() && s.front() == '?') s.remove_prefix(1);
  return s;
}

bool keepInSegment(unsigned char c) {
  return base::IsURLUnreserved(c) || c == '$' || c == '&' || c == '+' || c == ':' || c == '=' || c == '@';
}

// "Mon, 02 Jan 2006 15:04:05 GMT"; the zero time when it does not parse.
base::Time parseHTTPDate(const std::string& s) {
  std::tm tm{};
  const char* end = strptime(s.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm);
  if (!end || *end != '\0') return {};
  return base::Time::FromUnix(timegm(&tm), 0);
}

// A client for one operation: the service URL and either the account key or
// the SAS token's query.
struct azureClient {
  const AzureOptions* opts;
  std::string service;  // ends in "/"
  std::optional<cloud::AzureSharedKey> key;
  std::string sas;      // without '?'

  // The URL of `path` (already escaped) below the service with `query`.
  std::string url(std::string_view path, std::string_view query = "") const {
    std::string u = service + std::string(path);
    std::string q(query);
    if (!sas.empty()) q = q.empty() ? sas : sas + "&" + q;
    if (!q.empty()) u += "?" + q;
    return u;
  }

  // Sends the request (signed anew for every attempt in shared-key mode);
  // a non-2xx answer becomes an AzureResponseError.
  base::Result<httpclient::Response> send(const base::Context& ctx, httpclient::Request proto) const {
    proto.headers.emplace_back("x-ms-version", std::string(cloud::kAzureStorageVersion));
    httpCall hc{.transport = opts->transport, .retry = opts->retry};
    if (key)
      hc.sign = [this](const base::Context&, httpclient::Request& req) { return cloud::SignSharedKey(req, *key); };
    static const httpVendor vendor{
        .retry = {.statuses = {408, 429, 500, 502, 503, 504}},
        .refusal = [](const httpclient::Response& resp, std::string_view shown) {
          AzureResponseError e{.status = resp.status, .code = resp.Header("x-ms-error-code")};
          if (e.code.empty() && !resp.body.empty()) {
            pugi::xml_document doc;
            if (doc.load_buffer(resp.body.data(), resp.body.size()))
              e.code = doc.child("Error").child("Code").text().get();
          }
          std::string text = fmt::format("{}: RESPONSE {}: ERROR CODE: {}", shown, e.status,
                                         e.code.empty() ? "UNAVAILABLE" : e.code);
          return base::Typed(std::move(e), std::move(text));
        }};
    return callHTTP(ctx, hc, vendor, std::move(proto));
  }
};

base::Error checkContainer(const Destination& d) {
  if (setting(d, "container").empty()) return base::New("the destination names no container");
  return {};
}

base::Result<cloud::AzureSharedKey> sharedKeyCred(const Destination& d) {
  if (auto err = checkAzureCredential(d)) return err;
  return cloud::NewAzureSharedKey(setting(d, "account"), azureCredential(d));
}

base::Result<azureClient> newClient(const Destination& d, const AzureOptions& opts) {
  if (auto err = checkContainer(d)) return err;
  azureClient c{.opts = &opts, .service = serviceURL(d)};
  if (azureAuthMode(d) == "sas") {
    if (auto err = checkAzureCredential(d)) return err;
    c.sas = std::string(withoutQuestionMark(azureCredential(d)));
    return c;
  }
  auto key = sharedKeyCred(d);
  if (!key) return key.error();
  c.key = std::move(*key);
  return c;
}

std::string containerPath(const Destination& d) {
  return base::PercentEncode(setting(d, "container"), keepInSegment);
}

std::string blobPath(const Destination& d, std::string_view key) {
  return containerPath(d) + "/" + escapeBlobKey(key);
}

base::Error putBlob(const base::Context& ctx, const azureClient& c, const Destination& d, std::string_view key,
                    std::string_view data) {
  if (auto err = checkObjectName("blob name", key)) return err;
  httpclient::Request req{.method = "PUT", .url = c.url(blobPath(d, key)), .body = std::string(data), .has_body = true};
  req.headers.emplace_back("x-ms-blob-type", "BlockBlob");
  auto resp = c.send(ctx, std::move(req));
  return resp ? base::Error{} : resp.error();
}

// One page of the container's flat listing.
struct listPage {
  std::vector<FileInfo> blobs;  // Path holds the blob's whole name
  std::string next;
};

base::Result<listPage> listBlobs(const base::Context& ctx, const azureClient& c, const Destination& d,
                                 std::string_view prefix, std::string_view marker, int maxResults) {
  auto q = [](std::string_view s) { return base::PercentEncode(s, base::IsURLUnreserved); };
  std::string query = "restype=container&comp=list";
  if (!prefix.empty()) query += "&prefix=" + q(prefix);
  if (!marker.empty()) query += "&marker=" + q(marker);
  if (maxResults > 0) query += "&maxresults=" + std::to_string(maxResults);
  httpclient::Request req{.method = "GET", .url = c.url(containerPath(d), query), .max_body = kMaxListPage};
  auto resp = c.send(ctx, std::move(req));
  if (!resp) return resp.error();
  if (resp->truncated) return base::New("the listing page is too large");
  pugi::xml_document doc;
  if (!doc.load_buffer(resp->body.data(), resp->body.size())) return base::New("the listing page is not XML");
  pugi::xml_node root = doc.child("EnumerationResults");
  listPage page;
  for (pugi::xml_node b : root.child("Blobs").children("Blob")) {
    FileInfo f{.Path = b.child("Name").text().get()};
    pugi::xml_node props = b.child("Properties");
    f.Size = props.child("Content-Length").text().as_llong(0);
    f.ModTime = parseHTTPDate(props.child("Last-Modified").text().get());
    page.blobs.push_back(std::move(f));
  }
  page.next = root.child("NextMarker").text().get();
  return page;
}

}  // namespace

std::string azureAuthMode(const Destination& d) { return base::AsciiLower(base::TrimSpace(setting(d, "authMode"))); }

std::string azureCredential(const Destination& d) { return std::string(base::TrimSpace(setting(d, "__credential"))); }

std::string serviceURL(const Destination& d) {
  std::string endpoint = setting(d, "endpoint");
  if (!endpoint.empty()) {
    if (endpoint.back() != '/') endpoint += '/';
    return endpoint;
  }
  return "https://" + setting(d, "account") + "." + std::string(kBlobHostSuffix) + "/";
}

base::Error checkAzureCredential(const Destination& d) {
  std::string cred = azureCredential(d);
  if (auto u = base::URL::Parse(cred); u && !u->Scheme.empty() && !u->Host.empty())
    return base::New(fmt::format(
        "credential is a full URL -- paste only the token itself, the portal's {} box starting at \"sv=\", not the {} "
        "beside it",
        base::Quote("Blob SAS token"), base::Quote("Blob SAS URL")));
  std::string mode = azureAuthMode(d);
  if (mode == "sas" || !looksLikeSASToken(cred)) return {};
  return base::New(fmt::format(
      "credential looks like a SAS token (it carries sv= and sig=) but auth mode is {} -- set auth mode to \"sas\", "
      "or supply the storage account key instead",
      base::Quote(mode.empty() ? "key" : mode)));
}

bool looksLikeSASToken(std::string_view s) {
  s = withoutQuestionMark(s);
  bool sv = false, sig = false;
  while (!s.empty()) {
    size_t amp = s.find('&');
    std::string_view piece = s.substr(0, amp);
    s = amp == std::string_view::npos ? std::string_view() : s.substr(amp + 1);
    if (piece.find(';') != std::string_view::npos) return false;  // Go refuses ';' separators
    if (piece.empty()) continue;
    size_t eq = piece.find('=');
    auto key = base::QueryUnescape(piece.substr(0, eq));
    if (!key) return false;
    if (eq != std::string_view::npos && !base::QueryUnescape(piece.substr(eq + 1))) return false;
    sv = sv || *key == "sv";
    sig = sig || *key == "sig";
  }
  return sv && sig;
}

std::string escapeBlobKey(std::string_view key) {
  std::string out;
  size_t i = 0;
  for (;;) {
    size_t j = key.find('/', i);
    out += base::PercentEncode(key.substr(i, j == std::string_view::npos ? std::string_view::npos : j - i),
                               keepInSegment);
    if (j == std::string_view::npos) break;
    out += '/';
    i = j + 1;
  }
  return out;
}

azureWriter::azureWriter(AzureOptions opts) : opts_(std::move(opts)) {}

base::Result<std::string> azureWriter::Upload(const base::Context& ctx, Destination dest, std::string_view name,
                                              std::string_view data) {
  auto c = newClient(dest, opts_);
  if (!c) return base::Errorf("azure client: {}", c.error());
  std::string key = objectKey(dest, name);
  if (auto err = putBlob(ctx, *c, dest, key, data)) return base::Errorf("azure upload: {}", err);
  return serviceURL(dest) + setting(dest, "container") + "/" + escapeBlobKey(key);
}

base::Error azureWriter::Probe(const base::Context& ctx, Destination dest) {
  auto c = newClient(dest, opts_);
  if (!c) return c.error();
  auto page = listBlobs(ctx, *c, dest, "", "", 1);
  if (page) return {};
  std::string key = objectKey(dest, kWriteTestName);
  if (putBlob(ctx, *c, dest, key, "")) return page.error();
  // The test blob goes again whatever the deletion's outcome.
  (void)c->send(ctx, httpclient::Request{.method = "DELETE", .url = c->url(blobPath(dest, key))});
  return {};
}

base::Result<std::vector<FileInfo>> azureWriter::List(const base::Context& ctx, Destination dest,
                                                      std::string_view sub) {
  auto c = newClient(dest, opts_);
  if (!c) return base::Errorf("azure client: {}", c.error());
  std::string prefix = objectKey(dest, sub);
  if (!prefix.empty()) prefix += "/";
  if (auto err = checkObjectName("listing prefix", prefix)) return base::Errorf("azure list blobs: {}", err);
  std::vector<FileInfo> out;
  std::string marker;
  do {
    auto page = listBlobs(ctx, *c, dest, prefix, marker, 0);
    if (!page) return base::Errorf("azure list blobs: {}", page.error());
    for (auto& f : page->blobs) {
      if (f.Path.rfind(prefix, 0) == 0) f.Path.erase(0, prefix.size());
      if (f.Path.empty()) continue;
      out.push_back(std::move(f));
    }
    marker = std::move(page->next);
  } while (!marker.empty());
  return out;
}

base::Result<Downloaded> azureWriter::Download(const base::Context& ctx, Destination dest, std::string_view name) {
  std::string key = objectKey(dest, name);
  if (auto err = checkContainer(dest)) return err;
  if (auto err = checkObjectName("blob name", key)) return err;
  std::string blobURL = serviceURL(dest) + setting(dest, "container") + "/" + escapeBlobKey(key);
  if (azureAuthMode(dest) == "sas") {
    if (auto err = checkAzureCredential(dest)) return base::Errorf("azure credential: {}", err);
    return Downloaded{.url = blobURL + "?" + std::string(withoutQuestionMark(azureCredential(dest)))};
  }
  auto cred = sharedKeyCred(dest);
  if (!cred) return base::Errorf("azure credential: {}", cred.error());
  auto now = std::chrono::system_clock::now();
  auto sas = cloud::SignBlobSAS(*cred, {.container = setting(dest, "container"),
                                        .blob = key,
                                        .permissions = "r",
                                        .start = now - kSASWindow,
                                        .expiry = now + kSASWindow,
                                        .protocol = "https"});
  if (!sas) return base::Errorf("azure sign sas: {}", sas.error());
  return Downloaded{.url = blobURL + "?" + *sas};
}

}  // namespace wendrel::fetch
