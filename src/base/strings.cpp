/*
 * Turns durations, time stamps, quoted strings, booleans and percent-encoded text to and from
 * their text forms, and compares, trims and repairs UTF-8. The functions work on their arguments
 * alone, apart from the clock read in Time::Now, and report bad input through a Result or an empty
 * optional. Both RFC 3339 formatters and the time-of-day text go through split, which shifts the
 * instant by an offset and breaks it into calendar fields; ParseRFC3339 runs the inverse date
 * arithmetic. Both parsers quote the rejected input with timeQuote rather than Quote, so their
 * error texts escape non-ASCII bytes one by one.
 */
#include "base/strings.h"

#include <utf8proc.h>

#include <cmath>
#include <ctime>
#include <limits>

#include "base/utf8.h"

namespace wendrel::base {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// Go's strconv.IsPrint: letters, marks, numbers, punctuation, symbols and
// the ASCII space.
bool isPrint(int32_t r) {
  if (r < 0x80) return r >= 0x20 && r < 0x7F;
  switch (utf8proc_category(r)) {
    case UTF8PROC_CATEGORY_LU:
    case UTF8PROC_CATEGORY_LL:
    case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_LO:
    case UTF8PROC_CATEGORY_MN:
    case UTF8PROC_CATEGORY_MC:
    case UTF8PROC_CATEGORY_ME:
    case UTF8PROC_CATEGORY_ND:
    case UTF8PROC_CATEGORY_NL:
    case UTF8PROC_CATEGORY_NO:
    case UTF8PROC_CATEGORY_PC:
    case UTF8PROC_CATEGORY_PD:
    case UTF8PROC_CATEGORY_PS:
    case UTF8PROC_CATEGORY_PE:
    case UTF8PROC_CATEGORY_PI:
    case UTF8PROC_CATEGORY_PF:
    case UTF8PROC_CATEGORY_PO:
    case UTF8PROC_CATEGORY_SM:
    case UTF8PROC_CATEGORY_SC:
    case UTF8PROC_CATEGORY_SK:
    case UTF8PROC_CATEGORY_SO:
      return true;
    default:
      return false;
  }
}

// Writes the highest nibble first, padded with zeros to exactly `digits` places: v = 0xA0 with 4
// digits gives "00a0". Higher bits of v would be cut off, so the caller has to pick a wide enough
// count.
void appendHexDigits(std::string& out, uint32_t v, int digits) {
  for (int s = (digits - 1) * 4; s >= 0; s -= 4) out.push_back(kHex[(v >> s) & 0xF]);
}

// The time package's own quoting for error texts: non-ASCII and control
// bytes as \x escapes, quotes and backslashes escaped.
std::string timeQuote(std::string_view s) {
  std::string out = "\"";
  // Works on bytes, not runes: a "µ" comes out as \xc2\xb5 here, while Quote keeps it as it is.
  for (size_t i = 0; i < s.size(); i++) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80 || c < ' ') {
      out += "\\x";
      appendHexDigits(out, c, 2);
    } else {
      if (c == '"' || c == '\\') out.push_back('\\');
      out.push_back(static_cast<char>(c));
    }
  }
  out.push_back('"');
  return out;
}

}  // namespace

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  for (size_t i = 0; i < s.size();) {
    const utf8::Rune d = utf8::DecodeRune(s.substr(i));
    // Just one byte is consumed, so decoding resumes at the very next byte and valid text after a
    // broken sequence is kept.
    if (utf8::IsInvalid(d)) {
      out += "\\x";
      appendHexDigits(out, static_cast<unsigned char>(s[i]), 2);
      i += 1;
      continue;
    }
    const auto r = static_cast<int32_t>(d.rune);
    i += d.size;
    // Both characters are printable, so this test has to come before isPrint or they would be
    // written without their backslash.
    if (r == '"' || r == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(r));
      continue;
    }
    if (isPrint(r)) {
      utf8::AppendRune(out, d.rune);
      continue;
    }
    switch (r) {
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      default:
        if (r < ' ' || r == 0x7F) {
          out += "\\x";
          appendHexDigits(out, static_cast<uint32_t>(r), 2);
        } else if (r < 0x10000) {
          out += "\\u";
          appendHexDigits(out, static_cast<uint32_t>(r), 4);
        } else {
          out += "\\U";
          appendHexDigits(out, static_cast<uint32_t>(r), 8);
        }
    }
  }
  out.push_back('"');
  return out;
}

