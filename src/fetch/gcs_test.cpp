/*
 * Drives gcsWriter and hostGoogleToken over real loopback HTTP and checks results, error texts and
 * the requests that were sent. Material supplies one RSA key and one TLS certificate for the whole
 * process: the fake servers of the writer tests present the certificate, the transports trust it
 * through extra_ca_pem, and the key goes into the destination's credential. The fakes record what
 * they see, so a test can also show that nothing was sent. Signatures are checked by a Python
 * reference, independent of the C++ code that made them.
 */
#include "fetch/gcs.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

#include "base/strings.h"
#include "base/url.h"
#include "cloud/fake_testing.h"
#include "cloud/reference_testing.h"
#include "fetch/writer_testing.h"
#include "netguard/netguard.h"
#include "tests/support/guardstate.h"
#include "tests/support/missingpeer.h"
#include "tests/support/tempdir.h"

namespace wendrel::fetch {
namespace {

using cloud::testing::Answer;
using cloud::testing::FakeEndpoint;
using cloud::testing::SeenRequest;

std::string readAll(const std::string& path) {
  std::stringstream ss;
  ss << std::ifstream(path).rdbuf();
  return ss.str();
}

// Quotes and escapes the value; a PEM key holds line breaks, which may not stand raw inside a JSON
// string.
std::string jsonString(const std::string& s) { return nlohmann::json(s).dump(); }

// A throw-away RSA key, a TLS certificate for 127.0.0.1, made once.
struct Material {
  std::string keyPEM, publicPEM, certPEM, certKeyPEM;
  static const Material& Get() {
    // The static local runs this once, however many tests ask. The commands are chained with &&,
    // so one failing step leaves all four strings empty, and an empty keyPEM is what the tests
    // look at to detect missing openssl.
    static const Material m = [] {
      Material r;
      testsupport::TempDir dir("gcskeys");
      const std::string& d = dir.path();
      std::string cmd = "cd " + d +
                        " && openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out sa.pem 2>/dev/null"
                        " && openssl pkey -in sa.pem -pubout -out sa.pub 2>/dev/null"
                        " && openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1 -addext "
                        "subjectAltName=IP:127.0.0.1 -keyout tls.key -out tls.pem >/dev/null 2>&1";
      if (::system(cmd.c_str()) == 0) {
        r.keyPEM = readAll(d + "/sa.pem");
        r.publicPEM = readAll(d + "/sa.pub");
        r.certPEM = readAll(d + "/tls.pem");
        r.certKeyPEM = readAll(d + "/tls.key");
      }
      return r;
    }();
    return m;
  }
};

// A loopback Cloud Storage JSON API with its token endpoint, over HTTPS:
// bucket "bkt" only, listings two objects a page.
class FakeGCS {
 public:
  FakeGCS()
      : srv_([this](const SeenRequest& r) { return serve(r); }, Material::Get().certPEM, Material::Get().certKeyPEM) {}
  std::string URL() const { return srv_.URL(); }
  std::vector<SeenRequest> Seen() { return srv_.Seen(); }
  void Put(const std::string& name, const std::string& v) {
    std::lock_guard<std::mutex> l(mu_);
    objects_[name] = v;
  }
  // Returns a copy made under the lock, so list can walk it while Put runs on another thread. The
  // mutex is not recursive: callers must not hold it already.
  std::map<std::string, std::string> Objects() {
    std::lock_guard<std::mutex> l(mu_);
    return objects_;
  }
  // The token_uri points back at this server, so the writer's token exchange lands in serve as
  // "/token". Another type value gives a credential that is well formed but must be rejected.
  std::string keyJSON(const std::string& type = "service_account") const {
    return "{\"type\":" + jsonString(type) + ",\"project_id\":\"p\",\"private_key_id\":\"kid1\",\"private_key\":" +
           jsonString(Material::Get().keyPEM) +
           ",\"client_email\":\"writer@p.iam.gserviceaccount.com\",\"token_uri\":" + jsonString(URL() + "/token") +
           "}";
  }

