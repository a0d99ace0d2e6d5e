#include "cloud/googletoken.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <atomic>
#include <thread>

#include "base/base64.h"
#include "cloud/fake_testing.h"
#include "cloud/reference_testing.h"
#include "tests/fakeservice/tlsserver.h"
#include "tests/support/missingpeer.h"
#include "tests/support/testrsa.h"

namespace wendrel::cloud {
namespace {

using namespace std::chrono;
using testing::Answer;
using testing::FakeEndpoint;
using testing::SeenRequest;
using testsupport::TestRSAKey;

std::string keyJSON(const std::string& token_uri, const std::string& type = "service_account") {
  nlohmann::json j = {{"type", type},
                      {"project_id", "proj-1"},
                      {"private_key_id", "kid-123"},
                      {"private_key", TestRSAKey().private_pem},
                      {"client_email", "writer@proj-1.iam.gserviceaccount.com"},
                      {"client_id", "1"}};
  if (!token_uri.empty()) j["token_uri"] = token_uri;
  return j.dump();
}

// Verifies an RSA-SHA256 signature with the public half (OpenSSL), as the
// fake token endpoint does.
bool verifyRS256(const std::string& data, const std::string& sig) {
  BIO* b = BIO_new_mem_buf(TestRSAKey().public_pem.data(), static_cast<int>(TestRSAKey().public_pem.size()));
  EVP_PKEY* pub = PEM_read_bio_PUBKEY(b, nullptr, nullptr, nullptr);
  BIO_free(b);
  EVP_MD_CTX* c = EVP_MD_CTX_new();
  bool ok = EVP_DigestVerifyInit(c, nullptr, EVP_sha256(), nullptr, pub) == 1 &&
            EVP_DigestVerify(c, reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                             reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1;
  EVP_MD_CTX_free(c);
  EVP_PKEY_free(pub);
  return ok;
}

std::string unb64url(const std::string& s) {
  auto r = base::Base64Decode(s, base::Base64::RawURL);
  return r ? *r : "<bad base64>";
}

TEST(ServiceAccountKey, RefusesWhatIsNotAnHTTPSServiceAccountKey) {
  struct {
    const char* name;
    std::string json;
    GoogleKeyProblem problem;
    const char* text;
  } cases[] = {
      {"not json", "type: service_account", GoogleKeyProblem::NotJSON, "the service-account key is not valid JSON"},
      {"array", "[]", GoogleKeyProblem::NotJSON, "the service-account key is not valid JSON"},
      {"external account", keyJSON("", "external_account"), GoogleKeyProblem::NotServiceAccount,
       "only service-account keys are supported"},
      {"authorized user", keyJSON("", "authorized_user"), GoogleKeyProblem::NotServiceAccount,
       "only service-account keys are supported"},
      {"no type", R"({"private_key":"x"})", GoogleKeyProblem::NotServiceAccount,
       "only service-account keys are supported"},
      {"http token uri", keyJSON("http://127.0.0.1:1/token"), GoogleKeyProblem::TokenURINotHTTPS,
       "the key's token_uri must use https"},
      {"file token uri", keyJSON("file:///etc/passwd"), GoogleKeyProblem::TokenURINotHTTPS,
       "the key's token_uri must use https"},
      {"bad private key",
       R"({"type":"service_account","client_email":"a@b","private_key":"-----BEGIN PRIVATE KEY-----\nSECRETBITS\n-----END PRIVATE KEY-----\n"})",
       GoogleKeyProblem::Incomplete, "the service-account key's private_key is not a PEM-encoded RSA key"},
      {"no email", R"({"type":"service_account","private_key":"x"})", GoogleKeyProblem::Incomplete,
       "the service-account key has no client_email"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto k = ParseServiceAccountKey(c.json);
    ASSERT_FALSE(k);
    EXPECT_EQ(k.error().message(), c.text);
    auto* e = base::As<GoogleKeyError>(k.error());
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->problem, c.problem);
  }
  auto k = ParseServiceAccountKey(keyJSON(""));
  ASSERT_TRUE(k) << k.error().message();
  EXPECT_EQ(k->token_uri, kGoogleTokenURI);
  EXPECT_EQ(k->client_email, "writer@proj-1.iam.gserviceaccount.com");
}

TEST(JWTAssertion, VerifiesWithThePublicHalfAndGoogleAuth) {
  auto k = ParseServiceAccountKey(keyJSON("https://oauth2.example/token"));
  ASSERT_TRUE(k);
  auto at = system_clock::time_point(seconds(1797564600));
  auto jwt = MakeJWTAssertion(*k, {"https://www.googleapis.com/auth/pubsub", std::string(kCloudPlatformScope)}, at);
  ASSERT_TRUE(jwt) << jwt.error().message();
  auto dot1 = jwt->find('.'), dot2 = jwt->rfind('.');
  ASSERT_TRUE(verifyRS256(jwt->substr(0, dot2), unb64url(jwt->substr(dot2 + 1))));
  auto header = nlohmann::json::parse(unb64url(jwt->substr(0, dot1)));
  EXPECT_EQ(header, nlohmann::json({{"alg", "RS256"}, {"kid", "kid-123"}, {"typ", "JWT"}}));
  auto claims = nlohmann::json::parse(unb64url(jwt->substr(dot1 + 1, dot2 - dot1 - 1)));
  EXPECT_EQ(claims["iss"], "writer@proj-1.iam.gserviceaccount.com");
  EXPECT_EQ(claims["aud"], "https://oauth2.example/token");
  EXPECT_EQ(claims["scope"], "https://www.googleapis.com/auth/pubsub https://www.googleapis.com/auth/cloud-platform");
  EXPECT_EQ(claims["iat"], 1797564600);
  EXPECT_EQ(claims["exp"], 1797564600 + 3600);

  if (!testing::HasPythonModule("google.auth"))
    WENDREL_PEER_MISSING(kByInstall) << "python3-google-auth is missing: no independent JWT check";
  // google-auth checks the time claims against the clock: a fresh assertion.
  auto fresh = MakeJWTAssertion(*k, {std::string(kCloudPlatformScope)}, system_clock::now());
  ASSERT_TRUE(fresh);
  std::string tampered = *fresh;
  tampered[tampered.find('.') + 5] ^= 1;
  nlohmann::json in = nlohmann::json::array();
  for (auto* t : {&*fresh, &tampered})
    in.push_back({{"mode", "jwt"}, {"token", *t}, {"public_pem", TestRSAKey().public_pem},
                  {"audience", "https://oauth2.example/token"}});
  auto ref = testing::RunReference("google_ref.py", in);
  ASSERT_EQ(ref.size(), 2u);
  EXPECT_TRUE(ref[0]["ok"].get<bool>()) << ref[0].dump();
  EXPECT_EQ(ref[0]["claims"]["iss"], "writer@proj-1.iam.gserviceaccount.com");
  EXPECT_FALSE(ref[1]["ok"].get<bool>());
}

// A token endpoint over TLS that checks the grant and verifies the
// assertion's signature with the key's public half.
class TokenEndpoint : public ::testing::Test {
 protected:
  void SetUp() override {
    pki_ = fakeservice::MakeTestPKI();
    ep_ = std::make_unique<FakeEndpoint>(
        [this](const SeenRequest& r) {
          if (r.method != "POST" || r.path != "/token" ||
              r.Header("content-type") != "application/x-www-form-urlencoded" ||
              r.Param("grant_type") != "urn:ietf:params:oauth:grant-type:jwt-bearer")
            return Answer{400, R"({"error":"unsupported_grant_type"})"};
          auto jwt = r.Param("assertion");
          auto dot = jwt.rfind('.');
          if (dot == std::string::npos || !verifyRS256(jwt.substr(0, dot), unb64url(jwt.substr(dot + 1))))
            return Answer{400, R"({"error":"invalid_grant","error_description":"Invalid JWT Signature."})"};
          int n = ++issued_;
          return Answer{200, R"({"access_token":"ya29.token-)" + std::to_string(n) +
                                 R"(","expires_in":3599,"token_type":"Bearer"})"};
        },
        pki_.certPem, pki_.keyPem);
    httpclient::TransportOptions to;
    to.extra_ca_pem = pki_.caPem;
    client_ = std::make_shared<httpclient::Client>(std::make_shared<httpclient::Transport>(to));
  }
  ServiceAccountKey key() {
    auto k = ParseServiceAccountKey(keyJSON(ep_->URL() + "/token"));
    EXPECT_TRUE(k) << k.error().message();
    return *k;
  }
  fakeservice::TestPKI pki_;
  std::unique_ptr<FakeEndpoint> ep_;
  std::shared_ptr<httpclient::Client> client_;
  std::atomic<int> issued_{0};
};

TEST_F(TokenEndpoint, ExchangesAndCachesUntilShortlyBeforeExpiry) {
  auto clock = std::make_shared<std::atomic<int64_t>>(1797564600);
  GoogleTokenSource ts(key(), {std::string(kCloudPlatformScope)}, client_,
                       {.now = [clock] { return system_clock::time_point(seconds(clock->load())); }});
  auto ctx = base::Context::Background();
  auto t = ts.Token(ctx);
  ASSERT_TRUE(t) << t.error().message();
  EXPECT_EQ(*t, "ya29.token-1");
  *clock += 3599 - 61;
  EXPECT_EQ(*ts.Token(ctx), "ya29.token-1");
  EXPECT_EQ(ep_->Seen().size(), 1u);
  *clock += 2;  // within the last minute of the token's life
  EXPECT_EQ(*ts.Token(ctx), "ya29.token-2");
  httpclient::Request req;
  ASSERT_FALSE(ts.Authorize(ctx, req));
  EXPECT_EQ(httpclient::GetHeader(req.headers, "Authorization"), "Bearer ya29.token-2");
}

// Callers arriving while a token is being fetched wait for it instead of
// fetching their own.
TEST_F(TokenEndpoint, ConcurrentCallersShareOneExchange) {
  GoogleTokenSource ts(key(), {std::string(kCloudPlatformScope)}, client_);
  std::vector<std::thread> threads;
  std::vector<std::string> got(8);
  for (size_t i = 0; i < got.size(); i++)
    threads.emplace_back([&, i] {
      auto t = ts.Token(base::Context::Background());
      got[i] = t ? *t : t.error().message();
    });
  for (auto& t : threads) t.join();
  for (auto& g : got) EXPECT_EQ(g, "ya29.token-1");
  EXPECT_EQ(ep_->Seen().size(), 1u);
}

TEST_F(TokenEndpoint, RefusalIsWordedWithoutSecrets) {
  ep_->SetHandler([](const SeenRequest&) {
    return Answer{400, R"({"error":"invalid_grant","error_description":"Invalid JWT Signature."})"};
  });
  GoogleTokenSource ts(key(), {std::string(kCloudPlatformScope)}, client_);
  auto t = ts.Token(base::Context::Background());
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().message(),
            "google token: the token endpoint answered 400: invalid_grant: Invalid JWT Signature.");
  auto assertion = ep_->Seen().at(0).Param("assertion");
  EXPECT_EQ(t.error().message().find(assertion.substr(0, 20)), std::string::npos);
}

