/*
 * Tests the Azure writer in widening steps, from its settings functions up to whole transfers. The
 * settings and refusal tests need no storage service, at most a loopback endpoint that answers
 * badly or is gone. The AzureFake tests then run the writer against an in-process service that
 * checks signatures with a reference library, and the AzureAgainstAzurite tests repeat the main
 * paths against an emulator over HTTPS. Destinations are built by azureDest or by the fixtures'
 * keyDest and sasDest, which differ in the credential they carry. Several tests also assert that
 * no SAS signature shows up in an error text.
 */
#include "fetch/azure.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <sstream>

#include "base/base64.h"
#include "base/random.h"
#include "cloud/azuresign.h"
#include "cloud/fake_testing.h"
#include "cloud/reference_testing.h"
#include "fetch/azure_fake_testing.h"
#include "fetch/writer_testing.h"
#include "netguard/netguard.h"
#include "tests/support/missingpeer.h"

namespace wendrel::fetch {
namespace {

// Settings not passed stay absent from the map, so a test can cover a missing setting as well as
// an empty one.
Destination azureDest(std::map<std::string, std::string> cfg) { return Destination{.Type = "azure", .Config = std::move(cfg)}; }

TEST(AzureSettings, ModeCredentialAndServiceURL) {
  EXPECT_EQ(azureAuthMode(azureDest({{"authMode", " SAS "}})), "sas");
  EXPECT_EQ(azureAuthMode(azureDest({})), "");
  EXPECT_EQ(azureCredential(azureDest({{"__credential", " \tk3y==\n"}})), "k3y==");
  EXPECT_EQ(serviceURL(azureDest({{"account", "acct"}})), "https://acct.blob.core.windows.net/");
  // An endpoint takes the place of the host derived from the account. The closing slash is added
  // only where it is missing, as this case and the next show together.
  EXPECT_EQ(serviceURL(azureDest({{"account", "acct"}, {"endpoint", "http://127.0.0.1:1/acct"}})),
            "http://127.0.0.1:1/acct/");
  EXPECT_EQ(serviceURL(azureDest({{"endpoint", "https://x.example/"}})), "https://x.example/");
}

TEST(AzureSettings, EscapeBlobKey) {
  // A space, '?', ';' and ',' are escaped, while '/' stays as the separator and the other marks
  // here may stand in a path segment.
  EXPECT_EQ(escapeBlobKey("a b/c?d;e,f/$&+:=@-._~"), "a%20b/c%3Fd%3Be%2Cf/$&+:=@-._~");
  // A literal percent sign is escaped too, so a name that looks encoded is not decoded to another
  // one. The accented letter is two UTF-8 bytes and gives two escapes.
  EXPECT_EQ(escapeBlobKey("x/%/é"), "x/%25/%C3%A9");
  // Empty segments survive, because "a//b/" and "a/b" are different blob names.
  EXPECT_EQ(escapeBlobKey("a//b/"), "a//b/");
}

TEST(AzureSettings, LooksLikeSASToken) {
  struct Case {
    const char* text;
    bool want;
  };
  // Both names must be present, but their values may be empty or missing. A semicolon does not
  // separate pairs, a broken escape spoils the query, an empty pair between two '&' does no harm,
  // and the '=' padding of a base64 key does not make it a token.
  const Case cases[] = {
      {"sv=2021-12-02&sig=abc", true}, {"?sv=x&sig=", true},           {"sig&sv", true},
      {"sv=1", false},                 {"sv=1;sig=2", false},          {"sv=1&sig=%zz", false},
      {"c2IzmtD7d0B6II3=", false},     {"sv=1&&se=2&sig=3", true},
  };
  for (const auto& c : cases) EXPECT_EQ(looksLikeSASToken(c.text), c.want) << c.text;
}

TEST(AzureSettings, CredentialRefusals) {
  const std::string url = "https://acct.blob.core.windows.net/c?sv=2021-12-02&sig=SECRETSIG";
  const std::string fullURL =
      "credential is a full URL -- paste only the token itself, the portal's \"Blob SAS token\" box starting at "
      "\"sv=\", not the \"Blob SAS URL\" beside it";
  // The pasted URL gets the same message in each mode, SAS mode included, so the user is told
  // about the URL and not about the mode.
  for (const char* mode : {"sas", "", "key"}) {
    auto err = checkAzureCredential(azureDest({{"authMode", mode}, {"__credential", url}}));
    ASSERT_TRUE(err);
    EXPECT_EQ(err.message(), fullURL);
  }
  // No mode is set here, yet the message says "key": that is the mode an empty setting is reported
  // as.
  auto sasAsKey = checkAzureCredential(azureDest({{"__credential", "sv=2021&sig=SECRETSIG"}}));
  ASSERT_TRUE(sasAsKey);
  EXPECT_EQ(sasAsKey.message(),
            "credential looks like a SAS token (it carries sv= and sig=) but auth mode is \"key\" -- set auth mode to "
            "\"sas\", or supply the storage account key instead");
  // The mode is quoted trimmed and lower-cased, so " Shared " appears as "shared".
  auto other = checkAzureCredential(azureDest({{"authMode", " Shared "}, {"__credential", "?sv=1&sig=2"}}));
  ASSERT_TRUE(other);
  EXPECT_NE(other.message().find("auth mode is \"shared\""), std::string::npos);
  EXPECT_FALSE(checkAzureCredential(azureDest({{"authMode", "sas"}, {"__credential", "?sv=1&sig=2"}})));
  EXPECT_FALSE(checkAzureCredential(azureDest({{"__credential", "c2IzmtD7d0B6II3="}})));

  // From here the same refusals are seen through the writer's methods. Each puts its own prefix in
  // front: Upload "azure client: ", Download "azure credential: ", and Probe none.
  azureWriter w{AzureOptions{.transport = std::make_shared<httpclient::Transport>()}};
  auto ctx = base::Context::Background();
  auto up = w.Upload(ctx, azureDest({{"account", "a"}, {"container", "c"}, {"__credential", url}}), "x", "y");
  ASSERT_FALSE(up);
  EXPECT_EQ(up.error().message(), "azure client: " + fullURL);
  auto dl = w.Download(ctx, azureDest({{"account", "a"}, {"container", "c"}, {"__credential", "sv=1&sig=SECRETSIG"}}), "x");
  ASSERT_FALSE(dl);
  EXPECT_EQ(dl.error().message().rfind("azure credential: credential looks like a SAS token", 0), 0u);
  // This text is neither a URL nor a token, so it passes the credential check and fails as a key.
  // The error must not repeat it, since a mistyped key is still a secret.
  auto badKey = w.Download(ctx, azureDest({{"account", "a"}, {"container", "c"}, {"__credential", "not base64!"}}), "x");
  ASSERT_FALSE(badKey);
  EXPECT_EQ(badKey.error().message().rfind("azure credential: ", 0), 0u);
  EXPECT_EQ(badKey.error().message().find("not base64!"), std::string::npos);
  auto probe = w.Probe(ctx, azureDest({{"account", "a"}, {"container", "c"}, {"__credential", url}}));
  ASSERT_TRUE(probe);
  EXPECT_EQ(probe.message(), fullURL);  // Probe returns the error unwrapped
}

// In SAS mode the URL is put together from the settings alone, so the default writer with its
// guarded transport serves here without a request being made.
TEST(AzureSettings, SASDownloadHandsTheTokenOutWithOneQuestionMarkDropped) {
  azureWriter w;
  for (const char* token : {"?sv=2021-12-02&sp=r&sig=abc", "sv=2021-12-02&sp=r&sig=abc"}) {
    auto d = w.Download(base::Context::Background(),
                        azureDest({{"account", "acct"}, {"container", "logs"}, {"authMode", "sas"},
                                   {"__credential", token}, {"prefix", "out"}}),
                        "a b?.csv");
    ASSERT_TRUE(d) << d.error().message();
    // The '?' of the blob name is escaped, so the one left in the URL begins the token. Both
    // spellings of the token give this same URL.
    EXPECT_EQ(d->url, "https://acct.blob.core.windows.net/logs/out/a%20b%3F.csv?sv=2021-12-02&sp=r&sig=abc");
    EXPECT_EQ(d->stream, nullptr);
  }
}

TEST(AzureSettings, TransportErrorsNeverShowTheToken) {
  int port;
  {
    // The endpoint lives only in this block, which leaves a port number where nothing listens any
    // more; a connection to it is then refused.
    cloud::testing::FakeEndpoint gone([](const cloud::testing::SeenRequest&) { return cloud::testing::Answer{}; });
    port = gone.port();
  }
  // One attempt, because the default options would wait seconds between tries at a port that stays
  // closed.
  azureWriter w{AzureOptions{.transport = std::make_shared<httpclient::Transport>(),
                             .retry = {.max_attempts = 1}}};
  auto d = azureDest({{"endpoint", "http://127.0.0.1:" + std::to_string(port) + "/acct"}, {"container", "logs"},
                      {"authMode", "sas"}, {"__credential", "sv=2021&sp=rw&sig=TOPSECRETSIG"}});
  auto up = w.Upload(base::Context::Background(), d, "f.txt", "x");
  ASSERT_FALSE(up);
  // The kind of the transport error must still be found beneath the text the writer adds.
  EXPECT_EQ(httpclient::KindOf(up.error()), httpclient::ErrorKind::ConnectionRefused);
  EXPECT_EQ(up.error().message().find("TOPSECRETSIG"), std::string::npos) << up.error().message();
  // The path has to stay in the message: dropping the token must not cost the reader the name of
  // the blob.
  EXPECT_NE(up.error().message().find("/acct/logs/f.txt"), std::string::npos) << up.error().message();
  auto probe = w.Probe(base::Context::Background(), d);
  ASSERT_TRUE(probe);
  EXPECT_EQ(probe.message().find("TOPSECRETSIG"), std::string::npos) << probe.message();

  azureWriter guarded;  // the guarded transport refuses loopback here
  auto refused = guarded.Upload(base::Context::Background(), d, "f.txt", "x");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(base::Is(refused.error(), netguard::ErrAddressRefused)) << refused.error().message();
  EXPECT_EQ(refused.error().message().find("TOPSECRETSIG"), std::string::npos);
}

TEST(AzureWriter, NulNamesAndAnEmptyContainerAreRefusedBeforeAnyRequest) {
  // The endpoint would answer 200 to anything, so an error below can only come from the writer's
  // own checks.
  cloud::testing::FakeEndpoint f([](const cloud::testing::SeenRequest&) { return cloud::testing::Answer{200, ""}; });
  azureWriter w{AzureOptions{.transport = std::make_shared<httpclient::Transport>(), .retry = {.max_attempts = 1}}};
  auto ctx = base::Context::Background();
  // Both modes are tried because they prepare a request differently: an empty mode signs with the
  // key, "sas" appends the token.
  for (const char* mode : {"", "sas"}) {
    SCOPED_TRACE(mode);
    auto d = azureDest({{"account", "acct"}, {"endpoint", f.URL() + "/acct"}, {"container", "logs"}, {"authMode", mode},
                        {"__credential", *mode ? "sv=2021&sp=rw&sig=S" : base::Base64Encode("0123456789abcdef")}});
    // The length is given because a plain literal would end at the NUL: 10 characters, the NUL and
    // ".csv" make 15.
    for (auto& op : testing::writerOps(w, d, std::string("victim.txt\0.csv", 15))) {
      if (op.name == "Probe") continue;  // names no blob of the caller's
      base::Error err = op.run(ctx);
      ASSERT_TRUE(err) << op.name;
      EXPECT_NE(err.message().find("NUL"), std::string::npos) << op.name << ": " << err.message();
    }
    d.Config["container"] = "";
    // Probe is not skipped in this round, since it needs the container as well.
    for (auto& op : testing::writerOps(w, d, "x")) {
      base::Error err = op.run(ctx);
      ASSERT_TRUE(err) << op.name;
      EXPECT_NE(err.message().find("the destination names no container"), std::string::npos)
          << op.name << ": " << err.message();
    }
  }
  // Checked once, after both modes and both kinds of refusal.
  EXPECT_TRUE(f.Seen().empty());
}

TEST(AzureWriter, ContextEndWhileWaitingToRetryIsTheCause) {
  // Each answer is a 503, which sends the writer into its wait before the next attempt.
  cloud::testing::FakeEndpoint f([](const cloud::testing::SeenRequest&) {
    return cloud::testing::Answer{503, "", "application/xml", {{"x-ms-error-code", "ServerBusy"}}};
  });
  // Thirty seconds of backoff keep the operation waiting when its context ends, so the test sees
  // the wait being cut short and not a finished series of attempts.
  azureWriter w{AzureOptions{.transport = std::make_shared<httpclient::Transport>(),
                             .retry = {.max_attempts = 4, .base = std::chrono::seconds(30), .max_backoff = std::chrono::seconds(30)}}};
  auto d = azureDest({{"account", "acct"}, {"endpoint", f.URL() + "/acct"}, {"container", "logs"},
                      {"authMode", "sas"}, {"__credential", "sv=2021&sp=rw&sig=TOPSECRETSIG"}});
  for (auto& op : testing::writerOps(w, d, "x")) {
    if (op.name == "Download") continue;  // makes no request
    testing::expectCanceledCause(op.name, [&](const base::Context& ctx) {
      base::Error err = op.run(ctx);
      // The error of an interrupted wait may carry the last response's text, so it is held to the
      // same rule about the token.
      if (err) EXPECT_EQ(err.message().find("TOPSECRETSIG"), std::string::npos) << err.message();
      return err;
    });
    testing::expectEndedContextCause(op.name, op.run);
  }
}

// The writer against the loopback fake, whose signature checks are
// python3-azure-storage's: runs wherever Azurite is missing as well.
class AzureFake : public ::testing::Test {
 protected:
  // Without the reference module each signature check would fail, so the test is skipped. The
  // container is made directly in the fake because the writer has no call for it.
  void SetUp() override {
    if (!cloud::testing::HasPythonModule("azure.storage.blob"))
      GTEST_SKIP() << "python3-azure-storage is missing: the fake cannot check signatures";
    fake.CreateContainer("logs");
  }
  // A signature the fake refused fails the test even if the writer's result looked right. A test
  // that expects a refusal must call TakeFailures before it ends.
  void TearDown() override {
    for (auto& f : fake.TakeFailures()) ADD_FAILURE() << "refused signature: " << f;
  }
  // Leaves authMode out, which selects the shared key.
  Destination keyDest(const std::string& prefix = "") const {
    return azureDest({{"account", kAccount}, {"endpoint", fake.Endpoint()}, {"container", "logs"},
                      {"prefix", prefix}, {"__credential", key}});
  }
  // Issues a fresh token on each call, known to the fake from then on. The leading "?" makes these
  // tests cover its removal too.
  Destination sasDest(const std::string& perms, const std::string& prefix = "") {
    return azureDest({{"account", kAccount}, {"endpoint", fake.Endpoint()}, {"container", "logs"}, {"prefix", prefix},
                      {"authMode", "sas"}, {"__credential", "?" + fake.ContainerSAS("logs", perms)}});
  }
  // A bare client that adds no signature, so the URL's own token has to authorise the request. A
  // transport failure is reported and gives an empty response, which the caller's checks can still
  // read.
  httpclient::Response get(const std::string& url) {
    auto r = httpclient::Client(std::make_shared<httpclient::Transport>(), {}).Do(ctx, httpclient::Request{.url = url});
    EXPECT_TRUE(r) << r.error().message();
    return r ? *r : httpclient::Response{};
  }
  static constexpr const char* kAccount = "fakeacct";
  // Declared before the fake, which is constructed from it. gtest builds a new fixture for each
  // test, so no two tests share a key or any blobs.
  std::string key = base::Base64Encode(*base::RandomBytes(32));
  testing::FakeAzureBlob fake{kAccount, key};
  // A single attempt keeps the counts exact: one refused upload leaves one recorded failure.
  azureWriter w{AzureOptions{.transport = std::make_shared<httpclient::Transport>(), .retry = {.max_attempts = 1}}};
  base::Context ctx = base::Context::Background();
};

TEST_F(AzureFake, SharedKeyUploadListPagesProbeAndDownload) {
  auto d = keyDest("out");
  auto loc = w.Upload(ctx, d, "a b?.csv", "hello fake\n");
  ASSERT_TRUE(loc) << loc.error().message();
  EXPECT_EQ(*loc, fake.Endpoint() + "/logs/out/a%20b%3F.csv");
  // The last name holds '&' and '<', which reach the writer as XML entities in the listing.
  for (const char* name : {"sub/w.csv", "sub/x.csv", "sub/y.csv", "z&<.csv"}) ASSERT_TRUE(w.Upload(ctx, d, name, "12345"));
  ASSERT_TRUE(w.Upload(ctx, d, "sub/x.csv", "123"));  // replaced
  // "outside.csv" begins with "out" but not with "out/", so it would show up below if the prefix
  // were sent without its slash.
  ASSERT_TRUE(w.Upload(ctx, keyDest(), "outside.csv", "x"));
  // The fake holds the plain name, so the escapes in the URL decode to the blob that was asked
  // for.
  EXPECT_EQ(fake.Blobs("logs").at("out/a b?.csv"), "hello fake\n");

  auto files = w.List(ctx, d, "");
  ASSERT_TRUE(files) << files.error().message();
  std::map<std::string, int64_t> got;
  for (auto& f : *files) {
    got[f.Path] = f.Size;
    EXPECT_EQ(base::FormatRFC3339(f.ModTime), "2026-12-01T10:00:00Z") << f.Path;
  }
  // Paths are relative to the prefix. "hello fake\n" is 11 bytes, and sub/x.csv has the 3 bytes of
  // its second upload.
  EXPECT_EQ(got, (std::map<std::string, int64_t>{
                     {"a b?.csv", 11}, {"sub/w.csv", 5}, {"sub/x.csv", 3}, {"sub/y.csv", 5}, {"z&<.csv", 5}}));
  int pages = 0;
  // Counted before Probe runs, because Probe sends a list request of its own.
  for (auto& r : fake.Seen())
    if (r.Param("comp") == "list") {
      EXPECT_EQ(r.Param("prefix"), "out/");
      ++pages;
    }
  EXPECT_EQ(pages, 3);  // five blobs below out/, two a page

  EXPECT_FALSE(w.Probe(ctx, d));

  auto dl = w.Download(ctx, d, "a b?.csv");
  ASSERT_TRUE(dl) << dl.error().message();
  EXPECT_EQ(dl->url.rfind(fake.Endpoint() + "/logs/out/a%20b%3F.csv?", 0), 0u) << dl->url;
  EXPECT_NE(dl->url.find("sp=r"), std::string::npos);
  EXPECT_NE(dl->url.find("spr=https"), std::string::npos);
  auto ok = get(dl->url);
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, "hello fake\n");
  std::string tampered = dl->url;
  // The path now names "a c?.csv" while the signature covers "a b?.csv", so the recomputed one
  // differs.
  tampered.replace(tampered.find("a%20b"), 5, "a%20c");  // another blob under the same signature
  EXPECT_EQ(get(tampered).status, 403);
  // Takes the one expected refusal; left in place, it would fail the test in TearDown.
  EXPECT_EQ(fake.TakeFailures().size(), 1u);

