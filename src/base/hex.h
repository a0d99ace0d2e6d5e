// Lower-case hexadecimal text of bytes (Go's hex.EncodeToString), as digests,
// random identifiers and trace ids are written.
#pragma once

#include <string>
#include <string_view>

namespace wendrel::base {

// Two lower-case hex digits per byte of `data`.
std::string HexEncode(std::string_view data);

}  // namespace wendrel::base
