// Random bytes from the kernel's cryptographic generator (getrandom(2)), for
// keys, markers, identifiers and nonces. Safe to call from any thread.
#pragma once

#include <cstddef>
#include <string>

#include "base/error.h"

namespace wendrel::base {

// Fills `buf` with `n` random bytes; short reads and interruptions are retried.
// Fails only when the kernel refuses ("getrandom: <errno text>").
Error FillRandom(void* buf, size_t n);

// `n` random bytes.
Result<std::string> RandomBytes(size_t n);

}  // namespace wendrel::base