  auto wrong = keyDest();
  // Valid base64, so the key is accepted locally and the request is sent; only the service can
  // find the signature wrong.
  wrong.Config["__credential"] = base::Base64Encode("wrong-key-0123456789");
  auto refused = w.Upload(ctx, wrong, "x", "y");
  ASSERT_FALSE(refused);
  // The status is read from the typed error under the added text, so callers need not parse the
  // message.
  auto api = base::As<AzureResponseError>(refused.error());
  ASSERT_TRUE(api);
  EXPECT_EQ(api->status, 403);
  EXPECT_EQ(refused.error().message(),
            "azure upload: PUT " + fake.Endpoint() + "/logs/x: RESPONSE 403: ERROR CODE: AuthenticationFailed");
  EXPECT_EQ(fake.TakeFailures().size(), 1u);
}

TEST_F(AzureFake, SASModeUploadListDownloadAndProbe) {
  auto rwl = sasDest("rwl", "in");
  auto loc = w.Upload(ctx, rwl, "f.txt", "data");
  ASSERT_TRUE(loc) << loc.error().message();
  EXPECT_EQ(*loc, fake.Endpoint() + "/logs/in/f.txt");
  for (const char* name : {"g.txt", "h/i.txt"}) ASSERT_TRUE(w.Upload(ctx, rwl, name, "x"));
  auto files = w.List(ctx, rwl, "");
  ASSERT_TRUE(files) << files.error().message();
  std::vector<std::string> paths;
  for (auto& f : *files) paths.push_back(f.Path);
  // Three blobs are more than one page of the fake, so this order also shows that the pages are
  // joined in sequence.
  EXPECT_EQ(paths, (std::vector<std::string>{"f.txt", "g.txt", "h/i.txt"}));
  auto dl = w.Download(ctx, rwl, "f.txt");
  ASSERT_TRUE(dl) << dl.error().message();
  // The download URL carries the container token itself, which works here because its permissions
  // include 'r'.
  EXPECT_EQ(get(dl->url).body, "data");

  // Write-only: the listing is refused, the test blob is written and deleted.
  EXPECT_FALSE(w.Probe(ctx, sasDest("cwd", "in")));
  // The count is the three uploads from before, so the test blob is gone again.
  EXPECT_EQ(fake.Blobs("logs").size(), 3u);
  bool deleted = false;
  // The test blob is written below the destination's prefix, here "in", and not at the container's
  // root.
  for (auto& r : fake.Seen()) deleted = deleted || (r.method == "DELETE" && r.path == "/fakeacct/logs/in/.plv-write-test");
  EXPECT_TRUE(deleted);

  // Read-only: neither listing nor writing; the listing's error comes back.
  auto readOnly = sasDest("r");
  auto err = w.Probe(ctx, readOnly);
  ASSERT_TRUE(err);
  // Probe gives the listing's error as it is, whereas List puts "azure list blobs: " before the
  // same text.
  EXPECT_EQ(err.message(), "GET " + fake.Endpoint() + "/logs: RESPONSE 403: ERROR CODE: AuthorizationPermissionMismatch");
  auto listed = w.List(ctx, readOnly, "");
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error().message().rfind("azure list blobs: GET " + fake.Endpoint() + "/logs: RESPONSE 403", 0), 0u);
  EXPECT_EQ(listed.error().message().find("sig="), std::string::npos);
}

