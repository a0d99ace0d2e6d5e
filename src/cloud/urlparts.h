// Helpers private to the cloud signers: splitting an absolute URL into the
// parts a signature covers, and reading its query.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace wendrel::cloud::detail {

// The parts of "scheme://authority/path?query#fragment" as written (nothing
// decoded). `host_header` is the authority without a default port (80 for
// http, 443 for https), the way an HTTP client writes the Host header.
struct URLParts {
  std::string scheme;  // lower case
  std::string authority;
  std::string host_header;
  std::string path;    // "" when absent
  std::string query;   // without '?'
};

// Splits an absolute http or https URL. Refuses user information and other
// schemes; the error never quotes the URL (it may carry a signature).
base::Result<URLParts> SplitURL(std::string_view url);

// The query's name/value pairs in order, decoded as a form ('+' is a space).
// Pairs without '=' have an empty value; empty pieces are skipped.
base::Result<std::vector<std::pair<std::string, std::string>>> ParseQuery(std::string_view query);

// Percent-encodes everything but RFC 3986's unreserved characters (and '/'
// when `keep_slash`), upper-case hex, a space as %20.
std::string EscapeStrict(std::string_view s, bool keep_slash = false);

}  // namespace wendrel::cloud::detail