namespace {

// Writes the fraction of v (prec digits) into the tail of buf, dropping
// trailing zeros, as Go's fmtFrac.
size_t fmtFrac(char* buf, size_t w, uint64_t* v, int prec) {
  // Digits come out lowest first, and `print` stays set from the first non-zero one, which is what
  // drops the trailing zeros. With *v = 1500 and prec = 3, two zeros are skipped, ".5" is written
  // and *v is left at 1, the whole part the caller prints next.
  bool print = false;
  for (int i = 0; i < prec; i++) {
    uint64_t digit = *v % 10;
    print = print || digit != 0;
    if (print) buf[--w] = static_cast<char>('0' + digit);
    *v /= 10;
  }
  if (print) buf[--w] = '.';
  return w;
}

size_t fmtInt(char* buf, size_t w, uint64_t v) {
  // The loop below writes nothing for zero, yet "1m0s" needs its digit.
  if (v == 0) {
    buf[--w] = '0';
  } else {
    while (v > 0) {
      buf[--w] = static_cast<char>('0' + v % 10);
      v /= 10;
    }
  }
  return w;
}

}  // namespace

// Fills buf from its end towards its start, so each unit letter is written before its number and
// the sign comes last; w is the index of the first used byte. The longest text,
// "-2562047h47m16.854775808s", takes 25 of the 32 bytes.
std::string FormatDuration(std::chrono::nanoseconds d) {
  char buf[32];
  size_t w = sizeof(buf);
  int64_t n = d.count();
  uint64_t u = static_cast<uint64_t>(n);
  bool neg = n < 0;
  // Negating the unsigned value also works for the lowest int64, whose magnitude 2^63 has no
  // positive int64 counterpart.
  if (neg) u = -u;
  constexpr uint64_t kSecond = 1000000000;
  if (u < kSecond) {
    int prec = 0;
    buf[--w] = 's';
    if (u == 0) return "0s";
    if (u < 1000) {
      prec = 0;
      buf[--w] = 'n';
    } else if (u < 1000000) {
      prec = 3;
      // The buffer grows backwards, so the second byte of the UTF-8 pair goes in first.
      buf[--w] = '\xB5';  // "µ" is C2 B5
      buf[--w] = '\xC2';
    } else {
      prec = 6;
      buf[--w] = 'm';
    }
    w = fmtFrac(buf, w, &u, prec);
    w = fmtInt(buf, w, u);
  } else {
    buf[--w] = 's';
    w = fmtFrac(buf, w, &u, 9);
    // fmtFrac has reduced u to whole seconds by now. For 90.5 s it wrote ".5" and left 90, so this
    // writes 30 and the minutes branch adds 1: "1m30.5s". Once a larger unit is present the
    // smaller ones are printed even when zero, as in "1h0m0s".
    w = fmtInt(buf, w, u % 60);
    u /= 60;
    if (u > 0) {
      buf[--w] = 'm';
      w = fmtInt(buf, w, u % 60);
      u /= 60;
      if (u > 0) {
        buf[--w] = 'h';
        w = fmtInt(buf, w, u);
      }
    }
  }
  if (neg) buf[--w] = '-';
  return std::string(buf + w, sizeof(buf) - w);
}

