/*
 * Builds logging values of several kinds, renders them as text, and formats floats for text and
 * JSON output. The factories store their payload in a Value tagged with a kind, and Text switches
 * on that tag to choose which member to read. Groups and deferred values lead back into Text, the
 * latter through Resolve. Floats are first reduced to bare digits and an exponent, then laid out
 * in fixed or exponent form, and the two float formatters differ in where they switch between
 * these.
 */
#include <charconv>
#include <cmath>
#include <ctime>

#include "logging/format.h"
#include "logging/log.h"

namespace wendrel::logging {

Value Value::Group(std::vector<Attr> attrs) {
  Value v;
  v.kind_ = Kind::Group;
  v.g_ = std::make_shared<const std::vector<Attr>>(std::move(attrs));
  return v;
}

Value Value::Deferred(std::function<Value()> fn) {
  Value v;
  v.kind_ = Kind::Deferred;
  v.f_ = std::make_shared<const std::function<Value()>>(std::move(fn));
  return v;
}

Value Value::Object(std::string text, std::string json) {
  Value v;
  v.kind_ = Kind::Object;
  v.s_ = std::move(text);
  v.raw_ = std::make_shared<const std::string>(std::move(json));
  return v;
}

// Builds both renderings in one pass: the items a and b give [a b] as text, while the JSON form
// puts commas between them. An empty list gives [] in both.
Value Value::Strings(const std::vector<std::string>& items) {
  std::string text = "[";
  std::string json = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) {
      text += ' ';
      json += ',';
    }
    text += items[i];
    detail::AppendJSONString(json, items[i]);
  }
  text += ']';
  json += ']';
  return Object(std::move(text), std::move(json));
}

Value Value::Resolve() const {
  // A deferred value may itself yield a deferred value; follow a bounded chain
  // (slog stops after 100 steps as well).
  Value v = *this;
  for (int i = 0; i < 100 && v.kind_ == Kind::Deferred; ++i) v = (*v.f_)();
  // The result is never deferred, because a chain still unresolved after 100 calls is replaced by
  // this message. Text relies on that when it calls itself on the result.
  if (v.kind_ == Kind::Deferred) return Value(std::string("LogValue called too many times on Value of type deferred"));
  return v;
}

std::string Value::Text() const {
  switch (kind_) {
    case Kind::Empty:
      return "<nil>";
    case Kind::Bool:
      return i_ ? "true" : "false";
    case Kind::Int:
      return std::to_string(i_);
    case Kind::Uint:
      return std::to_string(u_);
    case Kind::Float:
      return detail::GoFloat(d_);
    case Kind::String:
    case Kind::Object:
      return s_;
    case Kind::Duration:
      return base::FormatDuration(AsDuration());
    case Kind::Time:
      return base::FormatRFC3339Nano(t_);
    case Kind::Error:
      return e_ ? e_.message() : "<nil>";
    case Kind::Group: {
      std::string out = "[";
      for (size_t i = 0; i < g_->size(); ++i) {
        if (i > 0) out += ' ';
        out += (*g_)[i].key;
        out += '=';
        // A nested group prints in its own brackets, as in [a=1 g=[b=2]], and a deferred member
        // has its function called at this point.
        out += (*g_)[i].value.Text();
      }
      return out + "]";
    }
    case Kind::Deferred:
      return Resolve().Text();
  }
  return "";
}

Attr SentrySkip() { return Attr{"sentry.skip", Value(true)}; }

namespace detail {

namespace {

// Shortest round-trip digits of |f| and its decimal exponent (d.ddd × 10^exp).
void shortestDigits(double f, std::string& digits, int& exp) {
  char buf[64];
  // The sign is left to the callers. 1500 is written as 1.5e+03, which ends up as digits 15 and
  // exp 3.
  auto res = std::to_chars(buf, buf + sizeof buf, std::fabs(f), std::chars_format::scientific);
  std::string_view s(buf, static_cast<size_t>(res.ptr - buf));
  auto e = s.find('e');
  std::string_view mant = s.substr(0, e);
  exp = std::stoi(std::string(s.substr(e + 1)));
  digits.clear();
  for (char c : mant)
    if (c != '.') digits += c;
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
}

std::string fixedFrom(const std::string& digits, int exp) {
  // value = 0.digits × 10^(exp+1)
  int dp = exp + 1;
  std::string out;
  // With digits 15, exp -3 gives dp -2 and 0.0015, exp 0 gives dp 1 and 1.5, and exp 3 gives dp 4
  // and 1500.
  if (dp <= 0) {
    out = "0.";
    out.append(static_cast<size_t>(-dp), '0');
    out += digits;
  } else if (static_cast<size_t>(dp) >= digits.size()) {
    out = digits;
    out.append(static_cast<size_t>(dp) - digits.size(), '0');
  } else {
    out = digits.substr(0, static_cast<size_t>(dp)) + "." + digits.substr(static_cast<size_t>(dp));
  }
  return out;
}

// Needs at least one digit. Digits 15 with exp 7 give 1.5e+07 when minExpDigits is 2, and 1.5e+7
// when it is 1.
std::string expFrom(const std::string& digits, int exp, int minExpDigits) {
  std::string out(1, digits[0]);
  if (digits.size() > 1) out += "." + digits.substr(1);
  out += 'e';
  out += exp < 0 ? '-' : '+';
  std::string e = std::to_string(exp < 0 ? -exp : exp);
  while (static_cast<int>(e.size()) < minExpDigits) e.insert(e.begin(), '0');
  return out + e;
}

}  // namespace

std::string GoFloat(double f) {
  if (std::isnan(f)) return "NaN";
  if (std::isinf(f)) return f > 0 ? "+Inf" : "-Inf";
  std::string sign = std::signbit(f) ? "-" : "";
  // Negative zero keeps its sign here and prints as -0, whereas JSONFloat returns a plain 0.
  if (f == 0) return sign + "0";
  std::string digits;
  int exp;
  shortestDigits(f, digits, exp);
  // 100000 has exp 5 and stays fixed, while 1000000 has exp 6 and becomes 1e+06.
  if (exp < -4 || exp >= 6) return sign + expFrom(digits, exp, 2);
  return sign + fixedFrom(digits, exp);
}

std::string JSONFloat(double f) {
  // JSON has no spelling for NaN or infinity, so the caller gets an empty string and has to handle
  // it.
  if (std::isnan(f) || std::isinf(f)) return "";
  std::string sign = std::signbit(f) && f != 0 ? "-" : "";
  if (f == 0) return "0";
  double a = std::fabs(f);
  std::string digits;
  int exp;
  shortestDigits(f, digits, exp);
  if (a < 1e-6 || a >= 1e21) return sign + expFrom(digits, exp, 1);
  return sign + fixedFrom(digits, exp);
}

}  // namespace detail

}  // namespace wendrel::logging
