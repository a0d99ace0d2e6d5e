#include "cloud/entra.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <mutex>

#include "cloud/fake_testing.h"
#include "cloud/reference_testing.h"
#include "tests/fakeservice/tlsserver.h"
#include "tests/support/capturelogs.h"
#include "tests/support/missingpeer.h"
#include "tests/support/tempdir.h"
#include "logging/log.h"
#include "netguard/netguard.h"

namespace wendrel::cloud {
namespace {

using testing::Answer;
using testing::FakeEndpoint;
using testing::SeenRequest;

const char* kSecret = "s3cr3t~Value.With_Chars";

class Entra : public ::testing::Test {
 protected:
  void SetUp() override {
    logs_ = std::make_unique<testsupport::CaptureLogs>();
    prevPrivate_ = netguard::SetPrivateNetworksAllowed(false);
    ep_ = std::make_unique<FakeEndpoint>([](const SeenRequest&) { return Answer{200, R"({"access_token":"tok-1"})"}; });
    opts_.authority_host = ep_->URL();
    opts_.imds_endpoint = ep_->URL() + "/metadata/identity/oauth2/token";
    opts_.getenv = [this](const char* name) -> std::string {
      auto it = env_.find(name);
      return it == env_.end() ? "" : it->second;
    };
    opts_.transport = std::make_shared<httpclient::Transport>();
  }
  void TearDown() override {
    netguard::SetPrivateNetworksAllowed(prevPrivate_);
    logs_.reset();
  }
  std::vector<testsupport::CaptureLogs::Rec> records() { return logs_->records(); }
  base::Result<std::string> mint(std::map<std::string, std::string> settings, std::string_view secret = kSecret) {
    return mintAzureToken(base::Context::Background(), settings, secret, "https://graph.microsoft.com/.default",
                          opts_);
  }

