/*
 * Checks the signer against signatures made by Azure's own Python storage library. Each comparison
 * test signs its cases here, collects the same inputs as a JSON array, hands that to azure_ref.py
 * in one run and compares the answers by index, so both lists must be filled in the same order.
 * Times are fixed, which makes the signatures repeatable. The remaining tests need no reference
 * and cover input that must be refused.
 */
#include "cloud/azuresign.h"

#include <gtest/gtest.h>

#include "cloud/crypto.h"
#include "cloud/reference_testing.h"
#include "tests/support/missingpeer.h"

namespace wendrel::cloud {
namespace {

using namespace std::chrono;

// Azurite's well-known development account key.
const char* kKey = "Eby8vdM02xNOcqFlqUwJPLlmEtlCDXJ1OUzFT50uSRZ6IFsuFq2UVErCz4I6tq/K1SZFPTOtr/KBHBeksoGMGw==";

// Turns Unix seconds into a time point; at(0) would equal the default value that the signer reads
// as "no time given".
system_clock::time_point at(int64_t unix) { return system_clock::time_point(seconds(unix)); }

TEST(AzureSharedKey, KeyMustBeBase64AndIsNeverQuoted) {
  // The '*' is outside the base64 alphabet, so decoding fails, and the readable tail is what the
  // error text is searched for.
  auto bad = NewAzureSharedKey("acct", "not*base64SECRET");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message().find("SECRET"), std::string::npos);
  EXPECT_EQ(bad.error().message().rfind("decode account key: ", 0), 0u);
  ASSERT_TRUE(NewAzureSharedKey("acct", kKey));
}

TEST(AzureSharedKey, MatchesAzureStorageLibrary) {
  if (!testing::HasPythonModule("azure.storage.blob"))
    WENDREL_PEER_MISSING(kByInstall)
        << "python3-azure-storage is missing: no reference signatures (scripts/install.sh installs it)";
  auto cred = NewAzureSharedKey("devstoreaccount1", kKey);
  ASSERT_TRUE(cred);
  // The cases cover escaped paths, decoded query values, a mixed-case x-ms-meta name that has to
  // be lower-cased, an empty body and conditional headers.
  struct {
    const char* name;
    const char* method;
    const char* url;
    httpclient::Headers headers;
    const char* body;
  } cases[] = {
      // Path-style (Azurite): the account name appears twice in the resource.
      {"put blob path style", "PUT", "http://127.0.0.1:10000/devstoreaccount1/c1/out/a%20b/c%2Bd.csv",
       {{"x-ms-blob-type", "BlockBlob"}, {"Content-Type", "text/csv"}}, "a,b\n"},
      {"list with escaped parameters", "GET",
       "https://devstoreaccount1.blob.core.windows.net/c1?restype=container&comp=list&prefix=out%2Fx%20y%2F&maxresults=1&marker=2%212%21a%2Bb",
       {}, ""},
      {"empty put with custom header", "PUT", "https://devstoreaccount1.blob.core.windows.net/c1/.plv-write-test",
       {{"x-ms-blob-type", "BlockBlob"}, {"x-ms-meta-Note", "two words"}, {"Content-Type", "application/octet-stream"}}, ""},
      {"conditional get with range", "GET", "https://devstoreaccount1.blob.core.windows.net/c1/k",
       {{"If-None-Match", "\"etag\""}, {"If-Modified-Since", "Thu, 17 Dec 2026 00:00:00 GMT"}}, ""},
  };
  nlohmann::json in = nlohmann::json::array();
  std::vector<std::string> mine;
  for (auto& c : cases) {
    httpclient::Request req;
    req.method = c.method;
    req.url = c.url;
    req.headers = c.headers;
    req.body = c.body;
    // SignSharedKey returns an error that is false when empty, so ASSERT_FALSE means signing
    // succeeded. The fixed time is the one spelled out in the next check.
    ASSERT_FALSE(SignSharedKey(req, *cred, at(1797564600)));
    EXPECT_EQ(httpclient::GetHeader(req.headers, "x-ms-date"), "Fri, 18 Dec 2026 03:30:00 GMT");
    mine.push_back(httpclient::GetHeader(req.headers, "Authorization"));
    nlohmann::json h = nlohmann::json::object();
    // The reference gets the headers as they stand after signing, with the x-ms-date and
    // x-ms-version added there, so both sides sign the same values. Authorization is held back
    // because it is the result under test.
    for (auto& [k, v] : req.headers)
      if (k != "Authorization") h[k] = v;
    // The signer takes the length from the body, while the reference is given it as a header. It
    // is left out for an empty body, where the signer's length line is empty too.
    if (*c.body) h["Content-Length"] = std::to_string(strlen(c.body));
    in.push_back({{"mode", "sharedkey"}, {"account", "devstoreaccount1"}, {"key", kKey}, {"method", c.method},
                  {"url", c.url}, {"headers", h}, {"body", c.body}});
  }
  auto ref = testing::RunReference("azure_ref.py", in);
  // A fatal check, because the loop below indexes both lists with the same i.
  ASSERT_EQ(ref.size(), mine.size());
  for (size_t i = 0; i < mine.size(); i++) EXPECT_EQ(mine[i], ref[i]["authorization"].get<std::string>()) << cases[i].name;
}

// Query parameters with their values decoded.
std::map<std::string, std::string> params(const std::string& q) {
  // Splits on '&' and then on the first '='. A later '=' stays in the value, and a '+' is kept as
  // it is, not read as a space.
  std::map<std::string, std::string> out;
  size_t i = 0;
  while (i < q.size()) {
    auto j = q.find('&', i);
    // The last pair has no '&' after it; it ends at the string's end, and i then passes q.size()
    // and stops the loop.
    if (j == std::string::npos) j = q.size();
    auto kv = q.substr(i, j - i);
    auto eq = kv.find('=');
    std::string v = kv.substr(eq + 1), d;
    for (size_t k = 0; k < v.size(); k++) {
      if (v[k] == '%') {
        // Takes the two hex digits after '%' as one byte: "%2B" becomes '+', and k skips the
        // digits.
        d += static_cast<char>(std::stoi(v.substr(k + 1, 2), nullptr, 16));
        k += 2;
      } else {
        d += v[k];
      }
    }
    out[kv.substr(0, eq)] = d;
    i = j + 1;
  }
  return out;
}

TEST(BlobSAS, MatchesAzureStorageLibrary) {
  if (!testing::HasPythonModule("azure.storage.blob"))
    WENDREL_PEER_MISSING(kByInstall)
        << "python3-azure-storage is missing: no reference signatures (scripts/install.sh installs it)";
  auto cred = NewAzureSharedKey("acct", kKey);
  ASSERT_TRUE(cred);
  // The first blob name holds a space, '/', '+' and '?', which must be signed unescaped. The
  // second case leaves out both the start time and the protocol, so their lines are signed empty.
  struct {
    const char* blob;
    const char* permissions;
    const char* start;
    const char* protocol;
  } cases[] = {
      {"out/a b/c+d?.csv", "r", "2026-12-18T03:25:00Z", "https"},
      {"plain.txt", "rw", "", ""},
  };
  nlohmann::json in = nlohmann::json::array();
  std::vector<std::string> mine;
  for (auto& c : cases) {
    // The expiry is 03:35:00Z on the day used throughout, the same moment that the reference gets
    // as text below; the two must be changed together.
    BlobSASOptions o{.container = "c1", .blob = c.blob, .permissions = c.permissions,
                     .expiry = at(1797564900), .protocol = c.protocol};
    // This is 03:25:00Z, ten minutes before the expiry, and matches the start text in the case
    // table.
    if (*c.start) o.start = at(1797564300);
    auto sas = SignBlobSAS(*cred, o);
    ASSERT_TRUE(sas) << sas.error().message();
    mine.push_back(*sas);
    in.push_back({{"mode", "sas"}, {"account", "acct"}, {"key", kKey}, {"container", "c1"}, {"blob", c.blob},
                  {"permissions", c.permissions}, {"start", c.start}, {"expiry", "2026-12-18T03:35:00Z"},
                  {"protocol", c.protocol}});
  }
  auto ref = testing::RunReference("azure_ref.py", in);
  ASSERT_EQ(ref.size(), mine.size());
  for (size_t i = 0; i < mine.size(); i++) {
    SCOPED_TRACE(ref[i]["sas"].get<std::string>());
    // The tokens are compared as decoded maps, so parameter order and escaping style don't matter.
    // Version and signature are checked first to make a mismatch easier to read; the last check
    // also catches extra or absent parameters.
    auto theirs = params(ref[i]["sas"]);
    auto ours = params(mine[i]);
    EXPECT_EQ(ours["sv"], theirs["sv"]);
    EXPECT_EQ(ours["sig"], theirs["sig"]);
    EXPECT_EQ(ours, theirs);
  }
}

TEST(BlobSAS, RequiresBlobAndExpiry) {
  auto cred = NewAzureSharedKey("acct", kKey);
  ASSERT_TRUE(cred);
  // The expiry is one second past the epoch, so it counts as given and the empty blob name alone
  // causes the refusal.
  EXPECT_FALSE(SignBlobSAS(*cred, {.container = "c", .blob = "", .permissions = "r", .expiry = at(1)}));
  // Here the names are complete and the expiry is left at its default, which is refused.
  EXPECT_FALSE(SignBlobSAS(*cred, {.container = "c", .blob = "b", .permissions = "r"}));
}

}  // namespace
}  // namespace wendrel::cloud
