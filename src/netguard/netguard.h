// The egress guard: process-wide address rules that every connection a job
// makes must pass (SSH hosts, outbound calls, log sinks), so that a
// tenant-supplied host can never reach the cloud metadata service, this
// deployment's own machines or, on a managed runner, private and reserved
// networks.
//
// The rules are installed once from the environment (ConfigureFromEnv) and
// the private-networks flag is set from every heartbeat. Every check reads
// the current lists and flags atomically and never blocks on a lock; all
// functions here are safe to call from any thread.
//
//   if (auto err = netguard::CheckHost(ctx, host)) …            // before SSH
//   Dialer d = netguard::GuardedDialer();                       // checks at dial time
//   if (base::Is(err, netguard::ErrAddressRefused)) …           // recognise a refusal
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "netguard/addr.h"

namespace wendrel::netguard {

// Wrapped by every refusal of CheckHost and guardControl: "netguard: address refused".
extern const base::Error ErrAddressRefused;

// ---- configuration (start-up) ----

// Installs PLV_NETGUARD_ALLOW_CIDRS, PLV_SITE_CIDRS and PLV_NETGUARD_DENY_ADDRS
// in that order; the first error is returned and later variables are not read.
base::Error ConfigureFromEnv();
// Installs the allow-list (entries trimmed, empty ones skipped, prefixes
// masked). The metadata address itself (/32) is never accepted. On error
// nothing changes.
base::Error SetAllowedCIDRs(const std::vector<std::string>& cidrs);
// Parses the site string: white-space separated site=cidr fields.
base::Result<std::vector<Prefix>> ParseSiteCIDRs(std::string_view s);
// ParseSiteCIDRs and install; on error the previous list stays.
base::Error SetSiteCIDRs(std::string_view s);
// Parses a comma-separated list of IP literals and installs it as the
// absolute deny addresses; on error nothing changes.
base::Error SetDenyAddrsFromCSV(std::string_view csv);
// Installs the absolute deny addresses (invalid ones dropped, IPv4-mapped
// ones unmapped, IPv6 zones dropped).
void SetAbsoluteDenyAddrs(std::vector<Addr> addrs);

// Copies of the current lists (empty when none are installed).
std::vector<Prefix> AllowedCIDRs();
std::vector<Prefix> SiteCIDRs();
std::vector<Addr> AbsoluteDenyAddrs();

// The private-networks flag: true on a self-hosted runner. Starts false.
bool PrivateNetworksAllowed();
// Sets the flag; returns the previous value.
bool SetPrivateNetworksAllowed(bool allowed);

// ---- checks ----

// Why `addr` is refused, or "" when it may be contacted. An address that
// carries an IPv6 zone is in no allow-listed prefix; every other rule judges
// it without the zone. An address of a NAT64 prefix (64:ff9b::/96,
// 64:ff9b:1::/48) is refused, with that address's reason, when its embedded
// IPv4 address is.
std::string ForbidReason(const Addr& addr);

// One address as a resolver returns it: 4 or 16 raw bytes, plus the IPv6 zone.
struct ResolvedAddr {
  std::string ip;
  std::string zone;
};
// Resolves a host name (or IP literal) to all its IPv4 and IPv6 addresses,
// bounded by the context. Errors read "lookup <host>: <reason>".
using Resolver = std::function<base::Result<std::vector<ResolvedAddr>>(const base::Context&, std::string_view host)>;
// The system resolver (getaddrinfo), abandoned when the context ends.
base::Result<std::vector<ResolvedAddr>> SystemResolve(const base::Context& ctx, std::string_view host);

// Resolves `host` and refuses it when any of its addresses is refused. Nil
// when the host may be contacted.
base::Error CheckHost(const base::Context& ctx, std::string_view host);
// CheckHost with a given resolver (tests).
base::Error CheckHostWith(const base::Context& ctx, std::string_view host, const Resolver& resolve);

// CheckHost that also gives the approved addresses, in the resolver's order
// (IPv4-mapped ones unmapped, an IPv6 zone kept for dialing). A caller that
// connects to these literals, rather than resolving the name again, reaches
// exactly what was checked. Same errors as CheckHost.
base::Result<std::vector<Addr>> CheckHostAddrs(const base::Context& ctx, std::string_view host);
// CheckHostAddrs with a given resolver (tests).
base::Result<std::vector<Addr>> CheckHostAddrsWith(const base::Context& ctx, std::string_view host,
                                                   const Resolver& resolve);

// The dial-time check of the literal address a connection is about to be
// opened to: "ip:port" or "[ip]:port" (a "%zone" is judged as ForbidReason
// says and left out of the error text).
// Nil when the connection may proceed.
base::Error guardControl(std::string_view network, std::string_view address);

// ---- dialer ----

// What a failed dial ran into, carried as a typed payload (base::As<DialError>)
// by the dialer's errors so callers can word a failure without matching its
// text. A refusal by the control hook carries none: it wraps the hook's error
// (ErrAddressRefused for the guard).
enum class DialFailure { DNS, ConnectionRefused, Timeout, Other };
struct DialError {
  DialFailure kind = DialFailure::Other;
};

inline constexpr std::chrono::milliseconds kDialTimeout{10000};
inline constexpr std::chrono::milliseconds kDialKeepAlive{30000};

// A TCP connection dialer. Dial resolves the host, then tries its addresses
// in order: each attempt first passes `control` (when set) with the literal
// address and its IPv6 zone, then connects (through the zone's
// interface) without blocking past the context or the timeout.
// When every attempt fails, the first attempt's error is returned
// ("dial tcp 10.0.0.1:443: netguard: address refused: …"), wrapping the
// control hook's error.
class Dialer {
 public:
  // Whole dial, name resolution included; shortened by the context's deadline.
  std::chrono::milliseconds timeout = kDialTimeout;
  // TCP keep-alive idle time and probe interval; 0 leaves keep-alive off.
  std::chrono::milliseconds keep_alive = kDialKeepAlive;
  std::function<base::Error(std::string_view network, std::string_view address)> control;
  // Empty: SystemResolve.
  Resolver resolver;

  // Dials `address` ("host:port") over network "tcp", "tcp4" or "tcp6".
  // Returns a connected socket in blocking mode, O_CLOEXEC, TCP_NODELAY set;
  // the caller owns it.
  base::Result<int> Dial(const base::Context& ctx, std::string_view network, std::string_view address) const;
};

// A new dialer with the 10 s timeout, 30 s keep-alive and guardControl.
Dialer GuardedDialer();

}  // namespace wendrel::netguard
