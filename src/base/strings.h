// Text helpers shared by every package: Go's %q quoting, Go's duration text,
// RFC 3339 time stamps, boolean texts and percent-encoding.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace wendrel::base {

// Go's strconv.Quote (the %q verb): double quotes, \a \b \f \n \r \t \v \\ \",
// \xNN for bytes of invalid UTF-8, \uNNNN / \UNNNNNNNN for runes that Go's
// strconv.IsPrint rejects; printable runes kept as they are.
std::string Quote(std::string_view s);

// Go's time.Duration.String: "1h0m0s", "1m30s", "2.5s", "850ms", "1.5µs",
// "0s", negative values with a leading "-".
std::string FormatDuration(std::chrono::nanoseconds d);

// Parses Go's duration syntax (time.ParseDuration): "300ms", "-1.5h",
// "2h45m", units ns, us, µs, ms, s, m, h. Errors use Go's texts
// (`time: invalid duration "x"`, `time: missing unit in duration "1"`,
// `time: unknown unit "x" in duration "1x"`).
Result<std::chrono::nanoseconds> ParseDuration(std::string_view s);

// A wall-clock instant with the UTC offset it was written in (Go's time.Time
// with a fixed zone), as whole seconds since the Unix epoch and the
// nanoseconds within the second, so that every year RFC 3339 can write
// (0000 to 9999) is representable. The zero value is Go's zero time,
// 0001-01-01T00:00:00Z, as a record member never set reads in Go. Build
// one with Now, FromUnixNanos or FromUnix.
struct Time {
  // Seconds from the epoch to Go's zero time.
  static constexpr int64_t kZeroUnixSeconds = -62135596800;

  int64_t unix_seconds = kZeroUnixSeconds;  // floor of the instant, in seconds since 1970-01-01T00:00:00Z
  int32_t nanos = 0;                        // within the second: 0 to 999999999
  int32_t offset_seconds = 0;               // east of UTC

  Time() = default;
  static Time Now();  // UTC
  // The instant `unix_nanos` nanoseconds after the epoch (before it when negative).
  static Time FromUnixNanos(int64_t unix_nanos, int32_t offset_seconds = 0);
  // The instant `secs` seconds and `nanos` (0 to 999999999) after the epoch.
  static Time FromUnix(int64_t secs, int32_t nanos, int32_t offset_seconds = 0);
  // Nanoseconds since the epoch; saturates outside what int64 holds (years
  // 1678 to 2262).
  int64_t UnixNanos() const;
  // True for Go's zero time, whatever the offset (Go's Time.IsZero).
  bool IsZero() const { return unix_seconds == kZeroUnixSeconds && nanos == 0; }
  bool operator==(const Time&) const = default;
};

// RFC 3339 without fractional seconds, offset kept: "2026-12-17T10:03:07Z",
// "2026-12-17T12:03:07+02:00" (Go's time.RFC3339).
std::string FormatRFC3339(const Time& t);
// With nanoseconds, trailing zeros dropped (Go's time.RFC3339Nano).
std::string FormatRFC3339Nano(const Time& t);
// Parses RFC 3339 with optional fraction of up to 9 digits and "Z" or ±hh:mm.
Result<Time> ParseRFC3339(std::string_view s);
// "14:03:07.042": UTC time of day to the millisecond.
std::string FormatTimeOfDayMillis(const Time& t);

// Lower-case ASCII; leaves other bytes alone.
std::string AsciiLower(std::string_view s);
// ASCII case-insensitive equality.
bool EqualFoldAscii(std::string_view a, std::string_view b);
// Unicode simple case folding equality, as Go's strings.EqualFold; invalid
// UTF-8 bytes compare as themselves.
bool EqualFold(std::string_view a, std::string_view b);

// Replaces every invalid UTF-8 sequence by U+FFFD (as Go's strings.ToValidUTF8
// with "\uFFFD" per invalid byte, the way encoding/json writes strings).
std::string ToValidUTF8(std::string_view s);

// Go's strconv.ParseBool: "1", "t", "T", "TRUE", "true", "True" are true;
// "0", "f", "F", "FALSE", "false", "False" are false; nothing else is.
std::optional<bool> ParseBool(std::string_view s);

// RFC 3986's unreserved characters: ASCII letters and digits, '-', '.', '_'
// and '~'.
bool IsURLUnreserved(unsigned char c);

// Percent-encoding the way Go's net/url writes it: bytes `keep` accepts stay
// as they are, a space becomes '+' when `spaceAsPlus`, every other byte
// becomes %XX with upper-case hex digits.
std::string PercentEncode(std::string_view s, bool (*keep)(unsigned char), bool spaceAsPlus = false);

// The length in bytes of the white-space rune at s[i] as Go's unicode.IsSpace
// defines white space (ASCII blanks and controls \t..\r, U+0085, U+00A0 and
// the Unicode space separators), or 0 when s[i] starts no such rune.
size_t SpaceLen(std::string_view s, size_t i);

// Go's strings.TrimSpace: `s` without leading and trailing Unicode white space.
std::string_view TrimSpace(std::string_view s);

// `s` with each run of white space replaced by one blank and none left at
// its start or end (Go's strings.Join(strings.Fields(s), " ")). White space
// is Unicode white space as SpaceLen defines it; with `asciiSpace`, only the
// bytes it lists (" \t" for a SigV4 header value).
std::string CollapseSpace(std::string_view s);
std::string CollapseSpace(std::string_view s, std::string_view asciiSpace);

}  // namespace wendrel::base
