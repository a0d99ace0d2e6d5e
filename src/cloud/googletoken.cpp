// Service-account keys, JWT assertions, token exchange and V2 signed URLs.
#include "cloud/googletoken.h"

#include "base/base64.h"
#include "base/json.h"
#include "base/strings.h"
#include "base/url.h"
#include "cloud/urlparts.h"

namespace wendrel::cloud {
namespace {

base::Error keyError(GoogleKeyProblem p, std::string text) { return base::Typed(GoogleKeyError{p}, std::move(text)); }

int64_t unixSeconds(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

}  // namespace

base::Result<ServiceAccountKey> ParseServiceAccountKey(std::string_view json) {
  auto doc = base::json::Parse(json, {.wipe = true});
  if (!doc || doc->root().kind() != base::json::Kind::Object)
    return keyError(GoogleKeyProblem::NotJSON, "the service-account key is not valid JSON");
  const auto& root = doc->root();
  if (root.StringMember("type") != "service_account")
    return keyError(GoogleKeyProblem::NotServiceAccount, "only service-account keys are supported");
  ServiceAccountKey k;
  k.token_uri = root.StringMember("token_uri");
  if (k.token_uri.empty()) k.token_uri = std::string(kGoogleTokenURI);
  auto parts = detail::SplitURL(k.token_uri);
  if (!parts || parts->scheme != "https")
    return keyError(GoogleKeyProblem::TokenURINotHTTPS, "the key's token_uri must use https");
  k.client_email = root.StringMember("client_email");
  if (k.client_email.empty())
    return keyError(GoogleKeyProblem::Incomplete, "the service-account key has no client_email");
  std::string pem = root.StringMember("private_key");
  if (pem.empty()) return keyError(GoogleKeyProblem::Incomplete, "the service-account key has no private_key");
  auto rsa = RSAKey::FromPEM(pem);
  std::fill(pem.begin(), pem.end(), '\0');
  if (!rsa)
    return keyError(GoogleKeyProblem::Incomplete,
                    "the service-account key's private_key is not a PEM-encoded RSA key");
  k.private_key = std::move(*rsa);
  k.private_key_id = root.StringMember("private_key_id");
  k.project_id = root.StringMember("project_id");
  return k;
}

base::Result<std::string> MakeJWTAssertion(const ServiceAccountKey& key, const std::vector<std::string>& scopes,
                                           std::chrono::system_clock::time_point now) {
  std::string header, claims, scope;
  for (const auto& s : scopes) scope += (scope.empty() ? "" : " ") + s;
  {
    base::json::Writer w(header);
    w.BeginObject().Key("alg").String("RS256");
    if (!key.private_key_id.empty()) w.Key("kid").String(key.private_key_id);
    w.Key("typ").String("JWT").EndObject();
  }
  int64_t iat = unixSeconds(now);
  {
    base::json::Writer w(claims);
    w.BeginObject()
        .Key("iss").String(key.client_email)
        .Key("scope").String(scope)
        .Key("aud").String(key.token_uri)
        .Key("exp").Int(iat + 3600)
        .Key("iat").Int(iat)
        .EndObject();
  }
  std::string signingInput =
      base::Base64Encode(header, base::Base64::RawURL) + "." + base::Base64Encode(claims, base::Base64::RawURL);
  auto sig = key.private_key->SignSHA256(signingInput);
  if (!sig) return base::Errorf("jwt: {}", sig.error());
  return signingInput + "." + base::Base64Encode(*sig, base::Base64::RawURL);
}

GoogleTokenSource::GoogleTokenSource(ServiceAccountKey key, std::vector<std::string> scopes,
                                     std::shared_ptr<const httpclient::Client> client, GoogleTokenSourceOptions opts)
    : key_(std::move(key)), scopes_(std::move(scopes)), client_(std::move(client)), opts_(std::move(opts)) {}

std::chrono::system_clock::time_point GoogleTokenSource::now() const {
  return opts_.now ? opts_.now() : std::chrono::system_clock::now();
}

base::Result<std::string> GoogleTokenSource::Token(const base::Context& ctx) {
  // One exchange at a time: callers arriving meanwhile wait for its token.
  std::lock_guard<std::mutex> l(mu_);
  if (!cached_.access_token.empty() && now() + opts_.early_refresh < cached_.expiry) return cached_.access_token;
  auto t = exchange(ctx);
  if (!t) return t.error();
  cached_ = std::move(*t);
  return cached_.access_token;
}

base::Error GoogleTokenSource::Authorize(const base::Context& ctx, httpclient::Request& req) {
  auto t = Token(ctx);
  if (!t) return t.error();
  httpclient::SetHeader(req.headers, "Authorization", "Bearer " + *t);
  return {};
}

base::Result<GoogleToken> GoogleTokenSource::exchange(const base::Context& ctx) {
  auto issued = now();
  auto jwt = MakeJWTAssertion(key_, scopes_, issued);
  if (!jwt) return base::Errorf("google token: {}", jwt.error());
  httpclient::Request req;
  req.method = "POST";
  req.url = key_.token_uri;
  req.headers = {{"Content-Type", "application/x-www-form-urlencoded"}, {"Accept", "application/json"}};
  req.body = "grant_type=" + base::QueryEscape("urn:ietf:params:oauth:grant-type:jwt-bearer") +
             "&assertion=" + base::QueryEscape(*jwt);
  req.has_body = true;
  req.max_body = 1 << 20;
  auto resp = client_->Do(ctx, std::move(req));
  if (!resp) return base::Errorf("google token: {}", resp.error());
  if (resp->body_error) return base::Errorf("google token: reading the answer: {}", resp->body_error);
  auto doc = base::json::Parse(resp->body, {.allow_trailing = false, .wipe = true});
  bool isObject = doc && doc->root().kind() == base::json::Kind::Object;
  if (resp->status < 200 || resp->status > 299) {
    std::string what = isObject ? doc->root().StringMember("error") : "";
    std::string desc = isObject ? doc->root().StringMember("error_description") : "";
    std::string text = fmt::format("google token: the token endpoint answered {}", resp->status);
    if (!what.empty()) text += ": " + what;
    if (!desc.empty()) text += ": " + desc;
    return base::New(std::move(text));
  }
  if (!isObject) return base::New("google token: the token endpoint's answer is not JSON");
  GoogleToken t;
  t.access_token = doc->root().StringMember("access_token");
  if (t.access_token.empty()) return base::New("google token: the token endpoint's answer has no access_token");
  int64_t expiresIn = 0;
  if (const auto* v = doc->root().Find("expires_in"); v && v->kind() == base::json::Kind::Number)
    (void)base::json::Decode(*v, expiresIn, "expires_in");
  // Without a lifetime the token is used for this call only.
  t.expiry = issued + std::chrono::seconds(std::max<int64_t>(expiresIn, 0));
  return t;
}

base::Result<std::string> SignedURLV2(const ServiceAccountKey& key, std::string_view method, std::string_view bucket,
                                      std::string_view object, std::chrono::system_clock::time_point expires) {
  std::string resource = "/" + detail::EscapeStrict(bucket) + "/" + detail::EscapeStrict(object, true);
  std::string exp = std::to_string(unixSeconds(expires));
  std::string toSign = std::string(method) + "\n\n\n" + exp + "\n" + resource;
  auto sig = key.private_key->SignSHA256(toSign);
  if (!sig) return sig.error();
  return "https://storage.googleapis.com" + resource + "?GoogleAccessId=" + detail::EscapeStrict(key.client_email) +
         "&Expires=" + exp + "&Signature=" + detail::EscapeStrict(base::Base64Encode(*sig));
}

}  // namespace wendrel::cloud