 private:
  static Answer notFound() {
    return {404, R"({"error":{"code":404,"message":"The specified bucket does not exist.","errors":[{"reason":"notFound"}]}})"};
  }
  Answer serve(const SeenRequest& r) {
    if (r.path == "/token") return {200, R"({"access_token":"ya29.fake","expires_in":3600,"token_type":"Bearer"})"};
    // Past "/token", a request without the token handed out there gets 401, so any other answer
    // shows that the exchange took place and its token was used.
    if (r.Header("authorization") != "Bearer ya29.fake") return {401, R"({"error":{"code":401,"message":"no"}})"};
    if (r.method == "POST" && r.path == "/upload/storage/v1/b/bkt/o" && r.Param("uploadType") == "media") {
      Put(r.Param("name"), r.body);
      return {200, "{\"name\":" + jsonString(r.Param("name")) + "}"};
    }
    if (r.method == "GET" && r.path == "/storage/v1/b/bkt") return {200, R"({"name":"bkt"})"};
    if (r.method == "GET" && r.path == "/storage/v1/b/bkt/o") return list(r.Param("prefix"), r.Param("pageToken"));
    // Paths for a bucket other than "bkt" match none of the routes above and end here, which is
    // how the tests get their 404.
    return notFound();
  }
  Answer list(const std::string& prefix, const std::string& token) {
    nlohmann::json items = nlohmann::json::array();
    std::string last;
    bool more = false;
    for (auto& [k, v] : Objects()) {
      // The page token is the last name already given. The map is sorted, so skipping names up to
      // and including it resumes exactly behind the previous page; an empty token skips nothing.
      if (k.rfind(prefix, 0) != 0 || k <= token) continue;
      // A third match is needed before more is set, so exactly two matches make one page without
      // nextPageToken, and three make two pages.
      if (items.size() == 2) {
        more = true;
        break;
      }
      items.push_back({{"name", k}, {"size", std::to_string(v.size())}, {"updated", "2026-12-01T10:00:00.123Z"}});
      last = k;
    }
    nlohmann::json page = {{"kind", "storage#objects"}, {"items", items}};
    if (more) page["nextPageToken"] = last;
    return {200, page.dump()};
  }
  std::mutex mu_;
  std::map<std::string, std::string> objects_;
  FakeEndpoint srv_;  // last: stopped before the members its handler reads
};

class GCSFake : public ::testing::Test {
 protected:
  void SetUp() override {
    if (Material::Get().keyPEM.empty()) WENDREL_PEER_MISSING(kByInstall) << "openssl could not make the test keys";
    httpclient::TransportOptions o;
    o.extra_ca_pem = Material::Get().certPEM;
    transport = std::make_shared<httpclient::Transport>(o);
    // One attempt per request keeps the recorded requests exact and lets failures surface without
    // a retry delay.
    w = std::make_unique<gcsWriter>(GCSOptions{.transport = transport, .retry = {.max_attempts = 1}});
  }
  Destination dest(const std::string& prefix, const std::string& bucket = "bkt") {
    // The endpoint is given in its long form, so these tests also pass through endpointRoot. Were
    // "/storage/v1/" not cut off, an upload would go to "/storage/v1/upload/..." and meet the
    // fake's 404.
    Destination d{.Type = "gcs", .Config = {{"bucket", bucket}, {"endpoint", fake.URL() + "/storage/v1/"},
                                            {"__credential", fake.keyJSON()}}};
    if (!prefix.empty()) d.Config["prefix"] = prefix;
    return d;
  }
  FakeGCS fake;
  std::shared_ptr<httpclient::Transport> transport;
  std::unique_ptr<gcsWriter> w;
  base::Context ctx = base::Context::Background();
};

TEST_F(GCSFake, UploadWithAVerifiedAssertion) {
  auto loc = w->Upload(ctx, dest("out"), "a/b c.csv", "x,y\n");
  ASSERT_TRUE(loc) << loc.error().message();
  EXPECT_EQ(*loc, "gs://bkt/out/a/b c.csv");
  EXPECT_EQ(fake.Objects()["out/a/b c.csv"], "x,y\n");
  auto seen = fake.Seen();
  // One token exchange, then one upload: the object is sent in a single request.
  ASSERT_EQ(seen.size(), 2u);
  ASSERT_EQ(seen[0].path, "/token");
  EXPECT_EQ(seen[0].Param("grant_type"), "urn:ietf:params:oauth:grant-type:jwt-bearer");
  if (!cloud::testing::HasPythonModule("google.auth"))
    WENDREL_PEER_MISSING(kByInstall) << "python3-google-auth is missing";
  // The reference verifies the assertion against the public key and the audience, which must equal
  // the key's token_uri.
  auto out = cloud::testing::RunReference(
      "google_ref.py", nlohmann::json::array({{{"mode", "jwt"}, {"token", seen[0].Param("assertion")},
                                               {"public_pem", Material::Get().publicPEM},
                                               {"audience", fake.URL() + "/token"}}}));
  ASSERT_FALSE(out.is_null());
  ASSERT_TRUE(out[0]["ok"].get<bool>()) << out[0].dump();
  EXPECT_EQ(out[0]["claims"]["iss"], "writer@p.iam.gserviceaccount.com");
  EXPECT_EQ(out[0]["claims"]["scope"],
            "https://www.googleapis.com/auth/devstorage.full_control https://www.googleapis.com/auth/cloud-platform");
}

TEST_F(GCSFake, ListPagesBelowThePrefixAtAnyDepth) {
  // With prefix "out/reports/" page one holds the placeholder "out/reports/" and a.csv, page two
  // deep/b.csv and z.csv. The placeholder is dropped, leaving three files from two pages.
  // "out/reportsx.csv" shares the letters but not the slash, so it must not appear.
  for (const char* k : {"out/reports/", "out/reports/a.csv", "out/reports/deep/b.csv", "out/reports/z.csv",
                        "out/reportsx.csv", "other.csv"})
    fake.Put(k, "12345");
  auto files = w->List(ctx, dest("out"), "reports");
  ASSERT_TRUE(files) << files.error().message();
  std::vector<std::string> paths;
  for (auto& f : *files) paths.push_back(f.Path);
  EXPECT_EQ(paths, (std::vector<std::string>{"a.csv", "deep/b.csv", "z.csv"}));
  EXPECT_EQ((*files)[0].Size, 5);
  EXPECT_EQ(base::FormatRFC3339Nano((*files)[0].ModTime), "2026-12-01T10:00:00.123Z");
  int pages = 0;
  for (auto& r : fake.Seen())
    if (r.path == "/storage/v1/b/bkt/o") {
      EXPECT_EQ(r.Param("prefix"), "out/reports/");
      ++pages;
    }
  EXPECT_EQ(pages, 2);
}

TEST_F(GCSFake, ProbeAndErrors) {
  // A base::Error converts to true when it holds an error, so false means the probe succeeded.
  EXPECT_FALSE(w->Probe(ctx, dest("")));
  auto missing = w->Probe(ctx, dest("", "nope"));
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing.message(), "storage: bucket doesn't exist");
  auto up = w->Upload(ctx, dest("", "nope"), "x", "y");
  ASSERT_FALSE(up);
  EXPECT_EQ(up.error().message(), "gcs close: googleapi: Error 404: The specified bucket does not exist., notFound");
  auto listed = w->List(ctx, dest("", "nope"), "");
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error().message().rfind("gcs list objects: googleapi: Error 404", 0), 0u);

