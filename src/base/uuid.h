// UUIDs in their canonical text form (xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx),
// as job payloads and records carry them.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"

namespace wendrel::base {

struct Uuid {
  std::array<uint8_t, 16> bytes{};

  // Parses the hyphenated 36-character form (hex digits of either case).
  // The error never quotes the text.
  static Result<Uuid> Parse(std::string_view s);
  // A random (version 4, RFC 4122 variant) UUID; fails only when the kernel's
  // random source does.
  static Result<Uuid> NewRandom();
  // Lower-case hyphenated form; the zero UUID is "00000000-0000-0000-0000-000000000000".
  std::string String() const;
  bool IsZero() const;

  auto operator<=>(const Uuid&) const = default;
};

// JSON: a string holding a UUID; anything else fails. Null leaves `out` alone.
Error Decode(json::ValueRef v, Uuid& out, std::string_view field);

// Map keyed by UUID text (Go's map[uuid.UUID]T): every key must parse.
template <class T>
Error Decode(json::ValueRef v, std::map<Uuid, T>& out, std::string_view field) {
  if (v->is_null()) {
    out.clear();
    return {};
  }
  if (v->kind() != json::Kind::Object) return json::TypeError(*v, field, "map");
  for (size_t i = 0; i < v->members().size(); ++i) {
    auto id = Uuid::Parse(v->members()[i].first);
    if (!id.ok()) return json::InvalidValueError(*v, field, "UUID map key");
    T x{};
    if (auto e = Decode(v.member(i), x, field)) return e;
    out[*id] = std::move(x);
  }
  return {};
}

}  // namespace wendrel::base
