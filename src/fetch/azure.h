// The storage writer for one container of an Azure Blob Storage account,
// with the account key (Shared Key) or a SAS token the destination gives.
// Every request goes through the egress guard's transport unless the
// options give another. Error texts name a request by method, host and
// path only: a SAS token travels in the query and never shows.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "cloud/retry.h"
#include "fetch/writer.h"
#include "httpclient/httpclient.h"

namespace wendrel::fetch {

struct AzureOptions {
  // The transport; netguard::GuardedTransport() when null.
  std::shared_ptr<const httpclient::Transport> transport;
  cloud::RetryOptions retry{.max_attempts = 4, .base = std::chrono::seconds(4), .max_backoff = std::chrono::seconds(60)};
};

// The service's refusal of a request, recognisable with base::As.
struct AzureResponseError {
  int status = 0;
  std::string code;  // x-ms-error-code, or the body's <Code>
};

class azureWriter : public cloudWriter {
 public:
  explicit azureWriter(AzureOptions opts = {});

  // A read-only URL: the destination's SAS token, or a blob SAS signed with
  // the account key valid from 5 minutes before to 5 minutes after now.
  base::Result<Downloaded> Download(const base::Context& ctx, Destination dest, std::string_view name) override;
  base::Result<std::vector<FileInfo>> List(const base::Context& ctx, Destination dest,
                                           std::string_view sub) override;
  // Lists one blob; when listing is refused, writes and deletes a test blob.
  base::Error Probe(const base::Context& ctx, Destination dest) override;
  // Puts a block blob; gives its URL (without any token).
  base::Result<std::string> Upload(const base::Context& ctx, Destination dest, std::string_view name,
                                   std::string_view data) override;

 private:
  AzureOptions opts_;
};

// The "authMode" setting trimmed and lower-cased.
std::string azureAuthMode(const Destination& d);
// The "__credential" setting trimmed.
std::string azureCredential(const Destination& d);
// The blob service's base URL, ending in "/".
std::string serviceURL(const Destination& d);
// Refuses a whole URL pasted as the credential, and a SAS token in shared-key mode.
base::Error checkAzureCredential(const Destination& d);
// Whether `s` (one leading '?' allowed) is a query with "sv" and "sig".
bool looksLikeSASToken(std::string_view s);
// Each "/"-separated segment percent-encoded as a URL path segment.
std::string escapeBlobKey(std::string_view key);

}  // namespace wendrel::fetch