  // An unusable key fails the authenticating transport: "gcs transport: "
  // below the operation's "gcs client: " (Probe: unwrapped).
  struct Case {
    std::string credential;
    std::string want;  // after "gcs client: gcs transport: "
  };
  // Three ways to be unusable: a wrong type around a good key, a token_uri without https, and text
  // that is not JSON. Each must fail while the client is being built, before a storage request.
  const Case cases[] = {
      {fake.keyJSON("external_account"), "only service-account keys are supported"},
      {"{\"type\":\"service_account\",\"token_uri\":\"http://127.0.0.1:1/token\",\"client_email\":\"a@b\","
       "\"private_key\":" + jsonString(Material::Get().keyPEM) + "}",
       "the key's token_uri must use https"},
      {"not json", "the service-account key is not valid JSON"},
  };
  for (const auto& c : cases) {
    auto d = dest("");
    d.Config["__credential"] = c.credential;
    auto r = w->Upload(ctx, d, "x", "y");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "gcs client: gcs transport: " + c.want);
    // The key text is part of the credential, and no part of it may leak into a message that users
    // can read.
    EXPECT_EQ(r.error().message().find("PRIVATE KEY"), std::string::npos);
    auto l = w->List(ctx, d, "");
    ASSERT_FALSE(l);
    EXPECT_EQ(l.error().message(), "gcs client: gcs transport: " + c.want);
    auto p = w->Probe(ctx, d);
    ASSERT_TRUE(p);
    EXPECT_EQ(p.message(), "gcs transport: " + c.want);
  }
  auto d = dest("");
  d.Config["__credential"] = fake.keyJSON("external_account");
  // Download parses the key itself instead of going through newClient, hence its different error
  // prefix.
  auto dl = w->Download(ctx, d, "x");
  ASSERT_FALSE(dl);
  EXPECT_EQ(dl.error().message(), "gcs parse credentials: only service-account keys are supported");
}

