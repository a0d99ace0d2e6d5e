/*
 * Decides whether an IP address may be contacted, and applies that verdict to resolved host names
 * and to the literal address of a dial. The setters parse their input into a complete list and
 * publish it only once every entry has passed, so a failed call leaves the list it was meant to
 * replace. ForbidReason holds the policy: it loads the published lists afresh on each call, and
 * the order of its rules settles which of them the allow-list can override. The host checks run a
 * resolver and pass each address to it, while guardControl parses one literal and does the same.
 * With nothing configured, no list matches and the managed rules apply.
 */
#include "netguard/netguard.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <memory>
#include <stdexcept>

#include "base/hostport.h"
#include "base/strings.h"
#include "netguard/networkpolicy.h"

namespace wendrel::netguard {

// Refusals put this error first in Errorf, which starts the message with its text and lets
// base::Is find it. Resolver failures and malformed input leave it out, so callers can tell a
// verdict from a failure.
const base::Error ErrAddressRefused = base::New("netguard: address refused");

namespace {

// ForbidReason spells these three names out inside its reason texts, so renaming one here needs
// the same change there.
constexpr std::string_view kAllowEnv = "PLV_NETGUARD_ALLOW_CIDRS";
constexpr std::string_view kSiteEnv = "PLV_SITE_CIDRS";
constexpr std::string_view kDenyEnv = "PLV_NETGUARD_DENY_ADDRS";

// The reserved ranges a managed runner refuses.
const std::vector<std::string>& defaultDenyCIDRs() {
  static const auto* v = new std::vector<std::string>{
      "127.0.0.0/8",          "10.0.0.0/8",          "172.16.0.0/12",         "192.168.0.0/16",
      "100.64.0.0/10",        "169.254.0.0/16",      "::1/128",               "fc00::/7",
      "fe80::/10",            "::ffff:127.0.0.0/104", "::ffff:10.0.0.0/104",  "::ffff:172.16.0.0/108",
      "::ffff:192.168.0.0/112", "::ffff:100.64.0.0/106", "::ffff:169.254.0.0/112",
  };
  return *v;
}

// Plain IPv4 without a zone, the form canonical() produces, so ForbidReason can compare with ==.
const Addr& metadataAddr() {
  static const Addr* a = [] {
    auto r = Addr::Parse("169.254.169.254");
    if (!r) throw std::logic_error("netguard: bad metadata address literal");
    return new Addr(*r);
  }();
  return *a;
}

// Process-wide rules: each list is immutable once published and replaced as
// a whole, so a check sees either the old list or the new one.
template <class T>
using ListRef = std::atomic<std::shared_ptr<const std::vector<T>>>;

// Each of these accessors creates its slot on first use and never destroys it. The slot holds a
// null pointer until the first store, so readers must handle null.
ListRef<Prefix>& allowList() {
  static auto* v = new ListRef<Prefix>();
  return *v;
}
ListRef<Prefix>& siteList() {
  static auto* v = new ListRef<Prefix>();
  return *v;
}
// Entries are matched by equality, not by range, so they have to be stored in canonical form.
ListRef<Addr>& denyList() {
  static auto* v = new ListRef<Addr>();
  return *v;
}

// False selects the managed rules, where a private address needs an allow-list entry. True lets
// private addresses through, apart from deny addresses and site subnets.
std::atomic<bool> privateNetworksAllowed{false};

template <class T>
std::vector<T> copyOf(const ListRef<T>& ref) {
  auto p = ref.load();
  return p ? *p : std::vector<T>{};
}

// The local shared_ptr keeps the list alive for the whole loop even if a setter replaces it
// meanwhile. A list that was never installed matches nothing.
template <class T, class Pred>
bool anyOf(const ListRef<T>& ref, Pred pred) {
  auto p = ref.load();
  if (!p) return false;
  for (const auto& x : *p)
    if (pred(x)) return true;
  return false;
}

// Callers must test the zone of the original address themselves: ForbidReason passes the canonical
// form, which has already lost it.
bool isAllowlisted(const Addr& a) {
  return anyOf(allowList(), [&](const Prefix& p) { return p.Contains(a); });
}

bool isSiteAddress(const Addr& a) {
  return anyOf(siteList(), [&](const Prefix& p) { return p.Contains(a); });
}

bool isNotGloballyRoutableUnicast(const Addr& a) { return !a.IsGlobalUnicast() || a.IsPrivate(); }

// The form in which an address is stored and judged by the rules that
// refuse: IPv4-mapped addresses unmapped and any IPv6 zone dropped, so that
// a zone never takes an address out of the metadata address, a deny address,
// a site subnet or a reserved range. Only the allow-list sees the zone: a
// prefix never contains an address that carries one.
Addr canonical(const Addr& a) { return a.Unmap().WithZone({}); }

// The IPv4 address embedded in an address of a NAT64 prefix (RFC 6052):
// the well-known 64:ff9b::/96 (the last 32 bits) or the local-use
// 64:ff9b:1::/48 (bits 48 to 63 and 72 to 87, around the u-octet). The
// invalid address for any other address.
Addr nat64Embedded(const Addr& a) {
  // An IPv4 address has only 4 bytes, while the comparisons below read up to 12 and the results up
  // to byte 15.
  if (!a.Is6()) return {};
  const uint8_t* b = a.bytes();
  static constexpr uint8_t kWellKnown[12] = {0x00, 0x64, 0xff, 0x9b, 0, 0, 0, 0, 0, 0, 0, 0};
  static constexpr uint8_t kLocalUse[6] = {0x00, 0x64, 0xff, 0x9b, 0x00, 0x01};
  // For 64:ff9b::7f00:1 the last four bytes are 7f 00 00 01, giving 127.0.0.1.
  if (std::equal(kWellKnown, kWellKnown + 12, b)) return Addr::From4({b[12], b[13], b[14], b[15]});
  // For 64:ff9b:1:a9fe:a9:fe00:: bytes 6 and 7 are a9 fe, byte 8 is 00, and bytes 9 and 10 are a9
  // fe, giving 169.254.169.254.
  if (std::equal(kLocalUse, kLocalUse + 6, b)) return Addr::From4({b[6], b[7], b[9], b[10]});
  return {};
}

// A prefix as stored: masked, its address without a zone.
Prefix stored(const Prefix& p) {
  Prefix m = p.Masked();
  return Prefix(m.addr().WithZone({}), m.Bits());
}

// Splits at runs of white space and yields no empty fields. The results are views into `s`, whose
// text must outlive them. `start` is npos while the scan is between fields.
std::vector<std::string_view> fields(std::string_view s) {
  std::vector<std::string_view> out;
  size_t start = std::string_view::npos;
  for (size_t i = 0; i < s.size();) {
    size_t n = base::SpaceLen(s, i);
    if (n) {
      if (start != std::string_view::npos) out.push_back(s.substr(start, i - start));
      start = std::string_view::npos;
      i += n;
    } else {
      if (start == std::string_view::npos) start = i;
      i++;
    }
  }
  // A field that reaches the end of the text has no space after it to close it in the loop.
  if (start != std::string_view::npos) out.push_back(s.substr(start));
  return out;
}

// Keeps empty parts, so "a,,b" gives three and an empty text gives one; the callers trim and skip
// blanks.
std::vector<std::string_view> splitComma(std::string_view s) {
  std::vector<std::string_view> out;
  for (;;) {
    auto i = s.find(',');
    out.push_back(s.substr(0, i));
    // Must return before the prefix is removed: npos + 1 wraps to 0, which would remove nothing
    // and loop forever.
    if (i == std::string_view::npos) return out;
    s.remove_prefix(i + 1);
  }
}

// An unset variable and an empty one both give "", which makes the setters install an empty list.
std::string envOr(std::string_view name) {
  const char* v = std::getenv(std::string(name).c_str());
  return v ? v : "";
}

}  // namespace

// ---- configuration ----

base::Error ConfigureFromEnv() {
  // Kept in a named string because splitComma returns views into it.
  const std::string allowEnv = envOr(kAllowEnv);
  std::vector<std::string> allow;
  for (auto e : splitComma(allowEnv)) allow.emplace_back(e);
  // Each setter publishes on its own, so if the site list fails, the new allow-list is already in
  // force.
  if (auto err = SetAllowedCIDRs(allow)) return err;
  if (auto err = SetSiteCIDRs(envOr(kSiteEnv))) return err;
  if (auto err = SetDenyAddrsFromCSV(envOr(kDenyEnv))) return err;
  return {};
}

base::Error SetAllowedCIDRs(const std::vector<std::string>& cidrs) {
  auto list = std::make_shared<std::vector<Prefix>>();
  for (const auto& raw : cidrs) {
    std::string_view entry = base::TrimSpace(raw);
    if (entry.empty()) continue;
    auto p = Prefix::Parse(entry);
    if (!p) return base::Errorf("netguard: invalid allow-CIDR {}: {}", base::Quote(entry), p.error());
    if (p->Contains(metadataAddr()) && p->Bits() >= 32)
      return base::Errorf(
          "netguard: allow-CIDR {} targets the cloud metadata address, which is never permitted",
          base::Quote(entry));
    list->push_back(stored(*p));
  }
  allowList().store(std::move(list));
  return {};
}

base::Result<std::vector<Prefix>> ParseSiteCIDRs(std::string_view s) {
  std::vector<Prefix> out;
  for (auto field : fields(s)) {
    // Splits at the first '=', so "a=x=y" has site "a" and CIDR "x=y", which then fails to parse.
    // The site name serves only the error texts and is not stored.
    auto eq = field.find('=');
    std::string_view site = eq == std::string_view::npos ? std::string_view() : field.substr(0, eq);
    std::string_view cidr = eq == std::string_view::npos ? std::string_view() : field.substr(eq + 1);
    if (eq == std::string_view::npos || site.empty() || cidr.empty())
      return base::Errorf(
          "netguard: {} entry {} is not <site>=<cidr> -- the format is a space-separated list, e.g. "
          "primary=192.168.10.0/24 secondary=10.60.0.0/16 backup=10.70.0.0/24",
          kSiteEnv, base::Quote(field));
    // The check above has ruled out an empty `cidr`, which front() and back() require. Testing
    // before the parse gives a placeholder its own message.
    if (cidr.front() == '<' && cidr.back() == '>')
      return base::Errorf(
          "netguard: {} site {} is still the placeholder {} -- fill in the real subnet. Until it is filled in, "
          "nothing stops a tenant-supplied host resolving onto this deployment's own network",
          kSiteEnv, base::Quote(site), cidr);
    auto p = Prefix::Parse(cidr);
    if (!p)
      return base::Errorf("netguard: {} site {} has an invalid CIDR {}: {}", kSiteEnv, base::Quote(site),
                          base::Quote(cidr), p.error());
    if (p->Bits() == 0)
      return base::Errorf("netguard: {} site {} is {}, which denies the entire internet rather than a site subnet",
                          kSiteEnv, base::Quote(site), cidr);
    out.push_back(stored(*p));
  }
  return out;
}

// Replaces the whole list; blank text parses to no entries and so clears it.
base::Error SetSiteCIDRs(std::string_view s) {
  auto r = ParseSiteCIDRs(s);
  if (!r) return r.error();
  siteList().store(std::make_shared<const std::vector<Prefix>>(std::move(r).value()));
  return {};
}

base::Error SetDenyAddrsFromCSV(std::string_view csv) {
  std::vector<Addr> addrs;
  for (auto raw : splitComma(csv)) {
    std::string_view entry = base::TrimSpace(raw);
    if (entry.empty()) continue;
    auto a = Addr::Parse(entry);
    if (!a)
      return base::Errorf("netguard: {} entry {} is not an IP literal: {}", kDenyEnv, base::Quote(entry), a.error());
    addrs.push_back(canonical(*a));
  }
  SetAbsoluteDenyAddrs(std::move(addrs));
  return {};
}

void SetAbsoluteDenyAddrs(std::vector<Addr> addrs) {
  auto list = std::make_shared<std::vector<Addr>>();
  for (auto& a : addrs)
    if (a.IsValid()) list->push_back(canonical(a));
  denyList().store(std::move(list));
}

std::vector<Prefix> AllowedCIDRs() { return copyOf(allowList()); }
std::vector<Prefix> SiteCIDRs() { return copyOf(siteList()); }
std::vector<Addr> AbsoluteDenyAddrs() { return copyOf(denyList()); }

bool PrivateNetworksAllowed() { return privateNetworksAllowed.load(); }
// The exchange reads the old value and writes the new one in a single step, so no concurrent
// change is lost between them.
bool SetPrivateNetworksAllowed(bool allowed) { return privateNetworksAllowed.exchange(allowed); }

// ---- checks ----

std::string ForbidReason(const Addr& addr) {
  if (!addr.IsValid()) return "it is not a valid IP address";
  const Addr a = canonical(addr);
  // A NAT64 address reaches its embedded IPv4 address through the
  // network's translator: it is refused when that address is, as an
  // IPv4-mapped one is.
  if (const Addr v4 = nat64Embedded(a); v4.IsValid()) {
    // Recurses one level at most, since an IPv4 address embeds nothing. An empty reason does not
    // approve the address yet: the IPv6 address itself still has to pass the rules below.
    if (std::string reason = ForbidReason(v4); !reason.empty()) return reason;
  }
  if (a == metadataAddr()) return "it is the cloud metadata endpoint, which is denied absolutely";
  if (anyOf(denyList(), [&](const Addr& d) { return d == a; }))
    return "it is one of this deployment's own database VMs (PLV_NETGUARD_DENY_ADDRS, derived from the "
           "control-plane DSN) -- no PLV_NETGUARD_ALLOW_CIDRS entry can re-open it, by design";
  // Asks `addr` for the zone, because `a` no longer has one.
  if (addr.Zone().empty() && isAllowlisted(a)) return "";
  if (privateNetworksAllowed.load()) {
    if (!a.IsGlobalUnicast())
      return "it is not globally-routable unicast (loopback, link-local, multicast or unspecified)";
    if (isSiteAddress(a)) return "it is inside this deployment's own site subnets (PLV_SITE_CIDRS)";
    return "";
  }
  if (isNotGloballyRoutableUnicast(a))
    return "it is not globally-routable unicast (a private, loopback, link-local or otherwise non-public "
           "address); add its subnet to PLV_NETGUARD_ALLOW_CIDRS to opt in";
  if (isSiteAddress(a))
    return "it is inside this deployment's own site subnets (PLV_SITE_CIDRS); add it to "
           "PLV_NETGUARD_ALLOW_CIDRS to opt in";
  // Allowed is used here as a plain membership test: true means the address lies in a listed range
  // and is therefore refused.
  auto reserved = networkpolicy::Allowed(a, defaultDenyCIDRs());
  // Fails closed: an evaluation error counts as a refusal.
  if (!reserved) return "netguard could not evaluate it against its own deny list";
  if (*reserved)
    return "it is inside a reserved range netguard denies by default; add its subnet to "
           "PLV_NETGUARD_ALLOW_CIDRS to opt in";
  return "";
}

base::Error CheckHost(const base::Context& ctx, std::string_view host) {
  return CheckHostWith(ctx, host, SystemResolve);
}

base::Error CheckHostWith(const base::Context& ctx, std::string_view host, const Resolver& resolve) {
  auto addrs = CheckHostAddrsWith(ctx, host, resolve);
  return addrs ? base::Error{} : addrs.error();
}

base::Result<std::vector<Addr>> CheckHostAddrs(const base::Context& ctx, std::string_view host) {
  return CheckHostAddrsWith(ctx, host, SystemResolve);
}

base::Result<std::vector<Addr>> CheckHostAddrsWith(const base::Context& ctx, std::string_view host,
                                                   const Resolver& resolve) {
  auto resolved = resolve(ctx, host);
  if (!resolved) return base::Errorf("netguard: resolve {}: {}", base::Quote(host), resolved.error());
  // Without this the loop would not run, and a host without addresses would come back as approved.
  if (resolved->empty()) return base::Errorf("netguard: {} resolved to no addresses", base::Quote(host));
  std::vector<Addr> approved;
  approved.reserve(resolved->size());
  // One refused address refuses the whole host, even after others were approved, since a later
  // connection might pick it.
  for (const auto& r : *resolved) {
    // `a` is named without a zone; it is judged and approved with it.
    Addr a;
    if (r.ip.size() == 4) {
      std::array<uint8_t, 4> b{};
      for (size_t i = 0; i < 4; i++) b[i] = static_cast<uint8_t>(r.ip[i]);
      a = Addr::From4(b);
    } else if (r.ip.size() == 16) {
      std::array<uint8_t, 16> b{};
      for (size_t i = 0; i < 16; i++) b[i] = static_cast<uint8_t>(r.ip[i]);
      a = Addr::From16(b);
    } else {
      return base::Errorf("netguard: {} resolved to an unparseable address", base::Quote(host));
    }
    // The condition groups as (no zone or IPv4) ? a : zoned. The zone must reach ForbidReason,
    // because it closes the allow-list.
    if (auto reason = ForbidReason(r.zone.empty() || a.Is4() ? a : a.WithZone(r.zone)); !reason.empty())
      return base::Errorf("{}: {} resolves to {}, which is refused: {}", ErrAddressRefused, base::Quote(host),
                          a.Unmap().String(), reason);
    // A mapped address becomes plain IPv4 and loses any zone; other IPv6 addresses keep theirs.
    approved.push_back(a.Is4In6() || r.zone.empty() ? a.Unmap() : a.WithZone(r.zone));
  }
  return approved;
}

base::Error guardControl(std::string_view network, std::string_view address) {
  std::string host, port;
  // Splitting also strips the brackets, so "[::1]:22" leaves "::1" for the parser.
  if (auto err = base::SplitHostPort(address, &host, &port))
    return base::Errorf("netguard: malformed dial address {}: {}", base::Quote(address), err);
  // Nothing is resolved here: a host name fails to parse and gives an error that does not wrap
  // ErrAddressRefused.
  auto a = Addr::Parse(host);
  if (!a)
    return base::Errorf("netguard: dial address {} did not resolve to a literal IP: {}", base::Quote(address),
                        a.error());
  // Judged with its zone (which closes the allow-list), named without it.
  if (!ForbidReason(*a).empty())
    return base::Errorf("{}: refusing to connect to non-routable or metadata address {}", ErrAddressRefused,
                        a->WithZone({}).String());
  return {};
}

}  // namespace wendrel::netguard