  std::unique_ptr<testsupport::CaptureLogs> logs_;
  bool prevPrivate_ = false;
  std::unique_ptr<FakeEndpoint> ep_;
  EntraOptions opts_;
  std::map<std::string, std::string> env_;
};

const std::map<std::string, std::string> kSP = {
    {"authMethod", "serviceprincipal"}, {"clientId", "app-1"}, {"tenantId", "contoso.onmicrosoft.com"}};
const std::map<std::string, std::string> kMI = {{"authMethod", "managedidentity"}};

TEST_F(Entra, SettingsAreCheckedBeforeAnyRequest) {
  struct {
    std::map<std::string, std::string> settings;
    const char* secret;
    const char* text;
    bool tokenError;
  } cases[] = {
      {{{"authMethod", "ManagedIdentity"}}, kSecret, R"(unknown azure auth method "ManagedIdentity")", false},
      {{{"authMethod", " serviceprincipal"}}, kSecret, R"(unknown azure auth method " serviceprincipal")", false},
      {{}, kSecret, R"(unknown azure auth method "")", false},
      {{{"authMethod", "serviceprincipal"}, {"clientId", "app-1"}}, "", "service principal auth requires clientId and tenantId",
       false},
      {{{"authMethod", "serviceprincipal"}, {"clientId", "app-1"}, {"tenantId", "t"}}, "",
       "service principal auth requires a client secret", false},
      {{{"authMethod", "serviceprincipal"}, {"clientId", "app-1"}, {"tenantId", "evil/../x?y"}}, kSecret,
       "Azure could not use the service principal settings: check the connection's Tenant ID and Client ID", true},
      {{{"authMethod", "serviceprincipal"}, {"clientId", "app-1"}, {"tenantId", "t\xc3\xa9"}}, kSecret,
       "Azure could not use the service principal settings: check the connection's Tenant ID and Client ID", true},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto t = mint(c.settings, c.secret);
    ASSERT_FALSE(t);
    EXPECT_EQ(t.error().message(), c.text);
    auto* te = base::As<AzureTokenError>(t.error());
    EXPECT_EQ(te != nullptr, c.tokenError);
    if (te) {
      EXPECT_FALSE(te->Internal);
    }
  }
  EXPECT_TRUE(ep_->Seen().empty());
  EXPECT_TRUE(records().empty());
}

TEST_F(Entra, ClientSecretGrant) {
  auto t = mint(kSP);
  ASSERT_TRUE(t) << t.error().message();
  EXPECT_EQ(*t, "tok-1");
  auto seen = ep_->Seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].path, "/contoso.onmicrosoft.com/oauth2/v2.0/token");
  EXPECT_EQ(seen[0].Header("content-type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(seen[0].target.find('?'), std::string::npos);  // the secret travels in the body only
  EXPECT_EQ(seen[0].Param("grant_type"), "client_credentials");
  EXPECT_EQ(seen[0].Param("client_id"), "app-1");
  EXPECT_EQ(seen[0].Param("client_secret"), kSecret);
  EXPECT_EQ(seen[0].Param("scope"), "https://graph.microsoft.com/.default");
}

// msal and we ask the same TLS endpoint for a token: the two token requests
// carry the same grant (msal adds only its own client telemetry fields).
TEST_F(Entra, ClientSecretRequestMatchesMsal) {
  if (!testing::HasPythonModule("msal"))
    WENDREL_PEER_MISSING(kByInstall) << "python3-msal is missing: no reference request";
  auto pki = fakeservice::MakeTestPKI();
  // Known once the endpoint listens; read by its thread when msal asks.
  std::mutex baseMu;
  std::string base;
  FakeEndpoint tls(
      [&base, &baseMu](const SeenRequest& r) {
        std::lock_guard<std::mutex> l(baseMu);
        if (r.method == "GET")  // msal's discovery of the tenant's endpoints
          return Answer{200, nlohmann::json({{"token_endpoint", base + "/tenant-9/oauth2/v2.0/token"},
                                             {"authorization_endpoint", base + "/tenant-9/oauth2/v2.0/authorize"},
                                             {"issuer", base + "/tenant-9/v2.0"}})
                                 .dump()};
        return Answer{200, R"({"access_token":"tok-2","expires_in":3600,"token_type":"Bearer"})"};
      },
      pki.certPem, pki.keyPem);
  {
    std::lock_guard<std::mutex> l(baseMu);
    base = tls.URL();
  }
  testsupport::TempDir dir("msalca");
  std::string ca = dir.file("ca.pem");
  std::ofstream(ca) << pki.caPem;
  auto ref = testing::RunReference("msal_ref.py", {{"authority", base + "/tenant-9"}, {"client_id", "app-1"},
                                                   {"secret", kSecret}, {"scope", "https://graph.microsoft.com/.default"},
                                                   {"ca_file", ca}});
  ASSERT_TRUE(ref["ok"].get<bool>()) << ref.dump();
  httpclient::TransportOptions to;
  to.extra_ca_pem = pki.caPem;
  opts_.transport = std::make_shared<httpclient::Transport>(to);
  opts_.authority_host = base;
  auto t = mint({{"authMethod", "serviceprincipal"}, {"clientId", "app-1"}, {"tenantId", "tenant-9"}});
  ASSERT_TRUE(t) << t.error().message();
  std::vector<SeenRequest> posts;
  for (auto& r : tls.Seen())
    if (r.method == "POST") posts.push_back(r);
  ASSERT_EQ(posts.size(), 2u);
  const auto& theirs = posts[0];
  const auto& ours = posts[1];
  EXPECT_EQ(ours.path, theirs.path);
  EXPECT_EQ(ours.Header("content-type").substr(0, 33), theirs.Header("content-type").substr(0, 33));
  for (const char* k : {"grant_type", "client_id", "client_secret", "scope"})
    EXPECT_EQ(ours.Param(k), theirs.Param(k)) << k;
  for (auto& [k, v] : ours.params) EXPECT_EQ(theirs.params.count(k), 1u) << "msal sends no " << k;
}

TEST_F(Entra, ManagedIdentityFromAppServiceVariablesOrMetadataEndpoint) {
  netguard::SetPrivateNetworksAllowed(true);
  auto t = mint({{"authMethod", "managedidentity"}, {"clientId", "mi-7"}});
  ASSERT_TRUE(t) << t.error().message();
  env_["IDENTITY_ENDPOINT"] = ep_->URL() + "/msi/token";
  env_["IDENTITY_HEADER"] = "hdr-value";
  ASSERT_TRUE(mint(kMI));
  auto seen = ep_->Seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].path, "/metadata/identity/oauth2/token");
  EXPECT_EQ(seen[0].Header("metadata"), "true");
  EXPECT_EQ(seen[0].Param("api-version"), "2018-02-01");
  EXPECT_EQ(seen[0].Param("resource"), "https://graph.microsoft.com");
  EXPECT_EQ(seen[0].Param("client_id"), "mi-7");
  EXPECT_EQ(seen[1].path, "/msi/token");
  EXPECT_EQ(seen[1].Header("x-identity-header"), "hdr-value");
  EXPECT_EQ(seen[1].Param("api-version"), "2019-08-01");
  EXPECT_EQ(seen[1].Param("resource"), "https://graph.microsoft.com");
  EXPECT_EQ(seen[1].params.count("client_id"), 0u);  // the system-assigned identity
}