TEST_F(GCSFake, SignedDownloadURLNamesThePublicHostAndVerifies) {
  auto before = std::chrono::system_clock::now();
  auto dl = w->Download(ctx, dest("out"), "a b/c.csv");
  ASSERT_TRUE(dl) << dl.error().message();
  EXPECT_EQ(dl->stream, nullptr);
  EXPECT_TRUE(fake.Seen().empty());  // signing opens no connection
  // The destination names the fake as its endpoint, yet the signed URL must name the public host.
  // Slashes in the key stay, while the space becomes "%20".
  const std::string prefix = "https://storage.googleapis.com/bkt/out/a%20b/c.csv?GoogleAccessId=";
  ASSERT_EQ(dl->url.rfind(prefix, 0), 0u) << dl->url;
  auto q = dl->url.find("&Expires=");
  auto s = dl->url.find("&Signature=");
  ASSERT_NE(q, std::string::npos);
  ASSERT_NE(s, std::string::npos);
  // "&Expires=" is 9 characters long, so the number starts at q + 9 and runs up to "&Signature=".
  std::string expires = dl->url.substr(q + 9, s - q - 9);
  long long exp = std::atoll(expires.c_str());
  long long now = std::chrono::duration_cast<std::chrono::seconds>(before.time_since_epoch()).count();
  // The validity is 300 seconds. If the test starts at second 1000, values from 1299 to 1302 pass,
  // which leaves room for rounding and a slow run.
  EXPECT_GE(exp, now + 299);
  EXPECT_LE(exp, now + 302);
  if (!cloud::testing::HasPythonModule("cryptography"))
    WENDREL_PEER_MISSING(kByInstall) << "python3-cryptography is missing";
  auto sig = base::QueryUnescape(dl->url.substr(s + 11));
  ASSERT_TRUE(sig);
  // The V2 text to sign is the verb, an empty MD5, an empty content type, the expiry and the
  // resource, one per line. The resource must be encoded exactly as in the URL.
  std::string toSign = "GET\n\n\n" + expires + "\n/bkt/out/a%20b/c.csv";
  auto check = [&](const std::string& data) {
    auto out = cloud::testing::RunReference(
        "google_ref.py", nlohmann::json::array({{{"mode", "rsa"}, {"public_pem", Material::Get().publicPEM},
                                                 {"signature_b64", sig.value()}, {"data", data}}}));
    return !out.is_null() && out[0]["ok"].get<bool>();
  };
  EXPECT_TRUE(check(toSign));
  // The counter-check shows that the reference does not accept just anything and that the
  // signature is bound to this object.
  EXPECT_FALSE(check("GET\n\n\n" + expires + "\n/bkt/out/a%20b/other.csv"));  // another object
}

