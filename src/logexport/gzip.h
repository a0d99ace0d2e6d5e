// gzip at the default compression level, for request bodies.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace wendrel::logexport {

// The gzip form of `data`, or nullopt when it would not be strictly shorter
// than `data` (compression stops as soon as it reaches that length).
base::Result<std::optional<std::string>> gzipIfShorter(std::string_view data);

}  // namespace wendrel::logexport
