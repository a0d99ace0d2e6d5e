/*
 * Fills in the HTTP layer's transport options with the guard's address check and dial limits, and
 * wraps them in a shared, immutable transport.
 */
#include "netguard/guarded_transport.h"

#include "netguard/netguard.h"

namespace wendrel::netguard {

httpclient::TransportOptions GuardedTransportOptions() {
  httpclient::TransportOptions o;
  o.proxy = nullptr;  // direct connections only
  // guardControl reads the settings in force when it is called, so a changed allow list also
  // applies to new sockets of an existing transport.
  o.dial_check = [](std::string_view network, std::string_view address) { return guardControl(network, address); };
  o.connect_timeout = kDialTimeout;
  o.keepalive = kDialKeepAlive;
  o.idle_timeout = std::chrono::seconds(30);
  o.max_idle_connections = 10;
  return o;
}

std::shared_ptr<const httpclient::Transport> GuardedTransport() {
  return std::make_shared<const httpclient::Transport>(GuardedTransportOptions());
}

}  // namespace wendrel::netguard