TEST_F(GCSFake, NulNamesAndAnEmptyBucketAreRefusedBeforeAnyRequest) {
  // The explicit length of 15 (10 + 1 + 4) keeps the NUL and the ".csv" behind it; a plain C
  // string would end at "victim.txt".
  for (auto& op : testing::writerOps(*w, dest("out"), std::string("victim.txt\0.csv", 15))) {
    if (op.name == "Probe") continue;  // names no object
    base::Error err = op.run(ctx);
    ASSERT_TRUE(err) << op.name;
    EXPECT_NE(err.message().find("NUL"), std::string::npos) << op.name << ": " << err.message();
  }
  for (auto& op : testing::writerOps(*w, dest("", ""), "x")) {
    base::Error err = op.run(ctx);
    ASSERT_TRUE(err) << op.name;
    // A substring is searched for because the operations put different prefixes, such as "gcs
    // client: " or "gcs presign: ", before this text.
    EXPECT_NE(err.message().find("the destination names no bucket"), std::string::npos) << op.name << ": " << err.message();
  }
  // Not even "/token" was asked, so the refusals came before any token exchange.
  EXPECT_TRUE(fake.Seen().empty());
}

TEST(GCSWriter, ContextEndWhileWaitingToRetryIsTheCause) {
  if (Material::Get().keyPEM.empty()) GTEST_SKIP() << "openssl could not make the test keys";
  FakeEndpoint busy(
      [](const SeenRequest& r) {
        if (r.path == "/token") return Answer{200, R"({"access_token":"ya29.fake","expires_in":3600})"};
        // A 503 is retryable, so after the first attempt the writer waits under a backoff set to
        // 30 seconds. That gives the context time to end during the wait, and its end must then be
        // reported as the cause, not the 503.
        return Answer{503, R"({"error":{"code":503,"message":"busy"}})"};
      },
      Material::Get().certPEM, Material::Get().certKeyPEM);
  httpclient::TransportOptions o;
  o.extra_ca_pem = Material::Get().certPEM;
  gcsWriter w{GCSOptions{.transport = std::make_shared<httpclient::Transport>(o),
                         .retry = {.max_attempts = 4, .base = std::chrono::seconds(30), .max_backoff = std::chrono::seconds(30)}}};
  std::string key = "{\"type\":\"service_account\",\"private_key_id\":\"k\",\"private_key\":" +
                    jsonString(Material::Get().keyPEM) + ",\"client_email\":\"w@p.iam.gserviceaccount.com\","
                    "\"token_uri\":" + jsonString(busy.URL() + "/token") + "}";
  Destination d{.Type = "gcs", .Config = {{"bucket", "bkt"}, {"endpoint", busy.URL()}, {"__credential", key}}};
  for (auto& op : testing::writerOps(w, d, "x"))
    if (op.name != "Download") testing::expectCanceledCause(op.name, op.run);
  // A context that ended before the call: the token step says so.
  gcsWriter fresh{GCSOptions{.transport = std::make_shared<httpclient::Transport>(o), .retry = {.max_attempts = 1}}};
  for (auto& op : testing::writerOps(fresh, d, "x"))
    if (op.name != "Download") testing::expectEndedContextCause(op.name, op.run);
}

TEST(GCSHostCredentials, ManagedRunnerAndCustomEndpointRefuseTheHostIdentity) {
  testsupport::ScopedGuardState guard;
  netguard::SetPrivateNetworksAllowed(false);
  gcsWriter w{GCSOptions{.transport = std::make_shared<httpclient::Transport>(), .retry = {.max_attempts = 1}}};
  auto ctx = base::Context::Background();
  // Without "__credential" newClient turns to the host's identity, which is what this test needs
  // refused.
  Destination d{.Type = "gcs", .Config = {{"bucket", "bkt"}}};
  auto up = w.Upload(ctx, d, "x", "y");
  ASSERT_FALSE(up);
  EXPECT_EQ(up.error().message(),
            "gcs client: a managed runner cannot lend its own Google identity; give the destination a service-account "
            "key");
  // Download never tries the host's identity, so the missing key shows up as a parse failure
  // rather than as the managed-runner message.
  auto dl = w.Download(ctx, d, "x");
  ASSERT_FALSE(dl);
  EXPECT_EQ(dl.error().message(), "gcs parse credentials: the service-account key is not valid JSON");

  netguard::SetPrivateNetworksAllowed(true);
  // With private networks allowed the first check passes and the endpoint check is reached. It
  // refuses before any request, so nothing has to listen on port 1.
  d.Config["endpoint"] = "https://127.0.0.1:1/storage/v1/";
  auto probe = w.Probe(ctx, d);
  ASSERT_TRUE(probe);
  EXPECT_EQ(probe.message(), "the host's own credentials are never sent to a custom endpoint");
}