// The writer against Azurite over HTTPS (a shared-key download URL is signed
// for https only), with an account made for the run.
class AzureAgainstAzurite : public ::testing::Test {
 protected:
  // Starts one server for the whole suite. gtest cannot skip tests from here in a useful way, so a
  // failure is kept in startErr_ with port_ left at 0, and SetUp reports it for each test.
  static void SetUpTestSuite() {
    // A writable array, because mkdtemp replaces the X characters in place.
    char tmpl[] = "/tmp/azurite.XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    key_ = base::Base64Encode(*base::RandomBytes(32));
    std::string cert = dir_ + "/cert.pem", keyFile = dir_ + "/key.pem";
    // The certificate names the IP address as a subject alternative name, since the clients
    // connect by address and not by host name.
    std::string mk = "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1 -addext "
                     "subjectAltName=IP:127.0.0.1 -keyout " + keyFile + " -out " + cert + " >/dev/null 2>&1";
    if (::system(mk.c_str()) != 0) {
      startErr_ = "openssl could not make a certificate";
      return;
    }
    std::stringstream pem;
    pem << std::ifstream(cert).rdbuf();
    cert_ = pem.str();
    std::string cmd = "AZURITE_TLS_CERT=" + cert + " AZURITE_TLS_KEY=" + keyFile + " bash " WENDREL_SOURCE_DIR
                      "/tests/peers/azurite.sh start " + dir_ + " " + account_ + " " + key_ + " 2>" + dir_ + "/err";
    FILE* p = ::popen(cmd.c_str(), "r");
    char buf[64] = {0};
    // The script prints the port on its standard output. No output, or text that is not a number,
    // leaves port_ at 0.
    if (p && fgets(buf, sizeof buf, p)) port_ = std::atoi(buf);
    if (p) ::pclose(p);
    std::stringstream err;
    err << std::ifstream(dir_ + "/err").rdbuf();
    startErr_ += err.str();
  }
  static void TearDownTestSuite() {
    // The server is stopped before its directory is removed.
    std::string cmd = "bash " WENDREL_SOURCE_DIR "/tests/peers/azurite.sh stop " + dir_ + "; rm -rf " + dir_;
    (void)::system(cmd.c_str());
  }
  void SetUp() override {
    if (port_ == 0) WENDREL_PEER_MISSING(kByInstall) << "Azurite is missing or did not start (" << startErr_ << ")";
    if (!cloud::testing::HasPythonModule("azure.storage.blob"))
      WENDREL_PEER_MISSING(kByInstall) << "python3-azure-storage is missing: no independent SAS tokens for Azurite";
    httpclient::TransportOptions o;
    // The certificate is self-signed, so the transport has to be given it as an extra authority
    // for the handshake to succeed.
    o.extra_ca_pem = cert_;
    transport_ = std::make_shared<httpclient::Transport>(o);
  }
  // The account is the first path segment here, as in the fake, and not part of the host name.
  std::string endpoint() const { return "https://127.0.0.1:" + std::to_string(port_) + "/" + account_; }
  Destination keyDest(const std::string& container, const std::string& prefix = "") const {
    return azureDest({{"account", account_}, {"endpoint", endpoint()}, {"container", container},
                      {"prefix", prefix}, {"__credential", key_}});
  }
  // A container SAS from Debian's python3-azure-storage, pasted with its "?".
  Destination sasDest(const std::string& container, const std::string& perms) {
    auto out = cloud::testing::RunReference(
        "azure_container_sas.py",
        nlohmann::json::array({{{"account", account_}, {"key", key_}, {"container", container}, {"permissions", perms}}}));
    std::string token = out.is_null() ? "" : out[0]["sas"].get<std::string>();
    // The blank and the newline around the token imitate careless pasting and must be trimmed off.
    return azureDest({{"account", account_}, {"endpoint", endpoint()}, {"container", container},
                      {"authMode", "sas"}, {"__credential", " ?" + token + "\n"}});
  }
  // A Shared Key request of the test's own (container creation).
  int raw(const std::string& method, const std::string& pathAndQuery) {
    httpclient::Request req{.method = method, .url = endpoint() + pathAndQuery, .has_body = method == "PUT"};
    // Set before signing, because Shared Key covers the x-ms- headers; added afterwards, it would
    // make the signature wrong.
    req.headers.emplace_back("x-ms-version", std::string(cloud::kAzureStorageVersion));
    EXPECT_FALSE(cloud::SignSharedKey(req, *cloud::NewAzureSharedKey(account_, key_)));
    auto r = httpclient::Client(transport_, {}).Do(base::Context::Background(), req);
    EXPECT_TRUE(r) << r.error().message();
    // A transport failure gives 0, which no expected status equals.
    return r ? r->status : 0;
  }
  azureWriter writer() { return azureWriter{AzureOptions{.transport = transport_, .retry = {.max_attempts = 1}}}; }

