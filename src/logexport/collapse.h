// Collapsing white space in texts built from a collector's answer, so that
// an HTML page or a multi-line error reads as one line.
#pragma once

#include <string>
#include <string_view>

namespace wendrel::logexport {

// Splits `s` at runs of Unicode white space (base::SpaceLen: tab to carriage
// return, blank, U+0085, U+00A0, U+1680, U+2000 to U+200A, U+2028, U+2029,
// U+202F, U+205F, U+3000), drops empty pieces and joins the rest with single
// blanks: no leading, trailing or repeated white space remains.
std::string collapse(std::string_view s);

}  // namespace wendrel::logexport