TEST(GCSHostCredentials, SelfHostedRunnerUsesTheMetadataServer) {
  FakeEndpoint metadata([](const SeenRequest& r) {
    if (r.Header("metadata-flavor") != "Google") return Answer{403, "no"};
    return Answer{200, R"({"access_token":"ya29.host","expires_in":3599,"token_type":"Bearer"})"};
  });
  // The empty answers hide the real GOOGLE_APPLICATION_CREDENTIALS and HOME, so key files on the
  // test machine cannot be picked up and the search ends at the metadata server.
  auto tok = hostGoogleToken({.getenv = [](const char*) { return std::string(); },
                              .metadata_url = metadata.URL()},
                             {"https://www.googleapis.com/auth/devstorage.full_control"});
  ASSERT_TRUE(tok);
  auto t = (*tok)(base::Context::Background());
  ASSERT_TRUE(t) << t.error().message();
  EXPECT_EQ(*t, "ya29.host");
  auto seen = metadata.Seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].path, "/computeMetadata/v1/instance/service-accounts/default/token");
  EXPECT_EQ(seen[0].Param("scopes"), "https://www.googleapis.com/auth/devstorage.full_control");

  int port;
  {
    // Started and stopped just to obtain a port on which nothing listens any more, so the
    // connection below fails.
    FakeEndpoint gone([](const SeenRequest&) { return Answer{}; });
    port = gone.port();
  }
  auto none = hostGoogleToken({.getenv = [](const char*) { return std::string(); },
                               .metadata_url = "http://127.0.0.1:" + std::to_string(port)},
                              {"s"});
  // Building the function succeeds even though the server is gone; the error belongs to the call
  // that asks for a token.
  ASSERT_TRUE(none);
  auto err = (*none)(base::Context::Background());
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().message().rfind("google: could not find default credentials.", 0), 0u);
}

TEST(GCSHostCredentials, KeyFileNamedByTheEnvironment) {
  if (Material::Get().keyPEM.empty()) WENDREL_PEER_MISSING(kByInstall) << "openssl could not make the test keys";
  FakeGCS fake;
  testsupport::TempDir dir("gcskey");
  std::string path = dir.file("key.json");
  // The temporary stream is closed at the end of this statement, so the key is on disk before
  // hostGoogleToken reads it.
  std::ofstream(path) << fake.keyJSON();
  httpclient::TransportOptions o;
  o.extra_ca_pem = Material::Get().certPEM;
  // The metadata address leads nowhere, so a token can come from the named file only. The
  // transport must trust the test certificate because the file's token_uri is the fake's HTTPS
  // address.
  auto tok = hostGoogleToken({.getenv = [path](const char* n) { return std::string(n) == "GOOGLE_APPLICATION_CREDENTIALS" ? path : ""; },
                              .metadata_url = "http://127.0.0.1:1",
                              .transport = std::make_shared<httpclient::Transport>(o)},
                             {"s"});
  ASSERT_TRUE(tok) << tok.error().message();
  auto t = (*tok)(base::Context::Background());
  ASSERT_TRUE(t) << t.error().message();
  EXPECT_EQ(*t, "ya29.fake");
  EXPECT_EQ(fake.Seen().at(0).path, "/token");
}

}  // namespace
}  // namespace wendrel::fetch
