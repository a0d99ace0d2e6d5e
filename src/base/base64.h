// Base64 as Go's encoding/base64 writes and reads it, for the four RFC 4648
// encodings: standard and URL-safe alphabets, each padded or raw (unpadded).
//
// Decoding follows Go's rules exactly: carriage returns and line feeds are
// skipped anywhere, every other byte outside the alphabet is an error, and the
// error names the offset in the input where decoding failed ("illegal base64
// data at input byte 4"). Both the padded and the raw decoders report the same
// offset for the same bad byte. Errors never quote the input.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace wendrel::base {

enum class Base64 {
  Std,     // RFC 4648 alphabet ("+/") with "=" padding (Go's StdEncoding)
  RawStd,  // RFC 4648 alphabet, no padding (RawStdEncoding)
  URL,     // URL-safe alphabet ("-_") with padding (URLEncoding)
  RawURL,  // URL-safe alphabet, no padding (RawURLEncoding)
};

// Encodes `data` (any bytes) in the chosen encoding.
std::string Base64Encode(std::string_view data, Base64 enc = Base64::Std);

// Decodes `text`; the error is "illegal base64 data at input byte N".
Result<std::string> Base64Decode(std::string_view text, Base64 enc = Base64::Std);

}  // namespace wendrel::base
