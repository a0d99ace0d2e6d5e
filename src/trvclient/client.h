// The HTTP client of the query service: one client for the whole process,
// over the egress guard's transport, with an overall limit of 30 s per
// request. Built when the process starts.
#pragma once

#include "httpclient/httpclient.h"

namespace wendrel::trvclient {

// Overall limit of one request of the query-service client.
inline constexpr base::Duration kRequestTimeout = std::chrono::seconds(30);

// The package's client.
const httpclient::Client& DefaultClient();

}  // namespace wendrel::trvclient
