/*
 * Turns attribute values, messages, levels and times into the text of a log line. For JSON,
 * AppendJSONAttr resolves a value, walks into groups and passes plain values to appendJSONValue,
 * and strings end up in AppendJSONString. For plain text, values and messages are written bare
 * unless their content calls for quotes, with a looser test for messages. The functions append to
 * the caller's string or return a new one and share no mutable state.
 */
#include "logging/format.h"

#include <ctime>

#include <fmt/format.h>

#include "base/utf8.h"

namespace wendrel::logging::detail {

namespace {

constexpr char kHex[] = "0123456789abcdef";

}  // namespace

// Accepts any bytes and still produces valid UTF-8 in a quoted JSON string, as broken input is
// replaced rather than copied.
void AppendJSONString(std::string& out, std::string_view s) {
  out += '"';
  for (size_t i = 0; i < s.size();) {
    // Unsigned, because a plain char may be negative for bytes from 0x80 up and would then pass
    // the ASCII test.
    auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      switch (b) {
        case '"':
        case '\\':
          out += '\\';
          out += static_cast<char>(b);
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        default:
          if (b < 0x20) {
            out += "\\u00";
            out += kHex[b >> 4];
            out += kHex[b & 0xF];
          } else {
            out += static_cast<char>(b);
          }
      }
      ++i;
      continue;
    }
    const base::utf8::Rune d = base::utf8::DecodeRune(s.substr(i));
    if (base::utf8::IsInvalid(d)) {
      out += "\\ufffd";
      // Skips a single byte, so decoding resumes at the next one and valid text after a broken
      // byte is kept.
      ++i;
      continue;
    }
    // Both separators are legal inside JSON strings, but older JavaScript treats them as line
    // ends.
    if (d.rune == 0x2028 || d.rune == 0x2029) {
      out += d.rune == 0x2028 ? "\\u2028" : "\\u2029";
    } else {
      out.append(s.substr(i, d.size));
    }
    i += d.size;
  }
  out += '"';
}

namespace {

void appendJSONValue(std::string& out, const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Empty:
      out += "null";
      break;
    case Value::Kind::Bool:
      out += v.AsBool() ? "true" : "false";
      break;
    case Value::Kind::Int:
    case Value::Kind::Duration:  // nanoseconds, as slog writes a time.Duration
      out += std::to_string(v.AsInt());
      break;
    case Value::Kind::Uint:
      out += std::to_string(v.AsUint());
      break;
    case Value::Kind::Float: {
      std::string f = JSONFloat(v.AsFloat());
      if (f.empty()) {
        // encoding/json refuses NaN and infinities; slog writes the failure.
        AppendJSONString(out, "!ERROR:json: unsupported value: " + GoFloat(v.AsFloat()));
      } else {
        out += f;
      }
      break;
    }
    case Value::Kind::String:
      AppendJSONString(out, v.AsString());
      break;
    case Value::Kind::Time:
      AppendJSONString(out, base::FormatRFC3339Nano(v.AsTime()));
      break;
    case Value::Kind::Error:
      if (v.AsError())
        AppendJSONString(out, v.AsError().message());
      else
        out += "null";
      break;
    case Value::Kind::Object:
      // Copied without escaping, so the object must already hold valid JSON.
      out += v.AsJSON();
      break;
    case Value::Kind::Group:
    case Value::Kind::Deferred:
      break;  // handled by AppendJSONAttr
  }
}

}  // namespace

// Expects out to hold just the members of the current object, without its opening brace, because a
// non-empty out is what triggers the comma.
void AppendJSONAttr(std::string& out, const Attr& attr) {
  Value v = attr.value.Resolve();
  if (attr.key.empty() && v.kind() == Value::Kind::Empty) return;
  if (v.kind() == Value::Kind::Group) {
    const auto& members = v.AsGroup();
    if (members.empty()) return;
    if (attr.key.empty()) {
      // A group without a key adds its members to the enclosing object.
      for (const auto& m : members) AppendJSONAttr(out, m);
      return;
    }
    if (!out.empty()) out += ',';
    AppendJSONString(out, attr.key);
    out += ":{";
    // A separate buffer, so that the first member finds it empty and writes no comma. Appending to
    // out directly would give {"g":{,"b":2}} instead of {"g":{"b":2}}.
    std::string inner;
    for (const auto& m : members) AppendJSONAttr(inner, m);
    out += inner;
    out += '}';
    return;
  }
  if (!out.empty()) out += ',';
  AppendJSONString(out, attr.key);
  out += ':';
  appendJSONValue(out, v);
}

