// The text of an errno value as Go words it ("connection refused",
// "no such file or directory"): the C library's description with a
// lower-case first letter. Thread-safe, unlike strerror(3).
#pragma once

#include <string>

namespace wendrel::base {

// "errno N" for a value the C library does not know.
std::string ErrnoText(int err);

}  // namespace wendrel::base