TEST_F(Entra, ManagedRunnerNeverLendsItsIdentity) {
  auto t = mint(kMI);
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().message(), "a managed runner cannot lend its own Azure identity; use a service principal");
  auto* te = base::As<AzureTokenError>(t.error());
  ASSERT_NE(te, nullptr);
  EXPECT_FALSE(te->Internal);
  EXPECT_TRUE(ep_->Seen().empty());
  EXPECT_TRUE(records().empty());
}

// Every failure kind, on a self-hosted and on a managed runner.
TEST_F(Entra, FailureKindsAndTheirLogLines) {
  const std::string tenantSP = "Azure rejected the service principal: check the connection's Tenant ID, Client ID and client secret";
  const std::string tenantMI =
      "Azure would not issue a managed-identity token: check the connection's Client ID names a managed identity "
      "assigned to the runner's host (leave it empty for the system-assigned identity)";
  const std::string hostSP = "this self-hosted runner's host could not reach Azure for a token: check it can reach "
                             "the Microsoft Entra token endpoint for your cloud";
  const std::string hostMI = "this self-hosted runner's host could not get a managed-identity token: managed identity "
                             "needs the runner on an Azure host with an identity assigned (or use a service principal)";
  const std::string internal =
      "the runner could not obtain an Azure access token (internal error; the runner's log has the details)";
  // The endpoint echoes the client secret: it must never reach a text or a
  // log. (A managed identity sends none.)
  std::string echo = std::string(R"({"error":"invalid_client","error_description":"bad secret )") + kSecret + "\"}";
  struct {
    const char* name;
    bool selfHosted;
    bool mi;
    int status;  // 0: nothing listens
    std::string text;
    bool internal;
    logging::Level level;  // -100: nothing logged
  } cases[] = {
      {"401 sp", true, false, 401, tenantSP, false, -100},
      {"400 sp managed runner", false, false, 400, tenantSP, false, -100},
      {"400 mi", true, true, 400, tenantMI, false, -100},
      {"429 sp self-hosted", true, false, 429, hostSP, false, logging::kWarn},
      {"429 sp managed", false, false, 429, internal, true, logging::kError},
      {"500 mi self-hosted", true, true, 500, hostMI, false, logging::kWarn},
      {"200 without token, sp", false, false, 200, internal, true, logging::kError},
      {"no answer sp self-hosted", true, false, 0, hostSP, false, logging::kWarn},
      {"no answer mi self-hosted", true, true, 0, hostMI, false, logging::kWarn},
      {"no answer sp managed", false, false, 0, internal, true, logging::kError},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    logs_->clear();
    netguard::SetPrivateNetworksAllowed(c.selfHosted);
    int status = c.status;
    ep_->SetHandler([&](const SeenRequest&) { return Answer{status, status == 200 ? "{}" : echo}; });
    EntraOptions o = opts_;
    if (c.status == 0) {
      int port;
      {
        FakeEndpoint gone([](const SeenRequest&) { return Answer{}; });
        port = gone.port();
      }
      o.authority_host = "http://127.0.0.1:" + std::to_string(port);
      o.imds_endpoint = o.authority_host + "/metadata/identity/oauth2/token";
    }
    auto t = mintAzureToken(base::Context::Background(), c.mi ? kMI : kSP, kSecret,
                            "https://graph.microsoft.com/.default", o);
    ASSERT_FALSE(t);
    EXPECT_EQ(t.error().message(), c.text);
    auto* te = base::As<AzureTokenError>(t.error());
    ASSERT_NE(te, nullptr);
    EXPECT_EQ(te->Internal, c.internal);
    base::Error cause = t.error().Unwrap();
    ASSERT_TRUE(cause);  // the identity request's own error
    EXPECT_EQ(base::As<AzureAuthenticationFailure>(cause) != nullptr, c.status != 0);
    if (!c.mi) {
      EXPECT_EQ(cause.message().find(kSecret), std::string::npos) << cause.message();
    }
    auto recs = records();
    if (c.level == -100) {
      EXPECT_TRUE(recs.empty());
      continue;
    }
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].level, c.level);
    EXPECT_EQ(recs[0].msg, c.level == logging::kWarn
                                   ? "runner: failed to obtain an Azure access token on this self-hosted host"
                                   : "runner: failed to obtain an Azure access token");
    ASSERT_EQ(recs[0].attrs.size(), 2u);
    EXPECT_EQ(recs[0].attrs[0].key, "auth_method");
    EXPECT_EQ(recs[0].attrs[0].value.Text(), c.mi ? "managedidentity" : "serviceprincipal");
    EXPECT_EQ(recs[0].attrs[1].key, "error");
    EXPECT_EQ(recs[0].attrs[1].value.AsError(), cause);
  }
}

}  // namespace
}  // namespace wendrel::cloud
