// Lower-case hexadecimal text of bytes (Go's hex.EncodeToString), as digests,
// random identifiers and trace ids are written.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace wendrel::base {

// The value of one hex digit of either case; -1 for any other byte.
constexpr int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Two lower-case hex digits per byte of `data`.
std::string HexEncode(std::string_view data);
// The bytes of hex text (Go's hex.DecodeString): an even number of digits of
// either case. Errors never quote the input.
Result<std::string> HexDecode(std::string_view text);

}  // namespace wendrel::base