Result<std::chrono::nanoseconds> ParseDuration(std::string_view s) {
  // s shrinks as it is parsed, so the error texts need the whole input kept here.
  const std::string_view orig = s;
  auto invalid = [&] { return New("time: invalid duration " + timeQuote(orig)); };
  // Magnitude of the lowest int64. The sum is built unsigned up to this bound, and the limit for
  // positive values, one lower, is applied after the loop.
  constexpr uint64_t kMaxNeg = uint64_t{1} << 63;
  uint64_t d = 0;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // Zero is the one number accepted without a unit; the sign is already gone, so "+0" and "-0"
  // pass too.
  if (s == "0") return std::chrono::nanoseconds(0);
  if (s.empty()) return invalid();
  while (!s.empty()) {
    // v holds the digits before the point, f those after it as an integer, and scale the matching
    // power of ten: "1.25s" gives v = 1, f = 25, scale = 100.
    uint64_t v = 0, f = 0;
    double scale = 1;
    if (!(s[0] == '.' || (s[0] >= '0' && s[0] <= '9'))) return invalid();
    // [0-9]*
    size_t pl = s.size();
    size_t i = 0;
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; i++) {
      // Tested before multiplying, so v * 10 plus a digit cannot wrap in 64 bits; the check after
      // it catches a last digit that passes the bound.
      if (v > kMaxNeg / 10) return invalid();
      v = v * 10 + static_cast<uint64_t>(s[i] - '0');
      if (v > kMaxNeg) return invalid();
    }
    s.remove_prefix(i);
    bool pre = pl != s.size();
    // (\.[0-9]*)?
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      pl = s.size();
      bool overflow = false;
      i = 0;
      for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; i++) {
        // Fraction digits beyond what f can hold are consumed but ignored: they cost precision and
        // do not make the input invalid.
        if (overflow) continue;
        if (f > (kMaxNeg - 1) / 10) {
          overflow = true;
          continue;
        }
        uint64_t y = f * 10 + static_cast<uint64_t>(s[i] - '0');
        if (y > kMaxNeg) {
          overflow = true;
          continue;
        }
        f = y;
        scale *= 10;
      }
      s.remove_prefix(i);
      post = pl != s.size();
    }
    // A lone point has digits on neither side, so ".s" is rejected, while "1.s" and ".5s" are
    // accepted.
    if (!pre && !post) return invalid();
    // unit
    i = 0;
    // The unit runs up to the next digit or point, so "1h30m" splits before the 3. Blanks and
    // inner signs become part of the unit: "1h -5m" fails with the unknown unit "h -".
    for (; i < s.size(); i++) {
      char c = s[i];
      if (c == '.' || (c >= '0' && c <= '9')) break;
    }
    if (i == 0) return New("time: missing unit in duration " + timeQuote(orig));
    std::string_view u = s.substr(0, i);
    s.remove_prefix(i);
    uint64_t unit;
    if (u == "ns") unit = 1;
    else if (u == "us" || u == "\xC2\xB5s" || u == "\xCE\xBCs") unit = 1000;
    else if (u == "ms") unit = 1000000;
    else if (u == "s") unit = 1000000000;
    else if (u == "m") unit = 60ull * 1000000000;
    else if (u == "h") unit = 3600ull * 1000000000;
    else return New("time: unknown unit " + timeQuote(u) + " in duration " + timeQuote(orig));
    // Dividing the bound avoids an overflowing product: for "h", 2562047 passes and 2562048 is
    // rejected.
    if (v > kMaxNeg / unit) return invalid();
    v *= unit;
    if (f > 0) {
      // For "1.5h", f = 5 and scale = 10 give 5 * 3.6e11 = 1.8e12 ns, the half hour. The cast
      // truncates anything below a nanosecond, so "1.5ns" becomes 1 ns.
      v += static_cast<uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
      if (v > kMaxNeg) return invalid();
    }
    d += v;
    if (d > kMaxNeg) return invalid();
  }
  // Has to precede the positive limit below: a magnitude of exactly 2^63 is valid with a minus
  // sign and too large without one.
  if (neg) return std::chrono::nanoseconds(static_cast<int64_t>(-d));
  if (d > kMaxNeg - 1) return invalid();
  return std::chrono::nanoseconds(static_cast<int64_t>(d));
}

