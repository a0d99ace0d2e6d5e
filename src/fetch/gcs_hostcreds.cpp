/*
 * Finds the Google credentials of the machine itself and wraps them in a function that gives an
 * access token when called. hostGoogleToken tries its sources in order; once a key file has been
 * opened, a fault in its content is an error and the next source is not tried. fromKeyFile chooses
 * the flow by the file's type, and accessToken reads the answers of the refresh grant and of the
 * metadata server alike.
 */
#include "fetch/gcs_hostcreds.h"

#include <stdlib.h>

#include <fstream>
#include <sstream>

#include "base/json.h"
#include "base/url.h"
#include "cloud/googletoken.h"

namespace wendrel::fetch {
namespace {

constexpr size_t kMaxKeyFile = 1 << 20;

base::Result<std::string> readFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return base::New("google: the credentials file cannot be read");
  std::stringstream ss;
  ss << f.rdbuf();
  if (ss.str().size() > kMaxKeyFile) return base::New("google: the credentials file is too large");
  return ss.str();
}

// An access token from a token endpoint's JSON answer.
base::Result<std::string> accessToken(const base::Result<httpclient::Response>& resp, std::string_view what) {
  if (!resp) return base::Errorf("google: {}: {}", what, resp.error());
  // An answer other than 200 is named by its status alone, which keeps the body out of the error
  // text.
  if (resp->status != 200) return base::New(fmt::format("google: {} answered {}", what, resp->status));
  auto doc = base::json::Parse(resp->body, {.allow_trailing = false, .wipe = true});
  std::string tok = doc && doc->root().kind() == base::json::Kind::Object ? doc->root().StringMember("access_token") : "";
  if (tok.empty()) return base::New(fmt::format("google: {} gave no access token", what));
  return tok;
}

base::Result<TokenFunc> fromKeyFile(const std::string& json, std::shared_ptr<const httpclient::Client> client,
                                    std::vector<std::string> scopes) {
  auto doc = base::json::Parse(json, {.allow_trailing = false, .wipe = true});
  if (!doc || doc->root().kind() != base::json::Kind::Object)
    return base::New("google: the credentials file is not valid JSON");
  // The scopes matter for a service-account key only: the refresh grant below sends none, so its
  // token has the access the user granted to gcloud.
  if (doc->root().StringMember("type") == "authorized_user") {
    // gcloud's own user credentials: a refresh-token grant at Google's token endpoint.
    std::string body = "grant_type=refresh_token&client_id=" + base::QueryEscape(doc->root().StringMember("client_id")) +
                       "&client_secret=" + base::QueryEscape(doc->root().StringMember("client_secret")) +
                       "&refresh_token=" + base::QueryEscape(doc->root().StringMember("refresh_token"));
    // The client and body are captured by value because the function outlives this call. Each call
    // makes a new grant; nothing is cached here.
    return TokenFunc([client, body](const base::Context& ctx) -> base::Result<std::string> {
      httpclient::Request req{.method = "POST", .url = std::string(cloud::kGoogleTokenURI),
                              .headers = {{"Content-Type", "application/x-www-form-urlencoded"}},
                              .body = body, .has_body = true, .max_body = 1 << 20};
      return accessToken(client->Do(ctx, std::move(req)), "the token endpoint");
    });
  }
  auto key = cloud::ParseServiceAccountKey(json);
  if (!key) return base::Errorf("google: {}", key.error());
  auto ts = std::make_shared<cloud::GoogleTokenSource>(std::move(*key), std::move(scopes), client);
  return TokenFunc([ts](const base::Context& ctx) { return ts->Token(ctx); });
}

}  // namespace

base::Result<TokenFunc> hostGoogleToken(const GoogleHostOptions& opts, std::vector<std::string> scopes) {
  auto env = [&](const char* name) -> std::string {
    if (opts.getenv) return opts.getenv(name);
    const char* v = ::getenv(name);
    return v ? v : "";
  };
  auto client = std::make_shared<const httpclient::Client>(
      opts.transport ? opts.transport : std::make_shared<httpclient::Transport>(), httpclient::ClientOptions{});
  if (std::string path = env("GOOGLE_APPLICATION_CREDENTIALS"); !path.empty()) {
    auto json = readFile(path);
    if (!json) return json.error();
    return fromKeyFile(*json, client, std::move(scopes));
  }
  if (std::string home = env("HOME"); !home.empty()) {
    std::string adc = home + "/.config/gcloud/application_default_credentials.json";
    // Opening the file is the test for its existence: a gcloud file that is missing or unreadable
    // is passed over, whereas a path named by the variable above must be readable.
    if (std::ifstream(adc).good()) {
      auto json = readFile(adc);
      if (!json) return json.error();
      return fromKeyFile(*json, client, std::move(scopes));
    }
  }
  std::string joined;
  // Scopes "a" and "b" join as "a,b"; escaping comes after the join, so it covers the commas as
  // well as the colons and slashes inside scope URLs.
  for (const auto& s : scopes) joined += (joined.empty() ? "" : ",") + s;
  std::string url = opts.metadata_url + "/computeMetadata/v1/instance/service-accounts/default/token?scopes=" +
                    base::QueryEscape(joined);
  // The metadata server is first asked when this function runs, so on a host without one
  // hostGoogleToken still succeeds and the failure shows at the first token.
  return TokenFunc([client, url](const base::Context& ctx) -> base::Result<std::string> {
    // The metadata server refuses requests without the Metadata-Flavor header. The timeout of 5
    // seconds bounds the wait on a host where nothing answers at that address.
    httpclient::Request req{.method = "GET", .url = url, .headers = {{"Metadata-Flavor", "Google"}},
                            .timeout = std::chrono::seconds(5), .max_body = 1 << 20};
    auto resp = client->Do(ctx, std::move(req));
    if (!resp)
      return base::Wrap(resp.error(),
                        "google: could not find default credentials. See "
                        "https://cloud.google.com/docs/authentication/external/set-up-adc for more information");
    return accessToken(resp, "the metadata server");
  });
}

}  // namespace wendrel::fetch
