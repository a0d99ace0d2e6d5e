// "host:port" texts as Go's net package splits and joins them.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace wendrel::base {

// Splits "host:port", "[host]:port" or ":port" as Go's net.SplitHostPort does;
// errors read "address <addr>: missing port in address" and the like. The
// port is not checked (a service name passes).
Error SplitHostPort(std::string_view hostport, std::string* host, std::string* port);

// "host:port", with brackets around a host that contains a colon (Go's
// net.JoinHostPort).
std::string JoinHostPort(std::string_view host, std::string_view port);

}  // namespace wendrel::base
