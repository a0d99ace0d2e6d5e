// Test helper: a loopback Azure Blob service for one storage account,
// path-style ("<URL>/<account>/<container>/<blob>"), that checks every
// request's Shared Key signature and every SAS token against the ones
// Debian's python3-azure-storage computes, pages listings two blobs at a
// time and serves downloads through a valid SAS. Used by tests only.
#pragma once

#include <gtest/gtest.h>
#include <time.h>

#include <chrono>
#include <ctime>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/url.h"
#include "cloud/fake_testing.h"
#include "cloud/reference_testing.h"

namespace wendrel::fetch::testing {

// A request passes two stages in serve: its SAS or Shared Key signature is checked first, and only
// then is the container looked up and the blob stored, deleted, listed or read. Tests reach the
// same state directly through the public methods, so mu_ guards the containers, the issued tokens
// and the failures. The Python reference runs happen outside that lock.
class FakeAzureBlob {
 public:
  // The handler captures this, so the object has to stay at one address while the endpoint runs;
  // the mutex member already rules out copying and moving.
  FakeAzureBlob(std::string account, std::string key)
      : account_(std::move(account)), key_(std::move(key)),
        srv_([this](const cloud::testing::SeenRequest& r) { return serve(r); }) {}

  // The "endpoint" setting of a destination on this account.
  std::string Endpoint() const { return srv_.URL() + "/" + account_; }
  std::vector<cloud::testing::SeenRequest> Seen() { return srv_.Seen(); }

  // Indexing the map is enough to create an empty container; one that exists keeps its blobs.
  void CreateContainer(const std::string& c) {
    std::lock_guard<std::mutex> l(mu_);
    containers_[c];
  }
  // Gives a copy taken under the lock, so the caller can read it while requests go on. An unknown
  // container comes into being here, empty.
  std::map<std::string, std::string> Blobs(const std::string& c) {
    std::lock_guard<std::mutex> l(mu_);
    return containers_[c];
  }
  // A container SAS token with `perms` from python3-azure-storage; the fake
  // accepts it for the operations its permissions allow.
  std::string ContainerSAS(const std::string& container, const std::string& perms) {
    auto out = cloud::testing::RunReference(
        "azure_container_sas.py",
        nlohmann::json::array({{{"account", account_}, {"key", key_}, {"container", container}, {"permissions", perms}}}));
    // A null reference result gives an empty token and records nothing, so serve would not know
    // it.
    if (out.is_null()) return "";
    std::string token = out[0]["sas"].get<std::string>();
    std::lock_guard<std::mutex> l(mu_);
    // The key is the decoded signature. serve looks it up by the decoded "sig" of the request, so
    // differences in percent-encoding between the two do not matter.
    containerSAS_[param(token, "sig")] = {token, container, perms};
    return token;
  }
  // What the fake refused for a bad signature, forgotten.
  std::vector<std::string> TakeFailures() {
    // The list is swapped for an empty one, so each refusal is handed out once. A test that
    // provokes a refusal takes it here, and what is left counts as unexpected.
    std::lock_guard<std::mutex> l(mu_);
    return std::exchange(failures_, {});
  }

 private:
  using Answer = cloud::testing::Answer;

  // Gives the decoded value of the first pair with this name. From "sv=1&sig=a%3D" the name "sig"
  // skips "sv=1", continues at index 5 and gives "a=". A missing name, an empty value and a broken
  // escape all give "", so callers cannot tell them apart.
  static std::string param(const std::string& query, const std::string& name) {
    size_t i = 0;
    while (i <= query.size()) {
      size_t j = query.find('&', i);
      if (j == std::string::npos) j = query.size();
      std::string kv = query.substr(i, j - i);
      size_t eq = kv.find('=');
      if (kv.substr(0, eq) == name) {
        auto v = base::QueryUnescape(eq == std::string::npos ? "" : kv.substr(eq + 1));
        return v ? *v : "";
      }
      i = j + 1;
    }
    return "";
  }

  // Takes mu_ itself, so a caller must not hold it: the mutex is not recursive and the call would
  // deadlock.
  Answer refuse(const std::string& code, const std::string& why) {
    std::lock_guard<std::mutex> l(mu_);
    failures_.push_back(why);
    return {403, "<?xml version=\"1.0\"?><Error><Code>" + code + "</Code></Error>", "application/xml",
            {{"x-ms-error-code", code}}};
  }

