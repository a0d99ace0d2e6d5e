// A TLS client session over a connected socket, for the sinks that speak
// TLS themselves rather than through the HTTP layer: the client
// configuration (trusted roots from PEM, client certificate pair, TLS 1.2 at
// least), the handshake checked against a host name or IP address, and
// reads and writes bounded by the job's context. Failures carry
// httpclient::TransportError kinds so that TenantFacing words them.
#pragma once

#include <openssl/ssl.h>

#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/fd.h"
#include "base/openssl_handles.h"

namespace wendrel::logexport {

using base::SSLCtxPtr;
using base::SSLPtr;

inline constexpr std::string_view kUnreadableCA =
    "the CA certificate is not readable PEM; paste the certificate including its BEGIN and END lines";

// A client configuration: TLS 1.2 at least, peer verification on, trusted
// roots = the certificates of `caPEM` (blocks that are not certificates
// skipped) or the system's when empty. A `caPEM` without any readable
// certificate fails with the tenantError kUnreadableCA.
base::Result<std::shared_ptr<SSL_CTX>> newTLSClientConfig(std::string_view caPEM);

// The readable certificates of `caPEM`, written again as PEM (blocks that
// are not certificates dropped); the tenantError kUnreadableCA when none.
base::Result<std::string> trustedCertificatesPEM(std::string_view caPEM);

// Installs the client certificate (with its chain) and key. False when they
// do not parse or do not belong together; nothing from them is kept in the
// OpenSSL error queue.
bool useClientPair(SSL_CTX* c, std::string_view certPEM, std::string_view keyPEM);

// The name Go's TLS stack gives a TLS alert ("certificate required",
// "bad certificate", ...), "alert(N)" for one it does not name.
std::string tlsAlertText(int description);

// One TLS session over `fd`. The socket's read and write time-outs follow
// the context's deadline, and the context's end shuts the socket down, so
// no call outlasts the job.
class tlsConn {
 public:
  tlsConn(const base::Context& ctx, base::UniqueFd fd, std::string addr);
  ~tlsConn();
  tlsConn(const tlsConn&) = delete;
  tlsConn& operator=(const tlsConn&) = delete;

  // Handshake; the certificate is verified against `serverName` (an IP
  // literal is checked as an address and sends no SNI).
  base::Error handshake(SSL_CTX* conf, const std::string& serverName);
  // Writes all of `data`. A write cut short by the peer's fatal alert
  // reports the alert.
  base::Error write(std::string_view data);
  // Sends the close notification, then waits at most `wait` for the peer's
  // end of the session. A fatal alert received then (or in place of a
  // failed close) is an error; otherwise
  // the close's own error. End of stream, the peer's close notification, a
  // reset and silence are success.
  base::Error close(std::chrono::milliseconds wait);
  // The description of the fatal alert the peer sent, "" when none came.
  std::string peerAlert() const { return fatalAlert_ < 0 ? "" : tlsAlertText(fatalAlert_); }

 private:
  base::Error fail(std::string_view op, int rc);
  // The description of a fatal alert the peer sent, read within `wait`
  // ("" when none came).
  std::string readAlert(std::chrono::milliseconds wait = std::chrono::milliseconds(2000));
  base::Error alertError(std::string_view op, const std::string& alert);

  base::Context ctx_;
  base::UniqueFd fd_;
  std::string addr_;
  SSLPtr ssl_;
  base::DoneRegistration onDone_;
  int fatalAlert_ = -1;  // description of the last fatal alert received

  static void infoCallback(const SSL* s, int where, int ret);
};

}  // namespace wendrel::logexport