// ---- time ----

namespace {

constexpr int64_t kNanosPerSec = 1000000000;

// Days since 1970-01-01 for a proleptic Gregorian date (H. Hinnant).
int64_t daysFromCivil(int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, so January and February belong to the year before and the leap
  // day falls at the very end. For 1970-01-01 that gives y = 1969, era = 4, yoe = 369, doy = 306
  // and doe = 135080; 4 * 146097 + 135080 - 719468 is 0.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

void civilFromDays(int64_t z, int64_t* y, unsigned* m, unsigned* d) {
  z += 719468;
  // Integer division truncates towards zero, so negative values are shifted first to round the era
  // down and keep doe within 0 to 146096.
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  // Takes the leap days out before dividing by 365. The last term matters on the final day of an
  // era: doe = 146096 gives 145999 / 365 = 399, where without it the result would be 400.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  *d = doy - (153 * mp + 2) / 5 + 1;
  *m = mp < 10 ? mp + 3 : mp - 9;
  *y = static_cast<int64_t>(yoe) + era * 400 + (*m <= 2);
}

// Rounds down where / truncates: -1 over 86400 gives -1, not 0.
int64_t floorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

struct Fields {
  int64_t year;
  unsigned month, day, hour, min, sec;
  int64_t nanos;
};

// The floored day keeps sod within 0 to 86399 before the epoch too: second -1 at offset 0 is day
// -1 with sod 86399, so 1969-12-31 23:59:59.
Fields split(const Time& t, int32_t offset) {
  const int64_t secs = t.unix_seconds + offset;
  const int64_t days = floorDiv(secs, 86400);
  const int64_t sod = secs - days * 86400;
  Fields f{};
  civilFromDays(days, &f.year, &f.month, &f.day);
  f.hour = static_cast<unsigned>(sod / 3600);
  f.min = static_cast<unsigned>(sod / 60 % 60);
  f.sec = static_cast<unsigned>(sod % 60);
  f.nanos = t.nanos;
  return f;
}

std::string formatRFC3339(const Time& t, bool nano) {
  Fields f = split(t, t.offset_seconds);
  std::string out = fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", f.year, f.month, f.day,
                                f.hour, f.min, f.sec);
  if (nano && f.nanos != 0) {
    // Padding to nine digits comes before stripping zeros, as leading zeros carry the value:
    // 42000000 becomes "042000000", then "042".
    std::string frac = fmt::format("{:09d}", f.nanos);
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    out += '.';
    out += frac;
  }
  if (t.offset_seconds == 0) {
    out += 'Z';
  } else {
    int32_t off = t.offset_seconds;
    char sign = '+';
    // The sign is split off first because / and % of a negative offset would give negative parts:
    // -19800 prints as "-05:30". Seconds within the offset are not printed.
    if (off < 0) {
      sign = '-';
      off = -off;
    }
    out += fmt::format("{}{:02d}:{:02d}", sign, off / 3600, off / 60 % 60);
  }
  return out;
}

bool isLeap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

unsigned daysIn(unsigned m, int64_t y) {
  static const unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (m == 2 && isLeap(y)) return 29;
  // m has to be 1 to 12, as it indexes the table directly.
  return kDays[m - 1];
}

}  // namespace

Time Time::Now() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return FromUnix(ts.tv_sec, static_cast<int32_t>(ts.tv_nsec));
}

