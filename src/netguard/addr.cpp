/*
 * Parses, classifies and prints IP addresses and prefixes. Addr::Parse looks for the first telling
 * character and hands the text to the IPv4 or IPv6 parser, which fills a byte array that From4 or
 * From16 wraps with its family. Most range checks unmap the address first, so an IPv4-mapped IPv6
 * address is judged as the IPv4 address it carries, but Prefix::Contains compares the families as
 * they stand. Prefix builds on Addr for parsing and printing, and masks byte by byte using the
 * count of leading bits to keep.
 */
#include "netguard/addr.h"

#include "base/strings.h"

#include <cstdint>

namespace wendrel::netguard {

namespace {

// Quotes the whole input, and adds the unparsed rest only when there is some to show.
base::Error addrError(std::string_view in, std::string_view msg, std::string_view at = {}) {
  std::string text = "ParseAddr(" + base::Quote(in) + "): " + std::string(msg);
  if (!at.empty()) text += " (at " + base::Quote(at) + ")";
  return base::New(std::move(text));
}

// Parses the dotted IPv4 text in[off:end] into out[0..3].
base::Error parse4Fields(std::string_view in, size_t off, size_t end, uint8_t* out) {
  // Offsets are used instead of a substring so that errors quote the full input even when the IPv4
  // text is the tail of an IPv6 address.
  std::string_view s = in.substr(off, end - off);
  int val = 0, pos = 0, digits = 0;
  for (size_t i = 0; i < s.size(); i++) {
    char c = s[i];
    if (c >= '0' && c <= '9') {
      // A lone 0 is fine, but a second digit after it is refused, so 01 never gets read as either
      // decimal or octal.
      if (digits == 1 && val == 0) return addrError(in, "IPv4 field has octet with leading zero");
      val = val * 10 + (c - '0');
      digits++;
      // Checked after each digit, so val cannot grow past 2559 and the int never overflows.
      if (val > 255) return addrError(in, "IPv4 field has value >255");
    } else if (c == '.') {
      // Catches a dot at the start, at the end, or right after another dot. This also guarantees
      // that the last field, stored after the loop, has a digit.
      if (i == 0 || i == s.size() - 1 || s[i - 1] == '.')
        return addrError(in, "IPv4 field must have at least one digit", s.substr(i));
      if (pos == 3) return addrError(in, "IPv4 address too long");
      out[pos++] = static_cast<uint8_t>(val);
      val = 0;
      digits = 0;
    } else {
      return addrError(in, "unexpected character", s.substr(i));
    }
  }
  // Empty text also ends up here, since no dot was counted.
  if (pos < 3) return addrError(in, "IPv4 address too short");
  out[3] = static_cast<uint8_t>(val);
  return {};
}

// Expects text in which a colon comes before any dot or percent sign, as Addr::Parse ensures. It
// works through the colon-separated fields two bytes at a time, remembers the byte offset of the
// :: in ellipsis, and opens up the gap once the number of bytes written is known.
base::Result<Addr> parse6(std::string_view in) {
  std::string_view s = in;
  std::string zone;
  if (auto pct = s.find('%'); pct != std::string_view::npos) {
    zone = std::string(s.substr(pct + 1));
    s = s.substr(0, pct);
    if (zone.empty()) return addrError(in, "zone must be a non-empty string");
  }
  std::array<uint8_t, 16> ip{};
  int ellipsis = -1;
  // A leading :: is taken here because the loop below expects each round to begin with a hex
  // digit.
  if (s.size() >= 2 && s[0] == ':' && s[1] == ':') {
    ellipsis = 0;
    s.remove_prefix(2);
    if (s.empty()) return Addr::From16(ip, zone);
  }
  int i = 0;
  while (i < 16) {
    size_t off = 0;
    uint32_t acc = 0;
    for (; off < s.size(); off++) {
      char c = s[off];
      if (c >= '0' && c <= '9')
        acc = (acc << 4) + static_cast<uint32_t>(c - '0');
      else if (c >= 'a' && c <= 'f')
        acc = (acc << 4) + static_cast<uint32_t>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F')
        acc = (acc << 4) + static_cast<uint32_t>(c - 'A' + 10);
      else
        break;
      // off counts from zero, so this fires on the fifth digit, even when the field has leading
      // zeros.
      if (off > 3) return addrError(in, "each colon-separated field must have at most 4 hex digits", s);
      if (acc > 0xFFFF) return addrError(in, "IPv6 field has value >=2^16", s);
    }
    if (off == 0) return addrError(in, "each colon-separated field must have at least one digit", s);
    // The digits read so far were taken as hex but belong to an IPv4 field, so acc is dropped and
    // the text is parsed again from the start of s.
    if (off < s.size() && s[off] == '.') {
      // Without a :: there must be exactly six groups, or 12 bytes, before the IPv4 part. With
      // one, it only has to fit in the space left.
      if (ellipsis < 0 && i != 12)
        return addrError(in, "embedded IPv4 address must replace the final 2 fields of the address", s);
      if (i + 4 > 16)
        return addrError(in, "too many hex fields to fit an embedded IPv4 at the end of the address", s);
      size_t end = in.size();
      if (!zone.empty()) end -= zone.size() + 1;
      if (auto err = parse4Fields(in, end - s.size(), end, ip.data() + i)) return err;
      s = {};
      i += 4;
      break;
    }
    ip[static_cast<size_t>(i)] = static_cast<uint8_t>(acc >> 8);
    ip[static_cast<size_t>(i) + 1] = static_cast<uint8_t>(acc);
    i += 2;
    s.remove_prefix(off);
    if (s.empty()) break;
    if (s[0] != ':') return addrError(in, "unexpected character, want colon", s);
    if (s.size() == 1) return addrError(in, "colon must be followed by more characters", s);
    s.remove_prefix(1);
    if (s[0] == ':') {
      if (ellipsis >= 0) return addrError(in, "multiple :: in address", s);
      // A second :: would leave the sizes of the two gaps undecided, so only one offset is ever
      // recorded.
      ellipsis = i;
      s.remove_prefix(1);
      if (s.empty()) break;
    }
  }
  if (!s.empty()) return addrError(in, "trailing garbage after address", s);
  if (i < 16) {
    if (ellipsis < 0) return addrError(in, "address string too short");
    int n = 16 - i;
    // Moves the bytes after the :: to the end, last one first so that overlapping ranges are not
    // overwritten. For 2001:db8::1, i is 6, ellipsis 4 and n 10: bytes 4 and 5 go to 14 and 15,
    // then bytes 4 to 13 are cleared.
    for (int j = i - 1; j >= ellipsis; j--) ip[static_cast<size_t>(j + n)] = ip[static_cast<size_t>(j)];
    for (int j = ellipsis; j < ellipsis + n; j++) ip[static_cast<size_t>(j)] = 0;
  } else if (ellipsis >= 0) {
    return addrError(in, "the :: must expand to at least one field of zeros");
  }
  return Addr::From16(ip, zone);
}

constexpr char kHex[] = "0123456789abcdef";

void appendHex16(std::string& out, uint16_t v) {
  bool started = false;
  for (int s = 12; s >= 0; s -= 4) {
    int d = (v >> s) & 0xF;
    // Drops leading zeros but still prints the last digit, so 0x0db8 gives db8 and 0 gives 0.
    if (d != 0 || started || s == 0) {
      out.push_back(kHex[d]);
      started = true;
    }
  }
}

}  // namespace

// The other 12 bytes stay zero. Equality compares the whole array, so they must be the same for
// all IPv4 addresses.
Addr Addr::From4(const std::array<uint8_t, 4>& b) {
  Addr a;
  for (size_t i = 0; i < 4; i++) a.b_[i] = b[i];
  a.family_ = Family::k4;
  return a;
}

Addr Addr::From16(const std::array<uint8_t, 16>& b, std::string zone) {
  Addr a;
  a.b_ = b;
  a.family_ = Family::k6;
  a.zone_ = std::move(zone);
  return a;
}

base::Result<Addr> Addr::Parse(std::string_view s) {
  for (char c : s) {
    if (c == '.') {
      std::array<uint8_t, 4> f{};
      if (auto err = parse4Fields(s, 0, s.size(), f.data())) return err;
      return From4(f);
    }
    if (c == ':') return parse6(s);
    if (c == '%') return addrError(s, "missing IPv6 address");
  }
  return addrError(s, "unable to parse IP");
}

bool Addr::Is4In6() const {
  if (!Is6()) return false;
  for (size_t i = 0; i < 10; i++)
    if (b_[i] != 0) return false;
  return b_[10] == 0xFF && b_[11] == 0xFF;
}

Addr Addr::Unmap() const {
  if (!Is4In6()) return *this;
  return From4({b_[12], b_[13], b_[14], b_[15]});
}

// Only IPv6 addresses take a zone; others come back unchanged. An empty zone removes the present
// one.
Addr Addr::WithZone(std::string zone) const {
  if (!Is6()) return *this;
  Addr a = *this;
  a.zone_ = std::move(zone);
  return a;
}

bool Addr::IsUnspecified() const {
  if (!IsValid()) return false;
  for (size_t i = 0; i < size(); i++)
    if (b_[i] != 0) return false;
  return true;
}

bool Addr::IsLoopback() const {
  Addr u = Unmap();
  if (u.Is4()) return u.b_[0] == 127;
  if (u.Is6()) {
    for (size_t i = 0; i < 15; i++)
      if (u.b_[i] != 0) return false;
    return u.b_[15] == 1;
  }
  return false;
}

bool Addr::IsMulticast() const {
  Addr u = Unmap();
  // Matches a first byte of 224 to 239.
  if (u.Is4()) return (u.b_[0] & 0xF0) == 0xE0;
  if (u.Is6()) return u.b_[0] == 0xFF;
  return false;
}

bool Addr::IsLinkLocalUnicast() const {
  Addr u = Unmap();
  if (u.Is4()) return u.b_[0] == 169 && u.b_[1] == 254;
  // The mask keeps the top two bits of the second byte, so fe80 to febf match, which is fe80::/10.
  if (u.Is6()) return u.b_[0] == 0xFE && (u.b_[1] & 0xC0) == 0x80;
  return false;
}

bool Addr::IsPrivate() const {
  Addr u = Unmap();
  if (u.Is4())
    return u.b_[0] == 10 || (u.b_[0] == 172 && (u.b_[1] & 0xF0) == 16) ||
           (u.b_[0] == 192 && u.b_[1] == 168);
  // Ignoring the lowest bit matches both fc and fd, which is fc00::/7.
  if (u.Is6()) return (u.b_[0] & 0xFE) == 0xFC;
  return false;
}

// Private addresses pass, so a caller that wants to keep them out has to ask IsPrivate as well.
bool Addr::IsGlobalUnicast() const {
  if (!IsValid()) return false;
  Addr u = Unmap();
  if (u.Is4() && (u.IsUnspecified() ||
                  (u.b_[0] == 255 && u.b_[1] == 255 && u.b_[2] == 255 && u.b_[3] == 255)))
    return false;
  if (u.Is6() && u.IsUnspecified()) return false;
  return !u.IsLoopback() && !u.IsMulticast() && !u.IsLinkLocalUnicast();
}

std::string Addr::String() const {
  if (Is4()) return fmt::format("{}.{}.{}.{}", b_[0], b_[1], b_[2], b_[3]);
  if (!Is6()) return "invalid IP";
  std::string out;
  if (Is4In6()) {
    out = fmt::format("::ffff:{}.{}.{}.{}", b_[12], b_[13], b_[14], b_[15]);
  } else {
    auto group = [&](int i) {
      return static_cast<uint16_t>((b_[static_cast<size_t>(2 * i)] << 8) | b_[static_cast<size_t>(2 * i + 1)]);
    };
    // The first longest run of two or more zero groups becomes "::".
    int zs = -1, ze = -1;
    for (int i = 0; i < 8; i++) {
      int j = i;
      while (j < 8 && group(j) == 0) j++;
      // The strict comparison keeps the first of equally long runs, and a single zero group is
      // never shortened: 2001:db8:0:0:1:0:0:1 gives 2001:db8::1:0:0:1.
      if (j - i >= 2 && j - i > ze - zs) {
        zs = i;
        ze = j;
      }
    }
    for (int i = 0; i < 8; i++) {
      if (i == zs) {
        out += "::";
        // Jumps to the group after the run, which is printed below in this same round because the
        // :: already separates it. A run that reaches the end leaves nothing to print.
        i = ze;
        if (i >= 8) break;
      } else if (i > 0) {
        out += ':';
      }
      appendHex16(out, group(i));
    }
  }
  if (!zone_.empty()) {
    out += '%';
    out += zone_;
  }
  return out;
}

// ---- Prefix ----

base::Result<Prefix> Prefix::Parse(std::string_view s) {
  auto fail = [&](std::string_view msg) {
    return base::New("netip.ParsePrefix(" + base::Quote(s) + "): " + std::string(msg));
  };
  auto slash = s.rfind('/');
  if (slash == std::string_view::npos) return fail("no '/'");
  auto a = Addr::Parse(s.substr(0, slash));
  if (!a) return fail(a.error().message());
  if (a->Is6() && !a->Zone().empty()) return fail("IPv6 zones cannot be present in a prefix");
  std::string_view bits = s.substr(slash + 1);
  auto badBits = [&] { return fail("bad bits after slash: " + base::Quote(bits)); };
  if (bits.empty()) return badBits();
  // Refuses a leading zero or sign, as in 08 or +8, while a single 0 is still allowed.
  if (bits.size() > 1 && (bits[0] < '1' || bits[0] > '9')) return badBits();
  // Decimal digits only; a value beyond the integer range is "bad bits",
  // one beyond the address length is "out of range".
  uint64_t n = 0;
  for (char c : bits) {
    if (c < '0' || c > '9') return badBits();
    uint64_t d = static_cast<uint64_t>(c - '0');
    // Tests before multiplying, so n * 10 + d cannot go past INT64_MAX.
    if (n > (uint64_t{INT64_MAX} - d) / 10) return badBits();
    n = n * 10 + d;
  }
  if (n > static_cast<uint64_t>(a->BitLen())) return fail("prefix length out of range");
  return Prefix(*a, static_cast<int>(n));
}

Prefix Prefix::Masked() const {
  if (!IsValid()) return Prefix();
  std::array<uint8_t, 16> b{};
  size_t len = addr_.size();
  for (size_t i = 0; i < len; i++) {
    int keep = bits_ - static_cast<int>(i * 8);
    // keep is how many of this byte's bits belong to the prefix. For /12 it is 12, 4, -4 and -12,
    // giving the masks FF, F0, 00 and 00.
    uint8_t mask = keep >= 8 ? 0xFF : keep <= 0 ? 0 : static_cast<uint8_t>(0xFF << (8 - keep));
    b[i] = addr_.bytes()[i] & mask;
  }
  if (addr_.Is4()) return Prefix(Addr::From4({b[0], b[1], b[2], b[3]}), bits_);
  return Prefix(Addr::From16(b), bits_);
}

bool Prefix::Contains(const Addr& a) const {
  if (!IsValid() || !a.IsValid() || !a.Zone().empty()) return false;
  if (a.Is4() != addr_.Is4()) return false;
  for (size_t i = 0; i < a.size(); i++) {
    int keep = bits_ - static_cast<int>(i * 8);
    if (keep <= 0) break;
    uint8_t mask = keep >= 8 ? 0xFF : static_cast<uint8_t>(0xFF << (8 - keep));
    if ((a.bytes()[i] & mask) != (addr_.bytes()[i] & mask)) return false;
  }
  return true;
}

std::string Prefix::String() const {
  if (!IsValid()) return "invalid Prefix";
  return addr_.String() + "/" + std::to_string(bits_);
}

}  // namespace wendrel::netguard