  // python3-azure-storage's Shared Key header for the request as received.
  bool sharedKeyValid(const cloud::testing::SeenRequest& r) {
    // The reference gets the received headers apart from the authorization, which is the value
    // under test, and connection-level entries that take no part in the signature.
    nlohmann::json h = nlohmann::json::object();
    for (auto& [k, v] : r.headers)
      if (k != "authorization" && k != "host" && k != "user-agent" && k != "accept" && k != "accept-encoding" &&
          k != "connection" && k != "remote_addr" && k != "remote_port" && k != "local_addr" && k != "local_port" &&
          k != "expect")
        h[k] = v;
    nlohmann::json c = {{"mode", "sharedkey"}, {"account", account_}, {"key", key_},       {"method", r.method},
                        {"url", srv_.URL() + r.target}, {"headers", h}, {"body", r.body}};
    auto out = cloud::testing::RunReference("azure_ref.py", nlohmann::json::array({c}));
    // The whole header is compared, not just the signature in it. A null reference result counts
    // as an invalid signature.
    return !out.is_null() && out[0]["authorization"] == r.Header("authorization");
  }

  // A blob SAS (sr=b): python3-azure-storage's signature for the same
  // fields, and a window that holds now. The fake speaks plain HTTP, so the
  // "https" protocol field is signed but not enforced.
  bool blobSASValid(const cloud::testing::SeenRequest& r, const std::string& query, const std::string& container,
                    const std::string& blob) {
    // Permissions, times and protocol come from the query, container and blob from the path.
    // Changing any of them in a signed URL changes the recomputed signature, so the old "sig" no
    // longer matches.
    nlohmann::json c = {{"mode", "sas"},       {"account", account_},  {"key", key_},
                        {"container", container}, {"blob", blob},     {"permissions", param(query, "sp")},
                        {"start", param(query, "st")}, {"expiry", param(query, "se")},
                        {"protocol", param(query, "spr")}};
    auto out = cloud::testing::RunReference("azure_ref.py", nlohmann::json::array({c}));
    if (out.is_null() || param(out[0]["sas"].get<std::string>(), "sig") != param(query, "sig")) return false;
    // timegm reads the fields as UTC, whatever the local zone. Text that does not parse becomes 0:
    // as an expiry that has long passed, as a start it has long begun.
    auto unix = [](const std::string& t) {
      std::tm tm{};
      if (!strptime(t.c_str(), "%Y-%m-%dT%H:%M:%SZ", &tm)) return time_t(0);
      return timegm(&tm);
    };
    time_t now = std::time(nullptr);
    // The start second belongs to the window, the expiry second does not.
    return unix(param(query, "st")) <= now && now < unix(param(query, "se"));
  }