  // Static, because the server, its key and its certificate outlive the fixture object that gtest
  // makes for each test.
  static inline std::string dir_, key_, cert_, startErr_;
  static inline const std::string account_ = "wendrelacct";
  static inline int port_ = 0;
  std::shared_ptr<httpclient::Transport> transport_;
  base::Context ctx_ = base::Context::Background();
};

TEST_F(AzureAgainstAzurite, SharedKeyUploadListAndDownloadURL) {
  // The tests share one server, so each creates a container under its own name; 201 also shows
  // that it was not there before.
  ASSERT_EQ(raw("PUT", "/logs?restype=container"), 201);
  auto w = writer();
  auto d = keyDest("logs", "out");
  auto loc = w.Upload(ctx_, d, "a b?.csv", "hello azurite\n");
  ASSERT_TRUE(loc) << loc.error().message();
  EXPECT_EQ(*loc, endpoint() + "/logs/out/a%20b%3F.csv");
  ASSERT_TRUE(w.Upload(ctx_, d, "sub/x.csv", "12345"));
  ASSERT_TRUE(w.Upload(ctx_, d, "sub/x.csv", "123"));  // replaced
  // A blob named exactly like the prefix would have an empty relative path. The listing below is
  // expected to leave it out.
  ASSERT_TRUE(w.Upload(ctx_, keyDest("logs"), "out/", "marker"));
  ASSERT_TRUE(w.Upload(ctx_, keyDest("logs"), "outside.csv", "x"));

  auto files = w.List(ctx_, d, "");
  ASSERT_TRUE(files) << files.error().message();
  std::map<std::string, int64_t> got;
  for (auto& f : *files) {
    got[f.Path] = f.Size;
    // The server sets the time, so only its presence can be checked, unlike the fixed date of the
    // fake.
    EXPECT_FALSE(f.ModTime.IsZero()) << f.Path;
  }
  EXPECT_EQ(got, (std::map<std::string, int64_t>{{"a b?.csv", 14}, {"sub/x.csv", 3}}));

  EXPECT_FALSE(w.Probe(ctx_, d));

  auto dl = w.Download(ctx_, d, "a b?.csv");
  ASSERT_TRUE(dl) << dl.error().message();
  EXPECT_NE(dl->url.find("sp=r"), std::string::npos);
  EXPECT_NE(dl->url.find("spr=https"), std::string::npos);
  httpclient::Client http(transport_, {});
  auto get = http.Do(ctx_, httpclient::Request{.url = dl->url});
  ASSERT_TRUE(get) << get.error().message();
  EXPECT_EQ(get->status, 200);
  EXPECT_EQ(get->body, "hello azurite\n");
  std::string tampered = dl->url;
  // Changes the first character of the signature to 'A', or to 'B' if it is an 'A' already, so the
  // result differs in any case and keeps its length.
  tampered.replace(tampered.find("sig=") + 4, 1, tampered[tampered.find("sig=") + 4] == 'A' ? "B" : "A");
  auto bad = http.Do(ctx_, httpclient::Request{.url = tampered});
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->status, 403);
  // Read only: a write with the download URL is refused.
  auto put = http.Do(ctx_, httpclient::Request{.method = "PUT", .url = dl->url, .headers = {{"x-ms-blob-type", "BlockBlob"}},
                                               .body = "overwrite", .has_body = true});
  ASSERT_TRUE(put);
  EXPECT_EQ(put->status, 403);

  auto wrong = keyDest("logs");
  wrong.Config["__credential"] = base::Base64Encode("wrong-key-0123456789");
  auto refused = w.Upload(ctx_, wrong, "x", "y");
  ASSERT_FALSE(refused);
  auto api = base::As<AzureResponseError>(refused.error());
  ASSERT_TRUE(api);
  EXPECT_EQ(api->status, 403);
  // Only the beginning is compared, as the rest of the text depends on the error code the emulator
  // sends.
  EXPECT_EQ(refused.error().message().rfind("azure upload: PUT " + endpoint() + "/logs/x: RESPONSE 403", 0), 0u)
      << refused.error().message();
}

