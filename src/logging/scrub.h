// Scrubbing of everything the runner sends to the error tracker.
//
// The binding installs scrubEvent, scrubTransaction and scrubLog as the
// tracker client's before-send hooks. They take client addresses out, replace
// the values of secret-looking keys and of sensitive URL query parameters by
// "[Filtered]", mask the service's access tokens anywhere in text, strip
// request bodies and cookies, filter URL passwords, and drop the events an
// HTTP handler raises only to abort its response. Nested maps and lists are
// scrubbed by the same rules as their parents. Every scrubber is idempotent:
// running it on its own output changes nothing.
//
// The hooks may run on several threads at once; they only read fixed tables
// and change the record they are given.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "logging/clientip.h"  // clientIPAttr, snakeCase
#include "logging/sentry.h"

namespace wendrel::logging {

// The replacement text.
inline constexpr std::string_view kFiltered = "[Filtered]";

// The error an HTTP handler throws to abort its response without a report.
// Events that carry it are dropped.
extern const base::Error ErrAbortHandler;

// Before-send hooks: change the record in place and hand it back, or answer
// nullptr to drop it.
sentry::Event* scrubEvent(sentry::Event* event, const sentry::Hint& hint);
sentry::Event* scrubTransaction(sentry::Event* event, const sentry::Hint& hint);
sentry::LogEntry* scrubLog(sentry::LogEntry* entry);

// Scrubs the entries of a map in place (recursively for nested maps/lists).
void scrubAttrs(sentry::Value::Map& attrs);
// The scrubbed form of the string value of `key`.
std::string scrubAttrValue(std::string_view key, std::string_view value);
// A URL with its sensitive query values and its password filtered; `drop`
// removes the query and the fragment. "[Filtered]" when it does not parse.
std::string scrubURL(std::string_view url, bool drop);
// A query string (without "?") with sensitive parameter values filtered.
std::string scrubQuery(std::string_view query);
// True when a query parameter name names something sensitive.
bool sensitiveQueryKey(std::string_view name);
// True for texts that look like a URL with a query or fragment.
bool looksLikeURL(std::string_view text);

// True when a key matches the sensitive-key pattern (anywhere, any case).
bool sensitiveKey(std::string_view key);
// Replaces every service access token in the text by "[Filtered]".
std::string maskTokens(std::string_view text);

// The 19 sensitive query terms, in their order.
const std::vector<std::string>& sensitiveQueryTerms();

}  // namespace wendrel::logging
