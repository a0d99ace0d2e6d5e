// The wording of a failed delivery for the tenant: every delivery error,
// whatever its cause, becomes one fixed or tenant-written sentence of at
// most 500 bytes. No raw error text, setting, host, address or secret ever
// reaches it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace wendrel::logexport {

inline constexpr std::string_view kRefusedSentence =
    "that address is private \u2014 deliver through a wendrel, or use a public endpoint";
inline constexpr std::string_view kTLSSentence =
    "the endpoint's TLS certificate could not be verified: it is self-signed, expired, or issued for another hostname";
inline constexpr std::string_view kDNSSentence = "the endpoint's hostname could not be resolved; check it for a typo";
inline constexpr std::string_view kConnRefusedSentence =
    "the endpoint refused the connection; check the host and port, and that the collector is listening";
inline constexpr std::string_view kUnreachableSentence =
    "the endpoint could not be reached; check the host and port, and that the collector is listening";
inline constexpr std::string_view kClosedSentence = "the endpoint closed the connection before answering";
inline constexpr std::string_view kGenericSentence = "the events could not be delivered; Plovara is looking into it";
// Followed by a budget in duration form ("30s", "400ms").
inline constexpr std::string_view kTimeoutPrefix = "the endpoint did not answer within ";

// The longest tenant-facing text, in bytes.
inline constexpr size_t kMaxTenantText = 500;

// The sentence for `err` when the classification knows it (first rule that
// matches: guard refusal, time-out, TLS trust, DNS, refused, other dial
// failure, closed before answering, PartialDelivery, tenantError).
std::optional<std::string> tenantFault(const base::Error& err);

// The error, or one it wraps, is a network error that reports a time-out.
bool isTimeout(const base::Error& err);
// The error, or one it wraps, is a failure to verify the peer's certificate
// (unknown authority, expired or not yet valid, host-name mismatch).
bool isTLSTrustFailure(const base::Error& err);

// The sentence shown to the tenant for a delivery error ("" for nil): the
// recognised sentence, else the generic one, cut to at most 500 bytes on a
// character boundary with "…" appended.
std::string TenantFacing(const base::Error& err);

// `s` cut as TenantFacing cuts its sentence.
std::string cutTenantText(std::string s);

// `s` when it is at most `max` bytes (max >= 3); otherwise its first
// max - 3 bytes, moved back to the start of a UTF-8 character, and "…".
std::string cutText(std::string s, size_t max);

}  // namespace wendrel::logexport
