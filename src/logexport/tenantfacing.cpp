/*
 * Turns a delivery error into the one sentence the tenant reads. transportFault reduces the
 * dialer's and the HTTP client's kinds to a single fault, tenantFault tries its rules from top to
 * bottom and stops at the first that fits, and TenantFacing adds the generic fallback and the
 * length limit. The order of the rules matters: moving one changes which sentence wins when an
 * error fits several.
 */
#include "logexport/tenantfacing.h"

#include "base/context.h"
#include "httpclient/httpclient.h"
#include "logexport/sender.h"
#include "netguard/netguard.h"

namespace wendrel::logexport {

namespace {

// The classes of transport failure that have a sentence of their own. The
// HTTP layer's and the dialer's kinds are mapped here and nowhere else.
enum class fault { none, refused, timeout, tlsTrust, dns, connRefused, dial, closed };

fault transportFault(const base::Error& err) {
  // A raw connection (syslog, Kafka's brokers) fails in the guarded dialer.
  if (auto* d = base::As<netguard::DialError>(err)) {
    switch (d->kind) {
      case netguard::DialFailure::DNS: return fault::dns;
      case netguard::DialFailure::ConnectionRefused: return fault::connRefused;
      case netguard::DialFailure::Timeout: return fault::timeout;
      case netguard::DialFailure::Other: return fault::dial;
    }
  }
  using httpclient::ErrorKind;
  switch (httpclient::KindOf(err)) {
    case ErrorKind::AddressRefused: return fault::refused;
    case ErrorKind::Timeout: return fault::timeout;
    case ErrorKind::TLSTrust: return fault::tlsTrust;
    case ErrorKind::DNS: return fault::dns;
    case ErrorKind::ConnectionRefused: return fault::connRefused;
    case ErrorKind::DialFailed: return fault::dial;
    case ErrorKind::ConnectionClosed: return fault::closed;
    // Kinds without a case here, such as BadRequest or TLS, carry no fault; tenantFault can still
    // match them on a later rule.
    default: return fault::none;
  }
}

}  // namespace

bool isTimeout(const base::Error& err) { return transportFault(err) == fault::timeout; }

bool isTLSTrustFailure(const base::Error& err) { return transportFault(err) == fault::tlsTrust; }

std::optional<std::string> tenantFault(const base::Error& err) {
  const fault f = transportFault(err);
  if (base::Is(err, netguard::ErrAddressRefused) || f == fault::refused) return std::string(kRefusedSentence);
  if (base::Is(err, base::DeadlineExceeded) || isTimeout(err)) return std::string(kTimeoutPrefix) + "30s";
  if (isTLSTrustFailure(err)) return std::string(kTLSSentence);
  if (f == fault::dns) return std::string(kDNSSentence);
  if (f == fault::connRefused) return std::string(kConnRefusedSentence);
  if (f == fault::dial) return std::string(kUnreachableSentence);
  if (f == fault::closed) return std::string(kClosedSentence);
  if (auto* p = base::As<PartialDelivery>(err)) return p->Text();
  // Reached when no transport rule matched, so a tenantError wrapped in a DNS failure reads as the
  // DNS sentence.
  if (auto* t = asTenantError(err)) return t->msg;
  return std::nullopt;
}

std::string cutTenantText(std::string s) { return cutText(std::move(s), kMaxTenantText); }

std::string cutText(std::string s, size_t max) {
  if (s.size() <= max) return s;
  // The ellipsis takes three bytes in UTF-8, hence max - 3; a max below 3 would wrap around. With
  // max 500 the cut starts at byte 497, and if that is inside a character spanning 496 to 498 it
  // moves back to 496.
  size_t i = max - 3;
  while (i > 0 && (static_cast<unsigned char>(s[i]) & 0xc0) == 0x80) --i;
  s.resize(i);
  s += "\u2026";
  return s;
}

std::string TenantFacing(const base::Error& err) {
  if (!err) return "";
  return cutTenantText(tenantFault(err).value_or(std::string(kGenericSentence)));
}

}  // namespace wendrel::logexport
