// The client-IP key rule shared by the process logger (which keeps client
// addresses out of the context it attaches to error reports) and the
// error-report scrubbing hooks.
#pragma once

#include <string>
#include <string_view>

namespace wendrel::logging {

// True when an attribute key names a client address: the part after the
// last "." in snake case ("-" read as "_") is ip, ips, remote, ip_address,
// x_forwarded_for or forwarded_for, ends in "_ip"/"_ips", or ends in
// "_addr"/"_address" without a server-side first word (listen_addr and
// http_address are server addresses; remote_addr and peer_address are not).
bool clientIPAttr(std::string_view key);

// The snake-case form of a key: clientIP -> client_ip, IPs -> ips,
// userIDs -> user_ids, HTTPServer -> http_server; an all-lower-case key is
// returned unchanged.
std::string snakeCase(std::string_view key);

}  // namespace wendrel::logging
