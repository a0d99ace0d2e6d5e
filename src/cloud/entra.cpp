// Microsoft Entra tokens by client secret or managed identity.
#include "cloud/entra.h"

#include <stdlib.h>

#include "base/json.h"
#include "base/strings.h"
#include "base/url.h"
#include "logging/log.h"
#include "netguard/netguard.h"

namespace wendrel::cloud {
namespace {

constexpr std::string_view kSPSettings =
    "Azure could not use the service principal settings: check the connection's Tenant ID and Client ID";

// Attaches the AzureTokenError payload to the sentence shown and keeps `cause` underneath, so the
// identity request's own error is not lost.
base::Error tokenError(bool internal, std::string_view msg, base::Error cause) {
  return base::Typed(AzureTokenError{internal}, std::string(msg), std::move(cause));
}

// The identity library's rule for tenant IDs.
bool validTenant(std::string_view t) {
  // The tenant is put into the token URL's path unescaped, so this check is what keeps '/', '?'
  // and '%' out of it: "contoso.com" passes, "a/b" does not.
  if (t.empty()) return false;
  for (char c : t)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.'))
      return false;
  return true;
}

// Sends one identity request and reads the access token from its answer.
// `what` names the request in error texts (method, host and path, never a
// query or a body).
base::Result<std::string> fetchToken(const base::Context& ctx, const EntraOptions& opts, httpclient::Request req,
                                     const std::string& what, std::string_view secret) {
  auto transport = opts.transport ? opts.transport : httpclient::NewDefaultTransport();
  httpclient::Client client(transport);
  // Limits the answer to 1 MiB.
  req.max_body = 1 << 20;
  auto resp = client.Do(ctx, std::move(req));
  // A request that got no complete answer returns without an AzureAuthenticationFailure, so
  // azureTokenFailure can't take it for a refusal by the endpoint.
  if (!resp) return base::Errorf("{}: {}", what, resp.error());
  if (resp->body_error) return base::Errorf("{}: reading the answer: {}", what, resp->body_error);
  auto doc = base::json::Parse(resp->body, {.wipe = true});
  // A body that isn't a JSON object is no error by itself: a 502 with an HTML page leaves the
  // token empty and is reported by its status alone.
  bool isObject = doc && doc->root().kind() == base::json::Kind::Object;
  std::string token = isObject ? doc->root().StringMember("access_token") : "";
  if (resp->status >= 200 && resp->status <= 299 && !token.empty()) return token;
  std::string text = fmt::format("{}: the identity endpoint answered {}", what, resp->status);
  if (isObject) {
    // The OAuth names are tried first, then "code" and "message", each filled in separately, so an
    // answer that mixes the two styles still gives both parts.
    std::string code = doc->root().StringMember("error");
    std::string desc = doc->root().StringMember("error_description");
    if (code.empty()) code = doc->root().StringMember("code");
    if (desc.empty()) desc = doc->root().StringMember("message");
    if (!code.empty()) text += ": " + code;
    if (!desc.empty()) text += ": " + desc;
  }
  // A 2xx answer without a token fails too, and the added words explain a message that would
  // otherwise report a success status.
  if (resp->status >= 200 && resp->status <= 299) text += ": the answer holds no access token";
  // Defence in depth: an endpoint that echoed the secret never gets it into a text.
  if (secret.size() >= 4)
    for (size_t at; (at = text.find(secret)) != std::string::npos;) text.replace(at, secret.size(), "[redacted]");
  // The status travels as a typed payload because azureTokenFailure decides by it, not by the
  // text.
  return base::Typed(AzureAuthenticationFailure{resp->status}, std::move(text));
}

base::Result<std::string> clientSecretToken(const base::Context& ctx, const EntraOptions& opts,
                                            const std::string& tenant, const std::string& clientID,
                                            std::string_view secret, std::string_view scope) {
  httpclient::Request req;
  req.method = "POST";
  // Kept apart from the URL because the same path also goes into the error label.
  std::string path = "/" + tenant + "/oauth2/v2.0/token";
  req.url = opts.authority_host + path;
  req.headers = {{"Content-Type", "application/x-www-form-urlencoded"}, {"Accept", "application/json"}};
  // Each setting is form-escaped, so a '&' or '=' in a secret can't end its field. The secret
  // travels in the body and so stays out of the URL and the label.
  req.body = "client_id=" + base::QueryEscape(clientID) + "&client_secret=" + base::QueryEscape(secret) +
             "&grant_type=client_credentials&scope=" + base::QueryEscape(scope);
  req.has_body = true;
  // The secret is passed along only so that fetchToken can strike it from an error text.
  return fetchToken(ctx, opts, std::move(req), "POST " + opts.authority_host + path, secret);
}

// The resource of a ".default" scope, as the managed-identity endpoints take it.
std::string resourceOf(std::string_view scope) {
  constexpr std::string_view suffix = "/.default";
  // The length is tested first, since the subtraction would wrap for a shorter scope. "X/.default"
  // becomes "X"; a scope without the suffix is returned unchanged.
  if (scope.size() >= suffix.size() && scope.substr(scope.size() - suffix.size()) == suffix)
    scope.remove_suffix(suffix.size());
  return std::string(scope);
}

base::Result<std::string> managedIdentityToken(const base::Context& ctx, const EntraOptions& opts,
                                               const std::string& clientID, std::string_view scope) {
  // An unset variable reads as an empty string, so unset and empty are treated alike.
  auto env = [&](const char* name) -> std::string {
    if (opts.getenv) return opts.getenv(name);
    const char* v = ::getenv(name);
    return v ? v : "";
  };
  std::string endpoint = env("IDENTITY_ENDPOINT"), header = env("IDENTITY_HEADER");
  std::string resource = base::QueryEscape(resourceOf(scope));
  // With no client ID the parameter is left out, which asks for the host's system-assigned
  // identity.
  std::string client = clientID.empty() ? "" : "&client_id=" + base::QueryEscape(clientID);
  httpclient::Request req;
  req.method = "GET";
  std::string base;
  // Both variables are needed; if just one is set, the request goes to the metadata endpoint
  // instead.
  if (!endpoint.empty() && !header.empty()) {
    // App Service and Functions.
    base = endpoint;
    // The endpoint comes from the environment and may already hold a query, in which case the
    // parameters are joined with '&'.
    req.url = endpoint + (endpoint.find('?') == std::string::npos ? "?" : "&") +
              "api-version=2019-08-01&resource=" + resource + client;
    req.headers = {{"X-IDENTITY-HEADER", header}};
  } else {
    base = opts.imds_endpoint;
    req.url = opts.imds_endpoint + "?api-version=2018-02-01&resource=" + resource + client;
    // The metadata service refuses requests that lack this header.
    req.headers = {{"Metadata", "true"}};
  }
  // Cuts the label at the '?' so that no query reaches an error text; when there is none, substr
  // with npos keeps the whole endpoint.
  auto q = base.find('?');
  return fetchToken(ctx, opts, std::move(req), "GET " + base.substr(0, q), "");
}

}  // namespace

base::Result<std::string> mintAzureToken(const base::Context& ctx, const std::map<std::string, std::string>& settings,
                                         std::string_view secret, std::string_view scope, const EntraOptions& opts) {
  // An absent setting reads as empty, so the checks below treat both the same.
  auto get = [&](const char* k) {
    auto it = settings.find(k);
    return it == settings.end() ? std::string() : it->second;
  };
  std::string method = get("authMethod"), clientID = get("clientId"), tenant = get("tenantId");
  if (method == "managedidentity") {
    // Only a self-hosted runner lends its host's identity: on a managed
    // runner it would be the service's own.
    if (!netguard::PrivateNetworksAllowed())
      return tokenError(false, "a managed runner cannot lend its own Azure identity; use a service principal", {});
    auto t = managedIdentityToken(ctx, opts, clientID, scope);
    if (!t) return azureTokenFailure(ctx, method, t.error());
    return t;
  }
  if (method == "serviceprincipal") {
    // These checks return plain errors without an AzureTokenError, and no request has been sent
    // yet.
    if (clientID.empty() || tenant.empty()) return base::New("service principal auth requires clientId and tenantId");
    if (secret.empty()) return base::New("service principal auth requires a client secret");
    // Runs before the request is built, because the tenant becomes part of its URL. The user sees
    // the general sentence, while the exact rule stays in the cause.
    if (!validTenant(tenant))
      return tokenError(false, kSPSettings,
                        base::New("invalid tenant ID: it may hold only ASCII letters, digits, '-' and '.'"));
    auto t = clientSecretToken(ctx, opts, tenant, clientID, secret, scope);
    if (!t) return azureTokenFailure(ctx, method, t.error());
    return t;
  }
  // Methods are matched exactly, including case; an absent authMethod also ends here, quoted as an
  // empty string.
  return base::New(fmt::format("unknown azure auth method {}", base::Quote(method)));
}

base::Error azureTokenFailure(const base::Context& ctx, std::string_view method, base::Error cause) {
  // Any other method gets the service principal wording.
  bool mi = method == "managedidentity";
  // The job's context ended during the request: nobody's settings or host
  // are at fault, and nothing is logged for it.
  if (base::Error done = ctx.Err(); done && base::Is(cause, done))
    return tokenError(false, "no Azure access token before the job ended: " + done.message(), std::move(cause));
  // A 400 or 401 blames the connection's settings and returns without logging. A 429 is left out
  // because throttling says nothing about the settings; it goes on to the host branches, as do a
  // 503, a network failure and a 200 without a token.
  if (const auto* f = base::As<AzureAuthenticationFailure>(cause); f && f->status >= 400 && f->status <= 499 &&
                                                                    f->status != 429) {
    return tokenError(false,
                      mi ? "Azure would not issue a managed-identity token: check the connection's Client ID names a "
                           "managed identity assigned to the runner's host (leave it empty for the system-assigned "
                           "identity)"
                         : "Azure rejected the service principal: check the connection's Tenant ID, Client ID and "
                           "client secret",
                      std::move(cause));
  }
  // The cause is copied into the log attributes here, before the returns below move it into the
  // new error.
  std::vector<logging::Attr> attrs = {{"auth_method", std::string(method)}, {"error", cause}};
  // On a self-hosted runner the operator can act, so the text describes the host's problem, the
  // log level is a warning and Internal stays false.
  if (netguard::PrivateNetworksAllowed()) {
    logging::Log(ctx, logging::kWarn, "runner: failed to obtain an Azure access token on this self-hosted host",
                 std::move(attrs));
    return tokenError(false,
                      mi ? "this self-hosted runner's host could not get a managed-identity token: managed identity "
                           "needs the runner on an Azure host with an identity assigned (or use a service principal)"
                         : "this self-hosted runner's host could not reach Azure for a token: check it can reach the "
                           "Microsoft Entra token endpoint for your cloud",
                      std::move(cause));
  }
  // On a managed runner the user can't fix this, so the text gives no detail and Internal is true;
  // the detail goes to the log and stays in the cause.
  logging::Log(ctx, logging::kError, "runner: failed to obtain an Azure access token", std::move(attrs));
  return tokenError(true, "the runner could not obtain an Azure access token (internal error; the runner's log has the details)",
                    std::move(cause));
}

}  // namespace wendrel::cloud
