// The HTTP transport of every guarded connection (outbound calls, HTTP log
// sinks, storage writers): the process's HTTP layer configured so that every
// socket it opens passes guardControl when it is opened — every address of
// a name and every redirect hop — and no proxy is ever used.
#pragma once

#include <memory>

#include "httpclient/httpclient.h"

namespace wendrel::netguard {

// A new transport with these settings: dial check guardControl on every
// socket; 10 s connect limit (name resolution and TLS handshake included);
// TCP keep-alive every 30 s; no proxy (the environment's proxy variables do
// not apply); http and https only; TLS 1.2 or later against the system's
// roots; HTTP/2 when the server offers it; at most 10 idle connections in
// all, each closed after 30 s idle. A refused address fails the request with an
// error of kind httpclient::ErrorKind::AddressRefused that wraps
// ErrAddressRefused. Callers keep theirs and wrap it in an httpclient::Client
// with their own overall limit.
std::shared_ptr<const httpclient::Transport> GuardedTransport();

// The options GuardedTransport uses (tests add a test CA through
// `extra_ca_pem` and build their own Transport from them).
httpclient::TransportOptions GuardedTransportOptions();

}  // namespace wendrel::netguard