void AppendTextString(std::string& out, std::string_view s) {
  // An empty value is written as a pair of quotes, so it stays visible after its key.
  bool quote = s.empty();
  for (size_t i = 0; i < s.size() && !quote;) {
    auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      // Spaces, equals signs and quotes would blur where a key=value pair ends.
      if (b <= ' ' || b == '=' || b == '"' || b == 0x7F) quote = true;
      ++i;
      continue;
    }
    const base::utf8::Rune d = base::utf8::DecodeRune(s.substr(i));
    const char32_t rune = d.rune;
    // Invalid bytes and the non-printing Unicode spaces force quoting.
    if (base::utf8::IsInvalid(d) || rune == 0x85 || rune == 0xA0 || rune == 0x2028 || rune == 0x2029 || rune == 0xFEFF ||
        (rune >= 0x80 && rune < 0xA0) || (rune >= 0x2000 && rune <= 0x200F))
      quote = true;
    i += d.size;
  }
  if (quote)
    out += base::Quote(s);
  else
    out.append(s);
}

// Looser than AppendTextString: a=b c stays bare here but is quoted there, and an empty message
// adds nothing.
void AppendTextMessage(std::string& out, std::string_view s) {
  bool quote = false;
  for (size_t i = 0; i < s.size() && !quote;) {
    auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      quote = b < 0x20 || b == 0x7F;
      ++i;
      continue;
    }
    const base::utf8::Rune d = base::utf8::DecodeRune(s.substr(i));
    const char32_t rune = d.rune;
    // Invalid bytes (0x9B is CSI on an 8-bit terminal), the C1 controls and
    // the Unicode line and paragraph separators.
    quote = base::utf8::IsInvalid(d) || (rune >= 0x80 && rune < 0xA0) || rune == 0x2028 || rune == 0x2029;
    i += d.size;
  }
  if (quote)
    out += base::Quote(s);
  else
    out.append(s);
}

std::string TextValue(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Time: {
      // RFC 3339 with milliseconds, as slog's text handler writes times.
      const base::Time& t = v.AsTime();
      std::string s = base::FormatRFC3339(t);
      // Rounds down: 1999999 nanoseconds give 1 millisecond.
      int64_t ms = t.nanos / 1000000;
      // The date and time to the second fill the first 19 characters, so starting there skips the
      // hyphens of the date. With 45 ms, 07:08:09+02:00 becomes 07:08:09.045+02:00.
      auto zone = s.find_first_of("Z+-", 19);
      return s.substr(0, zone) + fmt::format(".{:03d}", ms) + s.substr(zone);
    }
    default:
      return v.Text();
  }
}

std::string LevelName(Level l) {
  auto str = [](const char* name, int delta) {
    return delta == 0 ? std::string(name) : fmt::format("{}{:+d}", name, delta);
  };
  // Levels between two names count up from the lower one, so kInfo + 2 is INFO+2. Those below
  // debug also land here and get a negative offset, such as DEBUG-1.
  if (l < kInfo) return str("DEBUG", l - kDebug);
  if (l < kWarn) return str("INFO", l - kInfo);
  if (l < kError) return str("WARN", l - kWarn);
  return str("ERROR", l - kError);
}

// The offset in force at the time t itself, so a record from the other side of a clock change gets
// its own offset. It falls back to 0, which is UTC, when the conversion fails.
int32_t LocalOffset(const base::Time& t) {
  const auto secs = static_cast<time_t>(t.unix_seconds);
  struct tm tm {};
  if (localtime_r(&secs, &tm) == nullptr) return 0;
  return static_cast<int32_t>(tm.tm_gmtoff);
}

std::string LocalRFC3339Nano(const base::Time& t) {
  base::Time local = t;
  // Changes the zone the time is shown in, on a copy; the instant stays the same.
  local.offset_seconds = LocalOffset(t);
  return base::FormatRFC3339Nano(local);
}

}  // namespace wendrel::logging::detail
