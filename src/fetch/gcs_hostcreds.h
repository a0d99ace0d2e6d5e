// The Google credentials of the runner's own host, for a Cloud Storage
// destination without a key on a self-hosted runner: the key file named by
// GOOGLE_APPLICATION_CREDENTIALS, else gcloud's application-default file,
// else the instance metadata server. These requests go to the fixed Google
// endpoints (or the key file's own token_uri), not through the egress guard,
// which always refuses the metadata address.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "httpclient/httpclient.h"

namespace wendrel::fetch {

// Gives an OAuth access token (without "Bearer ").
using TokenFunc = std::function<base::Result<std::string>(const base::Context&)>;

struct GoogleHostOptions {
  // Reads a host environment variable ("" when unset); ::getenv when null.
  std::function<std::string(const char*)> getenv;
  // The metadata server's base URL.
  std::string metadata_url = "http://169.254.169.254";
  // The transport for these host requests; a direct one when null.
  std::shared_ptr<const httpclient::Transport> transport;
};

// The first source that exists, as a token function for `scopes`. A key file
// must hold a service-account key or gcloud's "authorized_user" credentials.
base::Result<TokenFunc> hostGoogleToken(const GoogleHostOptions& opts, std::vector<std::string> scopes);

}  // namespace wendrel::fetch