TEST_F(AzureAgainstAzurite, SASModeUploadListAndProbe) {
  ASSERT_EQ(raw("PUT", "/sas?restype=container"), 201);
  auto w = writer();
  auto rwl = sasDest("sas", "rwl");
  // sasDest takes no prefix, so it is set afterwards; the token covers the container and is not
  // affected.
  rwl.Config["prefix"] = "in";
  auto loc = w.Upload(ctx_, rwl, "f.txt", "data");
  ASSERT_TRUE(loc) << loc.error().message();
  EXPECT_EQ(loc->find("sig="), std::string::npos);
  auto files = w.List(ctx_, rwl, "");
  ASSERT_TRUE(files) << files.error().message();
  ASSERT_EQ(files->size(), 1u);
  EXPECT_EQ((*files)[0].Path, "f.txt");

  // Write-only token: the listing is refused, the test blob is written and
  // deleted again.
  auto writeOnly = sasDest("sas", "cwd");
  EXPECT_FALSE(w.Probe(ctx_, writeOnly));
  // A second token with list permission and no prefix looks at the whole container, so a leftover
  // test blob would be seen wherever it lay. The one blob found is the earlier upload.
  auto after = w.List(ctx_, sasDest("sas", "rl"), "");
  ASSERT_TRUE(after) << after.error().message();
  for (auto& f : *after) EXPECT_EQ(f.Path.find(".plv-write-test"), std::string::npos) << f.Path;
  EXPECT_EQ(after->size(), 1u);

  // Read-only token: neither listing nor writing; the listing's error comes back.
  auto readOnly = sasDest("sas", "r");
  auto err = w.Probe(ctx_, readOnly);
  ASSERT_TRUE(err);
  // The URL in the error ends at the container, without the list parameters or the token.
  EXPECT_NE(err.message().find("GET " + endpoint() + "/sas: RESPONSE 403"), std::string::npos) << err.message();
  EXPECT_EQ(err.message().find("sig="), std::string::npos);
  auto listed = w.List(ctx_, readOnly, "");
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error().message().rfind("azure list blobs: ", 0), 0u);
}

}  // namespace
}  // namespace wendrel::fetch
