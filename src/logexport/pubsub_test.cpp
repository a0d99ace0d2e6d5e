/*
 * Drives the Pub/Sub sink end to end through NewSender and Send, against local token and publish
 * endpoints that record what they receive. The fixture opens the egress guard for loopback, trusts
 * the test CA and points the sink at the publish endpoint; deliver then builds a new sender for
 * each call. Tests vary the publish answer, the key or the context and compare both the recorded
 * requests and the error text. The last test publishes to a real emulator and pulls the messages
 * back.
 */
#include "logexport/pubsub.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "base/base64.h"
#include "cloud/fake_testing.h"
#include "logexport/tenantfacing.h"
#include "netguard/guarded_transport.h"
#include "netguard/netguard.h"
#include "tests/fakeservice/tlsserver.h"
#include "tests/support/guardstate.h"
#include "tests/support/missingpeer.h"
#include "tests/support/tempdir.h"
#include "tests/support/testrsa.h"

namespace wendrel::logexport {
namespace {

using cloud::testing::Answer;
using cloud::testing::FakeEndpoint;
using cloud::testing::SeenRequest;
using nlohmann::json;
using testsupport::TestRSAKey;

const char* kAccessToken = "ya29.c0-access-token-never-shown";

// The JWT assertion's signature checked with the key's public half.
bool verifyRS256(const std::string& data, const std::string& sig) {
  // The BIO reads the PEM text in place, and the parsed key no longer needs it, so it can be freed
  // before the verification.
  BIO* b = BIO_new_mem_buf(TestRSAKey().public_pem.data(), static_cast<int>(TestRSAKey().public_pem.size()));
  EVP_PKEY* pub = PEM_read_bio_PUBKEY(b, nullptr, nullptr, nullptr);
  BIO_free(b);
  EVP_MD_CTX* c = EVP_MD_CTX_new();
  // Both calls answer 1 on success, while failures may be 0 or negative, hence the comparison with
  // 1. No padding is set because OpenSSL's default for RSA keys, PKCS#1 v1.5, is what RS256 uses.
  bool ok = EVP_DigestVerifyInit(c, nullptr, EVP_sha256(), nullptr, pub) == 1 &&
            EVP_DigestVerify(c, reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                             reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1;
  EVP_MD_CTX_free(c);
  EVP_PKEY_free(pub);
  return ok;
}

// Only the type and token_uri vary. The project_id here differs from the "proj 1" that deliver
// configures, so the request path shows which of the two the sink uses.
std::string keyJSON(const std::string& tokenURI, const std::string& type = "service_account") {
  return json{{"type", type},
              {"project_id", "proj-1"},
              {"private_key_id", "kid-1"},
              {"private_key", TestRSAKey().private_pem},
              {"client_email", "writer@proj-1.iam.gserviceaccount.com"},
              {"token_uri", tokenURI}}
      .dump();
}

// Built on first use and shared by the whole process, so the certificate that the token endpoint
// presents and the CA that the client trusts come from the same set.
const fakeservice::TestPKI& pki() {
  static const fakeservice::TestPKI p = fakeservice::MakeTestPKI();
  return p;
}

// The timestamp is fixed, so the encoded event does not depend on when the test runs.
Event ev(const std::string& id, const std::string& tenant, const std::string& msg) {
  Event e;
  e.ID = id;
  e.Stream = "run";
  e.Tenant = tenant;
  e.Message = msg;
  e.Timestamp = base::Time::FromUnix(1'700'000'000, 0);
  return e;
}

// The IDs run from "0" to n - 1; the messages are tiny, so the count limit is reached long before
// the byte limit.
std::vector<Event> events(size_t n) {
  std::vector<Event> out;
  for (size_t i = 0; i < n; ++i) out.push_back(ev(std::to_string(i), "t", "m"));
  return out;
}

// A token endpoint (HTTPS, trusted through the test CA) that checks the
// RS256 assertion, and a publish endpoint; both on loopback.
class PubSubSinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // AllowCIDRs returns an error, so false means success. Without this entry the guard refuses
    // loopback and no request reaches the endpoints.
    ASSERT_FALSE(guard_.AllowCIDRs({"127.0.0.1/32"}));
    auto o = netguard::GuardedTransportOptions();
    // The token endpoint's certificate comes from the test PKI, so the TLS handshake needs this
    // CA.
    o.extra_ca_pem = pki().caPem;
    opts_.transport = std::make_shared<httpclient::Transport>(o);
    opts_.pubsub_endpoint_for_testing = publish_.URL();
  }

  Answer token(const SeenRequest& r) {
    const std::string a = r.Param("assertion");
    // A JWT is header.payload.signature, and the signature covers everything before the last dot:
    // in "h.p.s" the signed text is "h.p".
    const size_t dot = a.rfind('.');
    auto sig = base::Base64Decode(a.substr(dot == std::string::npos ? 0 : dot + 1), base::Base64::RawURL);
    // The missing dot and the undecodable signature are ruled out before verifyRS256 uses them, so
    // the order of these conditions matters. The claims inside the assertion are not examined.
    if (r.Param("grant_type") != "urn:ietf:params:oauth:grant-type:jwt-bearer" || dot == std::string::npos || !sig ||
        !verifyRS256(a.substr(0, dot), *sig))
      return Answer{400, R"({"error":"invalid_grant","error_description":"Invalid JWT Signature."})"};
    return Answer{200, json{{"access_token", kAccessToken}, {"expires_in", 3600}, {"token_type", "Bearer"}}.dump()};
  }

  // Construction and delivery errors come back the same way, so a caller tells them apart by their
  // text. The project and topic hold a space and a slash to exercise the path escaping.
  base::Error deliver(const std::vector<Event>& es, const std::string& key,
                      const base::Context& ctx = base::Context::Background()) {
    auto s = NewSender("gcp_pubsub", {{"project_id", "proj 1"}, {"topic_id", "logs/x"}},
                       {{"credentials_json", key}}, opts_);
    if (!s.ok()) return s.error();
    return (*s)->Send(ctx, es);
  }
  std::string goodKey() { return keyJSON(tokens_.URL() + "/token"); }

  // Answers with one message ID per message. It is declared before the endpoints, so it exists
  // before publish_ can call it and outlives publish_ at teardown.
  std::function<Answer(const SeenRequest&)> publishAnswer_ = [](const SeenRequest& r) {
    size_t n = json::parse(r.body)["messages"].size();
    json ids = json::array();
    for (size_t i = 0; i < n; ++i) ids.push_back(std::to_string(i));
    return Answer{200, json{{"messageIds", ids}}.dump()};
  };
  FakeEndpoint tokens_{[this](const SeenRequest& r) { return token(r); }, pki().certPem, pki().keyPem};
  // Looks up publishAnswer_ on each request, so a test can replace the answer after the endpoint
  // has started.
  FakeEndpoint publish_{[this](const SeenRequest& r) { return publishAnswer_(r); }};
  testsupport::ScopedGuardState guard_;
  Options opts_;
};

// Each case supplies one more valid setting than the one before, so the next check in the
// constructor is reached. Missing settings give plain errors; only the malformed key gives one
// meant for the tenant.
TEST(PubSubSettings, ConstructorChecksInOrder) {
  struct {
    Settings values, secrets;
    std::string err;  // "" = built
    bool tenant;
  } cases[] = {
      {{}, {}, "log export: the Pub/Sub destination has no project", false},
      {{{"project_id", "p"}}, {}, "log export: the Pub/Sub destination has no topic", false},
      {{{"project_id", "p"}, {"topic_id", "t"}}, {{"credentials_json", " \n\t "}},
       "log export: the Pub/Sub destination has no service-account key", false},
      {{{"project_id", "p"}, {"topic_id", "t"}}, {{"credentials_json", R"("type": "service_account")"}},
       "the service-account key is not valid JSON; paste the whole key file, including its outer braces", true},
      // Any well-formed JSON passes construction; the key is read when sending.
      {{{"project_id", "p"}, {"topic_id", "t"}}, {{"credentials_json", "[1]"}}, "", false},
  };
  for (auto& c : cases) {
    auto s = NewSender("gcp_pubsub", c.values, c.secrets);
    if (c.err.empty()) {
      EXPECT_TRUE(s.ok()) << s.error().message();
      continue;
    }
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().message(), c.err);
    EXPECT_EQ(asTenantError(s.error()) != nullptr, c.tenant);
  }
}

TEST_F(PubSubSinkTest, PublishesEveryEventWithItsAttributes) {
  // One event has no tenant and the other no ID, which shows that empty attributes are still sent.
  std::vector<Event> es{ev("id-1", "", "<b>&"), ev("", "acme", "second")};
  ASSERT_FALSE(deliver(es, goodKey()));
  auto seen = publish_.Seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  // The space becomes %20 and the slash %2F, so the topic stays one path segment.
  EXPECT_EQ(seen[0].target, "/v1/projects/proj%201/topics/logs%2Fx:publish");
  EXPECT_EQ(seen[0].Header("authorization"), std::string("Bearer ") + kAccessToken);
  json body = json::parse(seen[0].body);
  ASSERT_EQ(body["messages"].size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    const json& m = body["messages"][i];
    EXPECT_EQ(base::Base64Decode(m["data"].get<std::string>()).value(), EventJSON(es[i], true));
    EXPECT_EQ(m["attributes"], (json{{"stream", "run"}, {"tenant", es[i].Tenant}, {"id", es[i].ID}}));
    EXPECT_FALSE(m.contains("orderingKey"));
  }
  // The data must carry "<b>&" in its escaped JSON form, with a literal backslash before each
  // code.
  EXPECT_NE(base::Base64Decode(body["messages"][0]["data"].get<std::string>())->find("\\u003cb\\u003e\\u0026"),
            std::string::npos);
  // One token exchange serves every request of the delivery.
  EXPECT_EQ(tokens_.Seen().size(), 1u);
  // An empty batch makes no request at all.
  ASSERT_FALSE(deliver({}, goodKey()));
  // Both counts stay at one, so the empty batch did not even fetch a token.
  EXPECT_EQ(publish_.Seen().size(), 1u);
  EXPECT_EQ(tokens_.Seen().size(), 1u);
}

TEST_F(PubSubSinkTest, RequestsStayWithinPubSubLimits) {
  // 2,500 small events: 1,000 messages per request.
  ASSERT_FALSE(deliver(events(2500), goodKey()));
  // Counts the messages in each request in order of arrival, which matches the chunk order because
  // Send waits for one request before starting the next.
  std::vector<size_t> sizes;
  for (auto& r : publish_.Seen()) sizes.push_back(json::parse(r.body)["messages"].size());
  EXPECT_EQ(sizes, (std::vector<size_t>{1000, 1000, 500}));

  // Three events of 3,000,000 message bytes: about 4 MB of base64 each, so
  // two fit in 10,000,000 bytes and the third goes alone.
  FakeEndpoint big(publishAnswer_);
  // A second endpoint starts with an empty record, so the earlier three requests do not mix with
  // these.
  opts_.pubsub_endpoint_for_testing = big.URL();
  std::vector<Event> large(3, ev("x", "t", std::string(3'000'000, 'a')));
  ASSERT_FALSE(deliver(large, goodKey()));
  sizes.clear();
  for (auto& r : big.Seen()) {
    // Measures the real body, which checks the size estimate used for splitting as well as the
    // number of messages.
    EXPECT_LE(r.body.size(), static_cast<size_t>(kPubSubMaxBytes));
    sizes.push_back(json::parse(r.body)["messages"].size());
  }
  EXPECT_EQ(sizes, (std::vector<size_t>{2, 1}));
}

// The second of three requests is refused: every request is still sent, and
// the count runs from its first message to the last.
TEST_F(PubSubSinkTest, FirstFailureCountsToTheLastMessage) {
  std::atomic<int> n{0};
  publishAnswer_ = [&](const SeenRequest&) {
    // The counter reads 0, 1 and 2 over the three chunks, so the middle one is refused. 404 is not
    // retried; a retried status would use up further counts and shift the answers.
    return n++ == 1 ? Answer{404, R"({"error":{"code":404,"message":"Resource not found (resource=logs/x).","status":"NOT_FOUND"}})"}
                    : Answer{200, R"({"messageIds":["1"]})"};
  };
  base::Error err = deliver(events(2500), goodKey());
  ASSERT_TRUE(err);
  // The first chunk's 1000 messages went through, leaving 2500 - 1000 = 1500, although the third
  // chunk was accepted too.
  EXPECT_EQ(err.message(),
            "Pub/Sub refused 1500 of 2500 messages: publish answered 404 NOT_FOUND: Resource not found (resource=logs/x).");
  // The sink's error is already worded for the tenant, so TenantFacing leaves it unchanged.
  EXPECT_EQ(TenantFacing(err), err.message());
  EXPECT_EQ(publish_.Seen().size(), 3u);
}

TEST_F(PubSubSinkTest, TransientAnswersAreRetried) {
  std::atomic<int> n{0};
  publishAnswer_ = [&](const SeenRequest&) {
    // The first attempt gets 503, which is retryable, and the second succeeds.
    return n++ == 0 ? Answer{503, "unavailable", "text/plain"} : Answer{200, R"({"messageIds":["1"]})"};
  };
  EXPECT_FALSE(deliver(events(1), goodKey()));
  // Two calls mean exactly one retry, and none after the success.
  EXPECT_EQ(n.load(), 2);
}

TEST_F(PubSubSinkTest, CredentialProblems) {
  const std::string key = goodKey();
  // These keys are refused while being parsed, before any message is encoded, so the errors carry
  // no message count.
  struct {
    std::string name;
    std::string key;
    std::string err;
  } cases[] = {
      {"external account", keyJSON(tokens_.URL() + "/token", "external_account"),
       "the Google Cloud credentials were refused: only service-account keys are supported"},
      {"http token_uri", keyJSON("http://127.0.0.1:1/token"),
       "the Google Cloud credentials were refused: the key's token_uri must use https"},
      {"not an object", "[1]", "the Google Cloud credentials were refused: the service-account key is not valid JSON"},
  };
  for (auto& c : cases) {
    base::Error err = deliver(events(2), c.key);
    ASSERT_TRUE(err) << c.name;
    EXPECT_EQ(err.message(), c.err) << c.name;
    EXPECT_NE(asTenantError(err), nullptr);
  }
  // Neither endpoint was contacted for a key refused at parsing.
  EXPECT_TRUE(publish_.Seen().empty());
  EXPECT_TRUE(tokens_.Seen().empty());

  // A key the token endpoint refuses: every message counts as refused, and
  // neither the key nor the assertion shows in the text.
  tokens_.SetHandler([](const SeenRequest&) {
    return Answer{400, R"({"error":"invalid_grant","error_description":"Invalid JWT Signature."})"};
  });
  base::Error err = deliver(events(3), key);
  ASSERT_TRUE(err);
  // Searching backwards from position 0 can match only at the start, so this checks the prefix.
  // The token failure happens while the publish request is being built, hence the count.
  EXPECT_EQ(err.message().rfind("Pub/Sub refused 3 of 3 messages: ", 0), 0u) << err.message();
  EXPECT_NE(err.message().find("invalid_grant"), std::string::npos) << err.message();
  EXPECT_EQ(err.message().find("PRIVATE KEY"), std::string::npos);
  auto seenTokens = tokens_.Seen();
  ASSERT_FALSE(seenTokens.empty());
  // Uses the assertion actually sent, since its text is known only once the sink has signed it.
  EXPECT_EQ(err.message().find(seenTokens[0].Param("assertion")), std::string::npos);
  EXPECT_TRUE(publish_.Seen().empty());
}

TEST_F(PubSubSinkTest, CancellationAndGuardRefusalPassUnchanged) {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // Cancelled before Send starts, so its check ahead of the first chunk returns the cancellation
  // without a publish.
  cancel();
  base::Error err = deliver(events(1), goodKey(), ctx);
  ASSERT_TRUE(err);
  EXPECT_TRUE(base::Is(err, base::Canceled)) << err.message();

  ASSERT_FALSE(guard_.AllowCIDRs({}));  // loopback is private again
  // The token exchange comes first and uses the same guarded transport, so the refusal happens
  // there and the publish endpoint sees nothing.
  err = deliver(events(1), goodKey());
  ASSERT_TRUE(err);
  EXPECT_TRUE(base::Is(err, netguard::ErrAddressRefused)) << err.message();
  EXPECT_EQ(TenantFacing(err), kRefusedSentence);
  EXPECT_TRUE(publish_.Seen().empty());
}

// A publish endpoint that accepts and never answers: the job's deadline
// cuts the publish, and the tenant reads that every message was refused.
TEST_F(PubSubSinkTest, PublishCutByTheDeadline) {
  int lfd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The zeroed port lets the kernel pick a free one, which getsockname then reports.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
  ::listen(lfd, 8);  // connections wait in the backlog; nothing answers them
  socklen_t len = sizeof(a);
  ::getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &len);
  opts_.pubsub_endpoint_for_testing = "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port));
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(3));
  const auto start = std::chrono::steady_clock::now();
  base::Error err = deliver(events(3), goodKey(), ctx);
  const auto took = std::chrono::steady_clock::now() - start;
  ::close(lfd);
  ASSERT_TRUE(err);
  // A deadline is a different error from a cancellation, so Send wraps it with the message count
  // instead of passing it through.
  EXPECT_FALSE(base::Is(err, base::Canceled));
  EXPECT_EQ(TenantFacing(err).rfind("Pub/Sub refused 3 of 3 messages: ", 0), 0u) << TenantFacing(err);
  EXPECT_NE(TenantFacing(err).find("context deadline exceeded"), std::string::npos) << TenantFacing(err);
  EXPECT_EQ(tokens_.Seen().size(), 1u);  // the token came; the publish never answered
  // The lower bound shows that the sink waited for the deadline instead of failing early; the
  // upper one leaves 1.5 seconds for the cut to take effect.
  EXPECT_GE(took, std::chrono::milliseconds(2900));
  EXPECT_LT(took, std::chrono::milliseconds(4500));
}

