// IP addresses and prefixes with the semantics the egress guard relies on.
//
// An Addr is IPv4 (4 bytes) or IPv6 (16 bytes, optionally with a zone), or
// the invalid zero value. An IPv4-mapped IPv6 address (::ffff:a.b.c.d) stays
// IPv6 until Unmap(). A Prefix contains an address only when both are of the
// same family and the address has no zone. Parsing is strict (no leading
// zeros in IPv4 fields, no zone in a prefix) and its error texts are stable:
//   ParseAddr("1.2.3"): IPv4 address too short
//   netip.ParsePrefix("10.0.0.0/33"): prefix length out of range
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace wendrel::netguard {

class Addr {
 public:
  // The invalid (zero) address.
  Addr() = default;
  static Addr From4(const std::array<uint8_t, 4>& b);
  static Addr From16(const std::array<uint8_t, 16>& b, std::string zone = {});
  // Parses an IPv4 or IPv6 literal (IPv6 may carry "%zone").
  static base::Result<Addr> Parse(std::string_view s);

  bool IsValid() const { return family_ != Family::kNone; }
  bool Is4() const { return family_ == Family::k4; }
  bool Is6() const { return family_ == Family::k6; }
  // An IPv6 address of the form ::ffff:a.b.c.d.
  bool Is4In6() const;
  // The IPv4 address for an IPv4-mapped one (zone dropped); others unchanged.
  Addr Unmap() const;
  Addr WithZone(std::string zone) const;
  const std::string& Zone() const { return zone_; }
  // Bit length: 32, 128, or 0 when invalid.
  int BitLen() const { return Is4() ? 32 : Is6() ? 128 : 0; }

  // The 4 bytes of an IPv4 address, or the 16 of an IPv6 one.
  const uint8_t* bytes() const { return b_.data(); }
  size_t size() const { return Is4() ? 4 : Is6() ? 16 : 0; }

  bool IsUnspecified() const;
  bool IsLoopback() const;
  bool IsMulticast() const;
  bool IsLinkLocalUnicast() const;
  bool IsPrivate() const;
  // Valid, not unspecified, not the IPv4 broadcast, not loopback, multicast
  // or link-local unicast (private ranges count as global unicast).
  bool IsGlobalUnicast() const;

  // "10.0.0.1", "fe80::1%eth0", "::ffff:1.2.3.4"; "invalid IP" when invalid.
  std::string String() const;

  bool operator==(const Addr&) const = default;

 private:
  enum class Family : uint8_t { kNone, k4, k6 };
  std::array<uint8_t, 16> b_{};
  Family family_ = Family::kNone;
  std::string zone_;
};

class Prefix {
 public:
  Prefix() = default;
  Prefix(Addr a, int bits) : addr_(std::move(a)), bits_(bits) {}
  // Parses "addr/bits" (the address without a zone).
  static base::Result<Prefix> Parse(std::string_view s);

  const Addr& addr() const { return addr_; }
  int Bits() const { return bits_; }
  bool IsValid() const { return addr_.IsValid() && bits_ >= 0 && bits_ <= addr_.BitLen(); }
  // The prefix with its host bits cleared.
  Prefix Masked() const;
  bool Contains(const Addr& a) const;
  std::string String() const;

  bool operator==(const Prefix&) const = default;

 private:
  Addr addr_;
  int bits_ = -1;
};

}  // namespace wendrel::netguard
