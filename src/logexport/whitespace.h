// Unicode white space as the log-export texts treat it: the characters of
// Unicode's White_Space property (tab to carriage return, blank, U+0085,
// U+00A0, U+1680, U+2000 to U+200A, U+2028, U+2029, U+202F, U+205F,
// U+3000). Bytes that are not valid UTF-8 are never white space.
#pragma once

#include <string>
#include <string_view>

namespace wendrel::logexport {

// `s` without leading and trailing white space.
std::string_view trimSpace(std::string_view s);

// Splits `s` at runs of white space, drops empty pieces and joins the rest
// with single blanks: no leading, trailing or repeated white space remains.
std::string collapse(std::string_view s);

}  // namespace wendrel::logexport