  Answer serve(const cloud::testing::SeenRequest& r) {
    std::string query = r.target.find('?') == std::string::npos ? "" : r.target.substr(r.target.find('?') + 1);
    std::string prefix = "/" + account_ + "/";
    if (r.path.rfind(prefix, 0) != 0) return {400, "", "application/xml"};
    // "/fakeacct/logs/in/f.txt" leaves "logs/in/f.txt": container "logs", blob "in/f.txt". Without
    // a second slash the whole rest is the container and the blob is empty.
    std::string rest = r.path.substr(prefix.size());
    size_t slash = rest.find('/');
    std::string container = rest.substr(0, slash);
    std::string blob = slash == std::string::npos ? "" : rest.substr(slash + 1);
    const bool listing = blob.empty() && param(query, "comp") == "list";
    // The one permission letter the operation needs, looked up in a token's permissions. A PUT
    // needs 'w', so a token with 'c' alone would not do.
    char need = r.method == "PUT" ? 'w' : r.method == "DELETE" ? 'd' : listing ? 'l' : 'r';

    if (std::string sig = param(query, "sig"); !sig.empty()) {
      if (param(query, "sr") == "b") {
        if (!blobSASValid(r, query, container, blob)) return refuse("AuthenticationFailed", "blob SAS " + r.target);
        if (param(query, "sp").find(need) == std::string::npos)
          return refuse("AuthorizationPermissionMismatch", "blob SAS permission " + r.method);
      } else {
        // A container SAS: every field as python3-azure-storage issued it.
        std::optional<std::pair<std::string, std::string>> grant;
        {
          // The grant is copied out and the lock released before the refusal below, because refuse
          // locks again.
          std::lock_guard<std::mutex> l(mu_);
          if (auto it = containerSAS_.find(sig); it != containerSAS_.end()) {
            bool same = true;
            // A known signature is not enough: the fields sent with it must equal the issued ones,
            // so a token edited around its old signature is refused. A field absent from both
            // counts as equal.
            for (const char* f : {"sv", "se", "st", "sp", "sr", "spr", "skoid"})
              same = same && param(it->second.token, f) == param(query, f);
            if (same) grant = std::make_pair(it->second.container, it->second.perms);
          }
        }
        if (!grant) return refuse("AuthenticationFailed", "container SAS " + r.target);
        // A genuine token used beyond its container or permissions is a plain 403 and no recorded
        // failure, since tests of Probe and List provoke it on purpose.
        if (grant->first != container || grant->second.find(need) == std::string::npos)
          return {403, "", "application/xml", {{"x-ms-error-code", "AuthorizationPermissionMismatch"}}};
      }
    } else if (!sharedKeyValid(r)) {
      return refuse("AuthenticationFailed", "Shared Key " + r.method + " " + r.target);
    }

    // Held to the end of the request; nothing below may call refuse.
    std::lock_guard<std::mutex> l(mu_);
    auto c = containers_.find(container);
    if (c == containers_.end()) return {404, "", "application/xml", {{"x-ms-error-code", "ContainerNotFound"}}};
    if (r.method == "PUT") {
      if (r.Header("x-ms-blob-type") != "BlockBlob") return {400, "", "application/xml", {{"x-ms-error-code", "InvalidHeaderValue"}}};
      c->second[blob] = r.body;
      return {201, ""};
    }
    if (r.method == "DELETE") {
      if (c->second.erase(blob) == 0) return {404, "", "application/xml", {{"x-ms-error-code", "BlobNotFound"}}};
      return {202, ""};
    }
    if (listing) return list(c->second, param(query, "prefix"), param(query, "marker"), param(query, "maxresults"));
    auto b = c->second.find(blob);
    if (b == c->second.end()) return {404, "", "application/xml", {{"x-ms-error-code", "BlobNotFound"}}};
    return {200, b->second, "application/octet-stream"};
  }

  // Escapes what would break element text: the name "z&<.csv" is sent as "z&amp;&lt;.csv", which
  // the writer has to turn back.
  static std::string xmlText(const std::string& s) {
    std::string out;
    for (char ch : s) {
      if (ch == '&') out += "&amp;";
      else if (ch == '<') out += "&lt;";
      else if (ch == '>') out += "&gt;";
      else out += ch;
    }
    return out;
  }

  // Two blobs a page unless maxresults asks for fewer; NextMarker names the
  // first blob of the next page.
  static Answer list(const std::map<std::string, std::string>& blobs, const std::string& prefix,
                     const std::string& marker, const std::string& maxresults) {
    // The page never exceeds two: "1" gives 1, "5" gives 2.
    size_t max = maxresults.empty() ? 2 : std::min<size_t>(2, std::stoul(maxresults));
    std::string xml = "<?xml version=\"1.0\" encoding=\"utf-8\"?><EnumerationResults><Blobs>";
    size_t n = 0;
    std::string next;
    for (auto& [name, data] : blobs) {
      // The map's name order makes paging work: with blobs a to e, page one holds a and b and
      // names c, page two starts at c itself, and page three holds e with an empty marker that
      // ends the listing.
      if (name.rfind(prefix, 0) != 0 || name < marker) continue;
      if (n == max) {
        next = name;
        break;
      }
      xml += "<Blob><Name>" + xmlText(name) + "</Name><Properties><Last-Modified>Tue, 01 Dec 2026 10:00:00 GMT"
             "</Last-Modified><Content-Length>" + std::to_string(data.size()) + "</Content-Length></Properties></Blob>";
      ++n;
    }
    xml += "</Blobs><NextMarker>" + xmlText(next) + "</NextMarker></EnumerationResults>";
    return {200, xml, "application/xml"};
  }

  // Set once at construction, so the handler reads them without the lock.
  std::string account_, key_;
  std::mutex mu_;
  std::map<std::string, std::map<std::string, std::string>> containers_;
  struct issued {
    std::string token, container, perms;
  };
  std::map<std::string, issued> containerSAS_;  // by signature
  std::vector<std::string> failures_;
  cloud::testing::FakeEndpoint srv_;  // last: stopped before the members its handler reads
};

}  // namespace wendrel::fetch::testing
