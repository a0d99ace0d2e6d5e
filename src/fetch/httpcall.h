// The one call sequence of the HTTP storage writers (S3, Azure Blob, Cloud
// Storage, Microsoft Graph): a client over the given transport (the egress
// guard's when none is given), the request signed anew for every attempt,
// retries of the answers the vendor's table names, a transport failure worded
// with the request's URL without its query (which may carry a SAS token or an
// upload session's authorization), and a refusal decoded into the vendor's
// error.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "cloud/retry.h"
#include "httpclient/httpclient.h"

namespace wendrel::fetch {

// The answers a vendor asks to be tried again.
struct retryTable {
  std::vector<int> statuses;  // these statuses
  bool all5xx = false;        // and every 5xx
  // The error code of a refusal (read only for statuses >= 400), and the
  // codes worth another attempt whatever the status.
  std::function<std::string(const httpclient::Response&)> codeOf;
  std::vector<std::string_view> codes;

  bool retryable(const httpclient::Response& r) const;
};

// How one vendor's API is called.
struct httpVendor {
  retryTable retry;
  // The vendor's error for an answer outside 2xx; `shown` is the request as
  // error texts name it ("PUT https://host/path").
  std::function<base::Error(const httpclient::Response&, std::string_view shown)> refusal;
};

// One call's collaborators.
struct httpCall {
  std::shared_ptr<const httpclient::Transport> transport;  // netguard::GuardedTransport() when null
  httpclient::ClientOptions client;
  cloud::RetryOptions retry;
  // Adds the attempt's authorization; called once per attempt. May be empty.
  std::function<base::Error(const base::Context&, httpclient::Request&)> sign;
};

// A URL as error texts show it: scheme, host and path, never the query nor
// user information.
std::string shownURL(std::string_view url);

// Sends `proto` as described above. Gives a 2xx answer, the vendor's error
// for another answer, or the transport failure worded as
// `<Op> "<shown URL>": <detail>` (or "<METHOD> <shown URL>: <cause>" for a
// failure that is not the transport's). Once `ctx` has ended, every failure
// carries the context's error as its cause.
base::Result<httpclient::Response> callHTTP(const base::Context& ctx, const httpCall& call, const httpVendor& vendor,
                                            httpclient::Request proto);

// Makes sure `err` carries the context's error as its cause once `ctx` has
// ended (a failure seen while the job was being cancelled says so).
base::Error withContextCause(const base::Context& ctx, base::Error err);

// A name that a store must refuse: one holding NUL.
base::Error checkObjectName(std::string_view what, std::string_view name);

}  // namespace wendrel::fetch
