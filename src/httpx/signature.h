// The check of a signed webhook delivery: a hex HMAC-SHA256, keyed with the
// webhook's shared secret, over "<unix seconds>.<body>", accepted within
// 300 s of the current time in either direction.
#pragma once

#include <istream>
#include <string_view>

#include "base/context.h"
#include "base/strings.h"
#include "base/error.h"

namespace wendrel::httpx {

// Half the width of the accepted window around now, inclusive.
inline constexpr int64_t kSignatureWindowSeconds = 300;

// Checks `signature` (hex of either case) for `timestamp` (decimal Unix
// seconds) and the whole of `body`, streamed. No error for a valid
// signature; otherwise an error with one of the texts "no shared secret
// configured", "missing or malformed timestamp", "timestamp outside the
// accepted window", "signature is missing or not valid hex", "could not
// read the request body to verify its signature", "signature mismatch",
// checked in that order. Never logs.
base::Error CheckSignatureReader(std::string_view secret, std::string_view timestamp, std::string_view signature,
                                 std::istream& body, base::Time now);

}  // namespace wendrel::httpx
