// Microsoft Entra ID access tokens for one scope, by a service principal's
// client secret (the v2.0 token endpoint of login.microsoftonline.com for
// the tenant, a form-encoded client-credentials grant) or by the managed
// identity of the runner's host (IDENTITY_ENDPOINT/IDENTITY_HEADER where the
// host sets them, else the instance metadata endpoint).
//
// Every failure after the settings' own checks is an AzureTokenError whose
// text says who can fix it: the tenant (an identity endpoint refused with a
// 4xx answer other than 429), the operator of a self-hosted runner (the
// host cannot get a token; a warning is logged), or nobody outside (a
// managed runner's internal failure, logged at error level). The identity
// requests go to those fixed endpoints, not through the egress guard, which
// always refuses the metadata address. Nothing is cached here.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "httpclient/httpclient.h"

namespace wendrel::cloud {

// The payload of a classified token failure: the error's text is the
// sentence shown, its cause the identity request's own error.
struct AzureTokenError {
  bool Internal = false;
};

// The identity request's failure when an identity endpoint answered: its
// HTTP status (any answer that did not carry a token).
struct AzureAuthenticationFailure {
  int status = 0;
};

// Where the identity requests go. Production uses the defaults; tests
// point them at loopback fakes in code.
struct EntraOptions {
  std::string authority_host = "https://login.microsoftonline.com";
  std::string imds_endpoint = "http://169.254.169.254/metadata/identity/oauth2/token";
  // Reads the host's environment (IDENTITY_ENDPOINT, IDENTITY_HEADER);
  // ::getenv when empty.
  std::function<std::string(const char*)> getenv;
  // The HTTP transport; the process's default one (environment proxies, no
  // guard) when null.
  std::shared_ptr<const httpclient::Transport> transport;
};

// Settings keys: "authMethod" ("managedidentity" or "serviceprincipal"),
// "clientId", "tenantId". Returns the bare access token.
base::Result<std::string> mintAzureToken(const base::Context& ctx, const std::map<std::string, std::string>& settings,
                                         std::string_view secret, std::string_view scope,
                                         const EntraOptions& opts = {});

// Classifies `cause` for `method` (the "authMethod" setting), logging as the
// classification requires; returns an error carrying AzureTokenError.
base::Error azureTokenFailure(const base::Context& ctx, std::string_view method, base::Error cause);

}  // namespace wendrel::cloud
