// Value encodings shared by the handlers: Go's slog JSON form, the
// key=value text form and Go's float texts.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/strings.h"
#include "logging/log.h"

namespace wendrel::logging::detail {

// strconv.FormatFloat(f, 'g', -1, 64).
std::string GoFloat(double f);
// encoding/json's float form; NaN and infinities give an error text instead.
std::string JSONFloat(double f);

// A JSON string literal as slog writes it: quotes, \" \\ \n \r \t, \u00XX
// for other control bytes, \u2028/\u2029 escaped, invalid UTF-8 as \ufffd,
// HTML characters left alone.
void AppendJSONString(std::string& out, std::string_view s);
// One attribute as a JSON member ("key":value) after a comma when `out`
// already holds members; empty attributes and empty groups add nothing.
void AppendJSONAttr(std::string& out, const Attr& a);

// A text value, double-quoted (Go's %q) when it is empty or holds blanks,
// "=", quotes or unprintable bytes.
void AppendTextString(std::string& out, std::string_view s);
// A record's message for the text handlers: as it is, or double-quoted
// (Go's %q) when it holds control characters or invalid UTF-8, so that no
// message can forge a line or send terminal escape sequences.
void AppendTextMessage(std::string& out, std::string_view s);
// The text-handler form of a resolved, non-group value.
std::string TextValue(const Value& v);

// "INFO", "ERROR+4", "DEBUG-4" (slog.Level.String).
std::string LevelName(Level l);
// RFC 3339 with up to nine fractional digits, in the local time zone.
std::string LocalRFC3339Nano(const base::Time& t);
// The local time zone's offset at `t`, in seconds east of UTC.
int32_t LocalOffset(const base::Time& t);

}  // namespace wendrel::logging::detail
