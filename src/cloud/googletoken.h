// Google service-account credentials: the key file, the signed JWT
// assertion (RS256) and its exchange for an OAuth 2.0 access token at the
// key's token_uri, cached until shortly before it expires.
//
//   auto key = cloud::ParseServiceAccountKey(json);           // refuses other key types
//   cloud::GoogleTokenSource ts(*key, {kCloudPlatformScope}, client);
//   auto token = ts.Token(ctx);                               // "ya29...." without "Bearer "
//
// Only keys of type "service_account" are accepted: other credential types
// name files, URLs or programs of the runner's host. The exchange goes
// through the HTTP client the caller gives (the egress guard's transport for
// tenant keys). The key, the assertion and the token never appear in an
// error text.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "cloud/crypto.h"
#include "httpclient/httpclient.h"

namespace wendrel::cloud {

inline constexpr std::string_view kGoogleTokenURI = "https://oauth2.googleapis.com/token";
inline constexpr std::string_view kCloudPlatformScope = "https://www.googleapis.com/auth/cloud-platform";

// Why a key was refused, so that callers can word it for the tenant.
enum class GoogleKeyProblem {
  NotJSON,            // "the service-account key is not valid JSON"
  NotServiceAccount,  // "only service-account keys are supported"
  TokenURINotHTTPS,   // "the key's token_uri must use https"
  Incomplete,         // a member is missing or the private key is unusable
};
struct GoogleKeyError {
  GoogleKeyProblem problem;
};

struct ServiceAccountKey {
  std::string client_email;
  std::string private_key_id;
  std::string project_id;
  std::string token_uri;  // kGoogleTokenURI when the key has none
  std::shared_ptr<const RSAKey> private_key;
};

// Reads a key file's JSON. Errors carry GoogleKeyError; their texts are the
// ones listed with GoogleKeyProblem (Incomplete: "the service-account key has
// no client_email", "... has no private_key", "the service-account key's
// private_key is not a PEM-encoded RSA key").
base::Result<ServiceAccountKey> ParseServiceAccountKey(std::string_view json);

// The signed JWT assertion for `scopes` (joined with blanks), issued at
// `now` and valid for one hour: header {"alg":"RS256","kid":...,"typ":"JWT"},
// claims iss, scope, aud (the token_uri), iat, exp.
base::Result<std::string> MakeJWTAssertion(const ServiceAccountKey& key, const std::vector<std::string>& scopes,
                                           std::chrono::system_clock::time_point now);

struct GoogleToken {
  std::string access_token;
  std::chrono::system_clock::time_point expiry;
};

struct GoogleTokenSourceOptions {
  // A cached token is renewed this long before it expires.
  std::chrono::seconds early_refresh{60};
  // The clock (tests set it).
  std::function<std::chrono::system_clock::time_point()> now;
};

// Fetches and caches tokens for one key and set of scopes. Safe for
// concurrent use; concurrent callers share one exchange.
class GoogleTokenSource {
 public:
  GoogleTokenSource(ServiceAccountKey key, std::vector<std::string> scopes,
                    std::shared_ptr<const httpclient::Client> client, GoogleTokenSourceOptions opts = {});

  // A valid access token (cached or newly exchanged). A refusal reads
  // "google token: the token endpoint answered <status>: <error>: <description>".
  base::Result<std::string> Token(const base::Context& ctx);
  // Sets "Authorization: Bearer <token>" on `req`.
  base::Error Authorize(const base::Context& ctx, httpclient::Request& req);

 private:
  base::Result<GoogleToken> exchange(const base::Context& ctx);
  std::chrono::system_clock::time_point now() const;

  ServiceAccountKey key_;
  std::vector<std::string> scopes_;
  std::shared_ptr<const httpclient::Client> client_;
  GoogleTokenSourceOptions opts_;
  std::mutex mu_;
  GoogleToken cached_;
};

// A Cloud Storage V2 signed URL: RSA-SHA256 (PKCS #1 v1.5) over
// "<method>\n<content md5>\n<content type>\n<expires>\n<canonical resource>"
// with the canonical resource "/<bucket>/<escaped object>", naming
// "https://storage.googleapis.com/<bucket>/<escaped object>" with the
// query GoogleAccessId, Expires (Unix seconds) and Signature (base64).
base::Result<std::string> SignedURLV2(const ServiceAccountKey& key, std::string_view method, std::string_view bucket,
                                      std::string_view object, std::chrono::system_clock::time_point expires);

}  // namespace wendrel::cloud