// The REST API as the Pub/Sub emulator serves it, where this machine has it.
TEST_F(PubSubSinkTest, AgainstTheEmulator) {
  testsupport::TempDir dir("pubsub");
  // The script's standard output is read for the port, and its error output goes to a file that
  // explains a failed start.
  std::string cmd = "bash " WENDREL_SOURCE_DIR "/tests/peers/cloud.sh pubsub-start " + dir.path() + " 2>" + dir.file("err");
  int port = 0;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[32] = {0};
    // Text that is not a number gives 0, which counts as not started, as does no output at all.
    if (fgets(buf, sizeof buf, p)) port = std::atoi(buf);
    ::pclose(p);
  }
  // Stops the emulator on every return from the test, a failed ASSERT included. Declared after
  // dir, it is destroyed first, so the directory still exists when the script runs.
  struct Stop {
    const std::string& dir;
    ~Stop() { (void)::system(("bash " WENDREL_SOURCE_DIR "/tests/peers/cloud.sh pubsub-stop " + dir).c_str()); }
  } stop{dir.path()};
  if (port == 0) {
    std::stringstream why;
    why << std::ifstream(dir.file("err")).rdbuf();
    WENDREL_PEER_MISSING(kByImageOnly) << "the Pub/Sub emulator is missing or did not start (" << why.str() << ")";
  }
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  // Sets up and reads the emulator directly, without the sink's options or a token.
  httpclient::Client plain(std::make_shared<httpclient::Transport>());
  auto call = [&](const std::string& method, const std::string& path, const std::string& body) {
    httpclient::Request r;
    r.method = method;
    r.url = base + path;
    r.headers = {{"Content-Type", "application/json"}};
    r.body = body;
    r.has_body = true;
    auto resp = plain.Do(base::Context::Background(), r);
    // EXPECT is used because ASSERT returns without a value, which a lambda returning a response
    // does not allow.
    EXPECT_TRUE(resp.ok());
    return resp.ok() ? *resp : httpclient::Response{};
  };
  ASSERT_EQ(call("PUT", "/v1/projects/proj-1/topics/logs", "{}").status, 200);
  // The subscription must exist before the publish, because it receives only messages published
  // after its creation.
  ASSERT_EQ(call("PUT", "/v1/projects/proj-1/subscriptions/logs-sub", R"({"topic":"projects/proj-1/topics/logs"})").status,
            200);

  opts_.pubsub_endpoint_for_testing = base;
  std::vector<Event> es{ev("id-1", "", "hello <pubsub>"), ev("id-2", "acme", "second")};
  // deliver is not used here, as its fixed project and topic are not the ones just created.
  auto s = NewSender("gcp_pubsub", {{"project_id", "proj-1"}, {"topic_id", "logs"}}, {{"credentials_json", goodKey()}},
                     opts_);
  ASSERT_TRUE(s.ok());
  ASSERT_FALSE((*s)->Send(base::Context::Background(), es));

  json pulled = json::parse(call("POST", "/v1/projects/proj-1/subscriptions/logs-sub:pull", R"({"maxMessages":10})").body);
  ASSERT_EQ(pulled["receivedMessages"].size(), 2u) << pulled.dump();
  // Pub/Sub promises no delivery order without ordering keys, so the messages are matched by their
  // ID.
  std::map<std::string, std::string> byID;
  for (auto& m : pulled["receivedMessages"]) {
    EXPECT_EQ(m["message"]["attributes"]["stream"], "run");
    // The first event's tenant is empty, so this also shows that an empty attribute survives the
    // round trip.
    EXPECT_TRUE(m["message"]["attributes"].contains("tenant"));
    byID[m["message"]["attributes"]["id"]] = base::Base64Decode(m["message"]["data"].get<std::string>()).value();
  }
  EXPECT_EQ(byID["id-1"], EventJSON(es[0], true));
  EXPECT_EQ(byID["id-2"], EventJSON(es[1], true));

  // A topic that does not exist: every message refused, in the sink's words.
  auto missing = NewSender("gcp_pubsub", {{"project_id", "proj-1"}, {"topic_id", "nope"}},
                           {{"credentials_json", goodKey()}}, opts_);
  ASSERT_TRUE(missing.ok());
  base::Error err = (*missing)->Send(base::Context::Background(), es);
  ASSERT_TRUE(err);
  // Compares only up to the status code, leaving the emulator's own wording open.
  EXPECT_EQ(err.message().rfind("Pub/Sub refused 2 of 2 messages: publish answered 404", 0), 0u) << err.message();
}

}  // namespace
}  // namespace wendrel::logexport
