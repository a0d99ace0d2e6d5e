/*
 * Converts UUIDs between 16 raw bytes and hyphenated text, and makes new ones from random bytes.
 * JSON decoding goes through Parse, so both accept the same texts. What String writes, Parse reads
 * back to the same bytes.
 */
#include "base/uuid.h"

#include "base/hex.h"
#include "base/random.h"

namespace wendrel::base {

Result<Uuid> Uuid::Parse(std::string_view s) {
  if (s.size() != 36) return New("invalid UUID length: " + std::to_string(s.size()));
  if (s[8] != '-' || s[13] != '-' || s[18] != '-' || s[23] != '-') return New("invalid UUID format");
  Uuid u;
  size_t j = 0;
  for (size_t i = 0; i < 36;) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      ++i;
      continue;
    }
    // The groups have 8, 4, 4, 4 and 12 digits, all even, so a pair never straddles a hyphen and i
    // + 1 stays below 36.
    int hi = HexDigit(s[i]), lo = HexDigit(s[i + 1]);
    if (hi < 0 || lo < 0) return New("invalid UUID format");
    u.bytes[j++] = static_cast<uint8_t>(hi << 4 | lo);
    i += 2;
  }
  return u;
}

Result<Uuid> Uuid::NewRandom() {
  Uuid u;
  if (Error e = FillRandom(u.bytes.data(), u.bytes.size())) return e;
  u.bytes[6] = static_cast<uint8_t>((u.bytes[6] & 0x0F) | 0x40);  // version 4
  u.bytes[8] = static_cast<uint8_t>((u.bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
  return u;
}

std::string Uuid::String() const {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (size_t i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kHex[bytes[i] >> 4];
    out += kHex[bytes[i] & 0xF];
  }
  return out;
}

bool Uuid::IsZero() const {
  for (auto b : bytes)
    if (b != 0) return false;
  return true;
}

Error Decode(json::ValueRef ref, Uuid& out, std::string_view field) {
  const json::Value& v = *ref;
  if (v.is_null()) return {};
  if (v.kind() != json::Kind::String) return json::TypeError(v, field, "uuid.UUID");
  auto id = Uuid::Parse(v.text());
  // Parse's error gives way to one built from the field; `out` is still unchanged.
  if (!id.ok()) return json::InvalidValueError(v, field, "UUID");
  out = *id;
  return {};
}

}  // namespace wendrel::base
