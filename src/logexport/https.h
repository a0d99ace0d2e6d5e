// Destination type "https": the tenant's own collector. A batch is one
// POST of newline-delimited JSON (each event's JSON form with <, > and &
// written as they are, then a line feed), gzip-compressed when it is at
// least 1024 bytes and compression makes it strictly shorter, and signed
// with "X-PLV-Signature: t=<unix seconds>,v1=<hex HMAC-SHA256 of t, '.'
// and the body as sent>" when a signing secret is set.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "logexport/event.h"
#include "logexport/sender.h"

namespace wendrel::logexport {

// Bodies shorter than this are never compressed.
inline constexpr size_t kGzipMinBytes = 1024;

// Reads "endpoint" (required), "headers" and the secret "signing_secret".
base::Result<std::unique_ptr<Sender>> newHTTPSSender(std::string_view type, const Settings& values,
                                                     const Settings& secrets, const Options& opts);

// The uncompressed body: one JSON event per line, each line ending in "\n".
base::Result<std::string> formatNDJSON(std::span<const Event> events);
// The body as sent: formatNDJSON, gzip-compressed when that pays.
base::Result<std::string> encodeNDJSONBody(std::span<const Event> events);
// "t=<unixSeconds>,v1=<64 lower-case hex digits>".
std::string signBody(std::string_view secret, int64_t unixSeconds, std::string_view body);

}  // namespace wendrel::logexport