Time Time::FromUnixNanos(int64_t unix_nanos, int32_t offset_seconds) {
  // Remainder first: multiplying the floored seconds back could overflow.
  int64_t secs = unix_nanos / kNanosPerSec;
  int64_t rem = unix_nanos % kNanosPerSec;
  // The remainder takes the sign of the dividend, so -1 ns arrives as 0 s and -1 ns and is turned
  // into -1 s and 999999999 ns, keeping nanos non-negative.
  if (rem < 0) {
    rem += kNanosPerSec;
    --secs;
  }
  return FromUnix(secs, static_cast<int32_t>(rem), offset_seconds);
}

// Stores the parts as given, without carrying: nanos outside 0 to 999999999 would break the
// formatting and the equality of equal instants.
Time Time::FromUnix(int64_t secs, int32_t nanos, int32_t offset_seconds) {
  Time t;
  t.unix_seconds = secs;
  t.nanos = nanos;
  t.offset_seconds = offset_seconds;
  return t;
}

int64_t Time::UnixNanos() const {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max(), kMin = std::numeric_limits<int64_t>::min();
  // Taking nanos off before dividing leaves room for the addition below. At 9223372036 s,
  // 854775807 ns still gives the exact maximum, and one more nanosecond saturates.
  if (unix_seconds > (kMax - nanos) / kNanosPerSec) return kMax;
  if (unix_seconds < kMin / kNanosPerSec) return kMin;
  return unix_seconds * kNanosPerSec + nanos;
}

std::string FormatRFC3339(const Time& t) { return formatRFC3339(t, false); }
std::string FormatRFC3339Nano(const Time& t) { return formatRFC3339(t, true); }

Result<Time> ParseRFC3339(std::string_view s) {
  // One text for every failure, in the form Go's time.ParseError prints.
  auto fail = [&] {
    return New("parsing time " + timeQuote(s) + " as \"2006-01-02T15:04:05Z07:00\": cannot parse " + timeQuote(s) +
               " as \"2006-01-02T15:04:05Z07:00\"");
  };
  bool ok = true;
  // A bad field clears the shared `ok` and yields `lo`, so parsing can go on to one check at the
  // end. A bad month therefore becomes 1, which keeps the daysIn index for the day field in range.
  auto num = [&](std::string_view p, unsigned lo, unsigned hi) -> unsigned {
    unsigned x = 0;
    for (char c : p) {
      if (c < '0' || c > '9') {
        ok = false;
        return lo;
      }
      x = x * 10 + static_cast<unsigned>(c - '0');
    }
    if (x < lo || x > hi) {
      ok = false;
      return lo;
    }
    return x;
  };
  // Covers the fixed part "2006-01-02T15:04:05", so the substr calls and the separator checks
  // below stay in bounds.
  if (s.size() < 19) return fail();
  unsigned year = num(s.substr(0, 4), 0, 9999);
  unsigned month = num(s.substr(5, 2), 1, 12);
  unsigned day = num(s.substr(8, 2), 1, daysIn(month, year));
  unsigned hour = num(s.substr(11, 2), 0, 23);
  unsigned min = num(s.substr(14, 2), 0, 59);
  unsigned sec = num(s.substr(17, 2), 0, 59);
  if (!ok || s[4] != '-' || s[7] != '-' || s[10] != 'T' || s[13] != ':' || s[16] != ':') return fail();
  std::string_view rest = s.substr(19);
  int64_t nanos = 0;
  // A point without a digit after it stays in `rest` and fails the zone check below.
  if (rest.size() >= 2 && rest[0] == '.' && rest[1] >= '0' && rest[1] <= '9') {
    size_t n = 1;
    int64_t scale = kNanosPerSec;
    while (n < rest.size() && rest[n] >= '0' && rest[n] <= '9') {
      if (scale > 1) {  // digits past nanoseconds are dropped
        scale /= 10;
        // Each digit adds its own place value: ".042" adds 0, 40000000 and 2000000 ns.
        nanos += (rest[n] - '0') * scale;
      }
      n++;
    }
    rest.remove_prefix(n);
  }
  int32_t offset = 0;
  if (rest != "Z") {
    if (rest.size() != 6) return fail();
    unsigned oh = num(rest.substr(1, 2), 0, 23);
    unsigned om = num(rest.substr(4, 2), 0, 59);
    // `ok` is tested again because the two num calls above may have cleared it since the first
    // check.
    if (!ok || (rest[0] != '+' && rest[0] != '-') || rest[3] != ':') return fail();
    offset = static_cast<int32_t>((oh * 60 + om) * 60);
    if (rest[0] == '-') offset = -offset;
  }
  int64_t days = daysFromCivil(year, month, day);
  // The fields are local time, so the offset is subtracted to reach UTC: 12:03:07+02:00 is stored
  // as 10:03:07, with 7200 kept as the offset.
  int64_t secs = days * 86400 + hour * 3600 + min * 60 + sec - offset;
  return Time::FromUnix(secs, static_cast<int32_t>(nanos), offset);
}

