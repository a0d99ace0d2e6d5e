/*
 * Builds JSON text by appending to a caller's string. String escaping and number layout are free
 * functions, and the Writer on top of them adds only punctuation. Before a value or key is
 * written, sep() settles whether a comma is due, from a stack with one flag per open container and
 * a mark left by Key(). Begin and End calls push and pop that stack, so they must pair up, and
 * inside an object a Key() has to precede its value.
 */
#include "base/json_write.h"

#include <charconv>
#include <cmath>
#include <cstring>

#include "base/utf8.h"

namespace wendrel::base::json {

void AppendString(std::string& out, std::string_view s, bool escape_html) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  size_t i = 0;
  size_t start = 0;
  // Copies the pending run [start, i) in one append. Unescaped bytes only move i, so start has to
  // be reset after each escape or the run would be written twice.
  auto flush = [&](size_t upto) {
    if (upto > start) out.append(s.data() + start, upto - start);
  };
  constexpr uint64_t k01 = 0x0101010101010101ULL, k80 = 0x8080808080808080ULL;
  auto hasByte = [](uint64_t x, unsigned char c) {
    uint64_t y = x ^ (k01 * c);
    return (y - k01) & ~y;
  };
  while (i < s.size()) {
    // Skip eight plain bytes at a time (no control, quote, backslash,
    // non-ASCII or, when escaping HTML, <, > and &).
    while (i + 8 <= s.size()) {
      uint64_t x;
      std::memcpy(&x, s.data() + i, 8);
      // The top bit of a byte in special marks it as needing a closer look: below 0x20, equal to a
      // listed character, or non-ASCII through x itself. A borrow can also mark the byte above a
      // real match, which does no harm: the word already holds a match, and the code below tests
      // its bytes singly.
      uint64_t special = ((x - k01 * 0x20) & ~x) | hasByte(x, '"') | hasByte(x, '\\') | x;
      if (escape_html) special |= hasByte(x, '<') | hasByte(x, '>') | hasByte(x, '&');
      if (special & k80) break;
      i += 8;
    }
    if (i >= s.size()) break;
    auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      bool plain = b >= 0x20 && b != '"' && b != '\\' && !(escape_html && (b == '<' || b == '>' || b == '&'));
      if (plain) {
        ++i;
        continue;
      }
      flush(i);
      switch (b) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          out += "\\u00";
          out += kHex[b >> 4];
          out += kHex[b & 0xF];
      }
      ++i;
      start = i;
      continue;
    }
    const utf8::Rune d = utf8::DecodeRune(s.substr(i));
    const char32_t r = d.rune;
    const size_t n = d.size;
    if (utf8::IsInvalid(d)) {
      flush(i);
      out += "\\ufffd";
      ++i;
      start = i;
      continue;
    }
    // Applies whatever escape_html says.
    if (r == 0x2028 || r == 0x2029) {
      flush(i);
      out += r == 0x2028 ? "\\u2028" : "\\u2029";
      i += n;
      start = i;
      continue;
    }
    i += n;
  }
  flush(i);
  out += '"';
}

void AppendFloat64(std::string& out, double d) {
  if (!std::isfinite(d)) {
    out += "null";
    return;
  }
  // Shortest digits that read back as d, then laid out as Go's
  // strconv.FormatFloat(d, 'f' or 'e', -1, 64) would.
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(r.ptr - buf));  // "-1.2345e+17"
  bool neg = !sci.empty() && sci[0] == '-';
  if (neg) sci.remove_prefix(1);
  size_t epos = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, epos))
    if (c != '.') digits += c;
  int exp = 0;
  {
    std::string_view es = sci.substr(epos + 1);
    bool eneg = es[0] == '-';
    // The sign has to go first, because from_chars doesn't accept a leading '+'.
    es.remove_prefix(1);
    std::from_chars(es.data(), es.data() + es.size(), exp);
    if (eneg) exp = -exp;
  }
  double a = std::fabs(d);
  if (neg) out += '-';
  // Zero is below 1e-6 too, so without the a != 0 test it would come out in exponent form.
  if (a != 0 && (a < 1e-6 || a >= 1e21)) {
    out += digits[0];
    if (digits.size() > 1) {
      out += '.';
      out.append(digits, 1, std::string::npos);
    }
    out += 'e';
    out += exp < 0 ? '-' : '+';
    // Go writes at least two exponent digits and then trims "e-07" to
    // "e-7"; in this range a positive exponent always has two or more.
    out += std::to_string(exp < 0 ? -exp : exp);
    return;
  }
  // Fixed: the decimal point sits after digit (exp + 1).
  int point = exp + 1;
  // Three layouts: 1.2e-04 has digits "12" and point -3, giving 0.00012; 1.5e+03 has "15" and
  // point 4, giving 1500; 1.2345e+03 has "12345" and point 4, giving 1234.5.
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-point), '0');
    out += digits;
  } else if (static_cast<size_t>(point) >= digits.size()) {
    out += digits;
    out.append(static_cast<size_t>(point) - digits.size(), '0');
  } else {
    out.append(digits, 0, static_cast<size_t>(point));
    out += '.';
    out.append(digits, static_cast<size_t>(point), std::string::npos);
  }
}

// Runs once before each key or value. For {"a":1,"b":2} the first key clears the container's flag,
// the value 1 uses up after_key_ and gets no comma, and the second key finds the flag cleared and
// writes one. At top level the stack is empty, so nothing is written.
void Writer::sep() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (!first_.empty()) {
    if (!first_.back()) out_ += ',';
    first_.back() = false;
  }
}

Writer& Writer::BeginObject() {
  sep();
  out_ += '{';
  first_.push_back(true);
  return *this;
}
Writer& Writer::EndObject() {
  out_ += '}';
  // The enclosing container's flag was cleared when this object began, so a following sibling gets
  // its comma.
  if (!first_.empty()) first_.pop_back();
  return *this;
}
Writer& Writer::BeginArray() {
  sep();
  out_ += '[';
  first_.push_back(true);
  return *this;
}
Writer& Writer::EndArray() {
  out_ += ']';
  if (!first_.empty()) first_.pop_back();
  return *this;
}
Writer& Writer::Key(std::string_view k) {
  sep();
  AppendString(out_, k, opts_.escape_html);
  out_ += ':';
  after_key_ = true;
  return *this;
}
Writer& Writer::String(std::string_view s) {
  sep();
  AppendString(out_, s, opts_.escape_html);
  return *this;
}
Writer& Writer::Int(int64_t v) {
  sep();
  out_ += std::to_string(v);
  return *this;
}
Writer& Writer::Uint(uint64_t v) {
  sep();
  out_ += std::to_string(v);
  return *this;
}
Writer& Writer::Double(double v) {
  sep();
  AppendFloat64(out_, v);
  return *this;
}
Writer& Writer::Bool(bool v) {
  sep();
  out_ += v ? "true" : "false";
  return *this;
}
Writer& Writer::Null() {
  sep();
  out_ += "null";
  return *this;
}
Writer& Writer::Raw(std::string_view json) {
  sep();
  out_ += json;
  return *this;
}
// AppendAny writes straight to the output, so the separator is settled here, once for the whole
// value.
Writer& Writer::AnyValue(const Any& a) {
  sep();
  AppendAny(out_, a, opts_.escape_html);
  return *this;
}
Writer& Writer::StringMap(const std::map<std::string, std::string>& m) {
  BeginObject();
  for (const auto& [k, v] : m) Key(k).String(v);
  return EndObject();
}

}  // namespace wendrel::base::json