TEST_F(TokenEndpoint, AnswerWithoutTokenFails) {
  ep_->SetHandler([](const SeenRequest&) { return Answer{200, R"({"token_type":"Bearer"})"}; });
  GoogleTokenSource ts(key(), {std::string(kCloudPlatformScope)}, client_);
  auto t = ts.Token(base::Context::Background());
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().message(), "google token: the token endpoint's answer has no access_token");
}

TEST(SignedURLV2, SignatureVerifiesIndependently) {
  auto k = ParseServiceAccountKey(keyJSON(""));
  ASSERT_TRUE(k);
  auto u = SignedURLV2(*k, "GET", "my-bucket", "out/a b/c+d.csv", system_clock::time_point(seconds(1797564900)));
  ASSERT_TRUE(u) << u.error().message();
  const std::string prefix =
      "https://storage.googleapis.com/my-bucket/out/a%20b/c%2Bd.csv?GoogleAccessId=writer%40proj-1.iam.gserviceaccount.com"
      "&Expires=1797564900&Signature=";
  ASSERT_EQ(u->substr(0, prefix.size()), prefix);
  std::string sigEsc = u->substr(prefix.size());
  std::string sig;
  for (size_t i = 0; i < sigEsc.size(); i++) {
    if (sigEsc[i] == '%') {
      sig += static_cast<char>(std::stoi(sigEsc.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      sig += sigEsc[i];
    }
  }
  std::string toSign = "GET\n\n\n1797564900\n/my-bucket/out/a%20b/c%2Bd.csv";
  auto raw = base::Base64Decode(sig);
  ASSERT_TRUE(raw);
  EXPECT_TRUE(verifyRS256(toSign, *raw));
  EXPECT_FALSE(verifyRS256("PUT" + toSign.substr(3), *raw));
  if (!testing::HasPythonModule("cryptography"))
    WENDREL_PEER_MISSING(kByInstall) << "python3-cryptography is missing: no independent signature check";
  nlohmann::json in = nlohmann::json::array();
  in.push_back({{"mode", "rsa"}, {"public_pem", TestRSAKey().public_pem}, {"data", toSign}, {"signature_b64", sig}});
  in.push_back({{"mode", "rsa"}, {"public_pem", TestRSAKey().public_pem}, {"data", toSign + "x"}, {"signature_b64", sig}});
  auto ref = testing::RunReference("google_ref.py", in);
  ASSERT_EQ(ref.size(), 2u);
  EXPECT_TRUE(ref[0]["ok"].get<bool>());
  EXPECT_FALSE(ref[1]["ok"].get<bool>());
}

}  // namespace
}  // namespace wendrel::cloud