std::string FormatTimeOfDayMillis(const Time& t) {
  Fields f = split(t, 0);
  // Milliseconds are truncated, so 999999999 ns prints as .999 and does not roll into the next
  // second.
  return fmt::format("{:02d}:{:02d}:{:02d}.{:03d}", f.hour, f.min, f.sec, f.nanos / 1000000);
}

// ---- case ----

std::string AsciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool EqualFoldAscii(std::string_view a, std::string_view b) {
  // ASCII folding keeps the length, so a size difference settles it; EqualFold cannot take this
  // shortcut.
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

namespace {

// A representative of the rune's simple case-folding class (Go's SimpleFold
// orbit): lower(upper(r)). The dotted capital I and dotless small i fold only
// to themselves in Go (their foldings are Turkic-only).
int32_t foldKey(int32_t r) {
  if (r == 0x130 || r == 0x131) return r;
  // Upper case comes first because some runes meet there alone: the long s U+017F is already lower
  // case, but its upper case is S, which then gives s.
  return utf8proc_tolower(utf8proc_toupper(r));
}

}  // namespace

bool EqualFold(std::string_view a, std::string_view b) {
  // Separate positions, since runes that fold together may differ in length: "k" is one byte and
  // the Kelvin sign U+212A is three.
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    const utf8::Rune ra = utf8::DecodeRune(a.substr(i));
    const utf8::Rune rb = utf8::DecodeRune(b.substr(j));
    if (utf8::IsInvalid(ra) || utf8::IsInvalid(rb)) {
      // Invalid bytes match only the same byte.
      if (!utf8::IsInvalid(ra) || !utf8::IsInvalid(rb) || a[i] != b[j]) return false;
    } else if (ra.rune != rb.rune &&
               foldKey(static_cast<int32_t>(ra.rune)) != foldKey(static_cast<int32_t>(rb.rune))) {
      return false;
    }
    i += ra.size;
    j += rb.size;
  }
  return i == a.size() && j == b.size();
}

std::string ToValidUTF8(std::string_view s) {
  std::string out;
  // A starting size and no upper bound: an invalid byte can grow into the three bytes of U+FFFD.
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    const utf8::Rune d = utf8::DecodeRune(s.substr(i));
    if (utf8::IsInvalid(d))
      utf8::AppendRune(out, utf8::kRuneError);
    else
      out.append(s.substr(i, d.size));
    i += d.size;
  }
  return out;
}

// Matches whole spellings, so "tRUE", " true" and the empty string give nullopt.
std::optional<bool> ParseBool(std::string_view s) {
  for (auto t : {"1", "t", "T", "TRUE", "true", "True"})
    if (s == t) return true;
  for (auto f : {"0", "f", "F", "FALSE", "false", "False"})
    if (s == f) return false;
  return std::nullopt;
}

