#include "trvclient/client.h"

#include "netguard/guarded_transport.h"

namespace wendrel::trvclient {

const httpclient::Client& DefaultClient() {
  // Built on first use (the guard's own start-up must come first) and kept
  // until _exit; main builds it when the process starts.
  static const httpclient::Client* const client =
      new httpclient::Client(netguard::GuardedTransport(), httpclient::ClientOptions{.timeout = kRequestTimeout});
  return *client;
}

}  // namespace wendrel::trvclient
