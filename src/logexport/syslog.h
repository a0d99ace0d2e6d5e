// Destination type "syslog_tls": a syslog collector reached over TLS. A
// batch is written as RFC 5424 messages with octet-counting framing
// (RFC 6587), all in one write over one TLS connection per delivery; nothing
// is read back except the collector's end of the session, which tells a
// client certificate refused after the handshake (TLS 1.3) from success.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "logexport/event.h"
#include "logexport/sender.h"

namespace wendrel::logexport {

// Reads "host" (required), "port", "app_name", "facility", "ca_cert",
// "client_cert" and the secret "client_key". Opens no connection.
base::Result<std::unique_ptr<Sender>> newSyslogSender(std::string_view type, const Settings& values,
                                                      const Settings& secrets, const Options& opts);

// "user" gives 1, "local0" … "local7" (a signed decimal after "local") give
// 16 … 23, anything else 16.
int syslogFacilityCode(std::string_view name);

// A header field: trimmed, every character outside printable ASCII made
// "_" (one per character or invalid byte), "-" when empty, at most 48 bytes.
std::string syslogField(std::string_view s);

// One RFC 5424 message (without its frame length).
base::Result<std::string> syslogMessage(std::string_view appName, int facility, const Event& e);

// The batch on the wire: "<length> <message>" per event, back to back.
base::Result<std::string> formatSyslog(std::span<const Event> events, std::string_view appName, int facility);

}  // namespace wendrel::logexport