bool IsURLUnreserved(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

std::string PercentEncode(std::string_view s, bool (*keep)(unsigned char), bool spaceAsPlus) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  // Sized in a first pass, then written in place.
  size_t extra = 0;
  // This count has to follow the same rules as the writing loop below, which does no bounds check.
  // "a b/c" with spaceAsPlus needs 2 extra bytes, for the slash alone, and becomes "a+b%2Fc". In
  // both loops `keep` is asked first, so a predicate that accepts a space wins over spaceAsPlus.
  for (unsigned char c : s)
    if (!keep(c) && !(spaceAsPlus && c == ' ')) extra += 2;
  std::string out(s.size() + extra, '\0');
  char* w = out.data();
  for (unsigned char c : s) {
    if (keep(c)) {
      *w++ = static_cast<char>(c);
    } else if (spaceAsPlus && c == ' ') {
      *w++ = '+';
    } else {
      *w++ = '%';
      *w++ = kHex[c >> 4];
      *w++ = kHex[c & 15];
    }
  }
  return out;
}

size_t SpaceLen(std::string_view s, size_t i) {
  // i has to be less than s.size().
  auto c = static_cast<unsigned char>(s[i]);
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  if (c < 0x80) return 0;
  // substr stops at the end of s, so a sequence cut short there compares unequal and nothing is
  // read past the end.
  auto at = [&](std::string_view seq) { return s.substr(i, seq.size()) == seq; };
  if (at("\xC2\x85") || at("\xC2\xA0")) return 2;
  if (at("\xE1\x9A\x80") || at("\xE2\x80\xA8") || at("\xE2\x80\xA9") || at("\xE2\x80\xAF") ||
      at("\xE2\x81\x9F") || at("\xE3\x80\x80"))
    return 3;
  if (i + 2 < s.size() && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
      static_cast<unsigned char>(s[i + 2]) >= 0x80 && static_cast<unsigned char>(s[i + 2]) <= 0x8A)
    return 3;  // U+2000..U+200A
  return 0;
}

// The result is a view into the caller's bytes, valid as long as they are; input of white space
// alone gives an empty view.
std::string_view TrimSpace(std::string_view s) {
  while (!s.empty()) {
    size_t n = SpaceLen(s, 0);
    if (n == 0) break;
    s.remove_prefix(n);
  }
  // Trailing: scan forward and remember where the last non-space byte ended,
  // so a space rune is only ever recognised at a rune boundary.
  size_t end = 0;
  for (size_t i = 0; i < s.size();) {
    if (size_t n = SpaceLen(s, i)) {
      i += n;
    } else {
      // Stepping by one byte is enough inside a longer rune: the sequences SpaceLen knows start
      // with a lead byte, so a continuation byte matches none.
      end = ++i;
    }
  }
  return s.substr(0, end);
}

namespace {
// spaceAt(i) returns the byte length of the white space at i, or 0 for other text.
template <typename SpaceAt>
std::string collapseSpace(std::string_view s, SpaceAt spaceAt) {
  std::string out;
  out.reserve(s.size());
  bool pendingBlank = false;
  for (size_t i = 0; i < s.size();) {
    if (size_t n = spaceAt(i)) {
      // The blank is held back until another non-space byte arrives, which drops a trailing run,
      // and it is not set while out is empty, which drops a leading one: "  a \t b " becomes "a
      // b".
      pendingBlank = !out.empty();
      i += n;
      continue;
    }
    if (pendingBlank) out.push_back(' ');
    pendingBlank = false;
    out.push_back(s[i++]);
  }
  return out;
}
}  // namespace

std::string CollapseSpace(std::string_view s) {
  return collapseSpace(s, [s](size_t i) { return SpaceLen(s, i); });
}

std::string CollapseSpace(std::string_view s, std::string_view asciiSpace) {
  return collapseSpace(s, [s, asciiSpace](size_t i) -> size_t {
    // Compares single bytes, so asciiSpace should list ASCII characters; with " \t" a newline is
    // kept as text.
    return asciiSpace.find(s[i]) != std::string_view::npos ? 1 : 0;
  });
}

}  // namespace wendrel::base
