/*
 * Builds OpenSSL client contexts from PEM text and runs one TLS session over an already connected
 * socket. A context from newTLSClientConfig, optionally given a client pair, goes to handshake,
 * which creates the session that write and close then use, so it has to come first. The base
 * context limits the work through socket timeouts and by shutting the socket down when it ends.
 * infoCallback records the peer's fatal alert in fatalAlert_, and fail and readAlert turn it into
 * the reported error.
 */
#include "logexport/tlsclient.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/errno_text.h"
#include "httpclient/httpclient.h"
#include "logexport/sender.h"
#include "netguard/addr.h"

namespace wendrel::logexport {

namespace {

using base::BIOPtr;
using base::X509Ptr;
using PKeyPtr = base::EVPPKeyPtr;

// The BIO reads straight from the caller's bytes without copying them, so `s` must outlive it.
BIOPtr memBIO(std::string_view s) { return BIOPtr(BIO_new_mem_buf(s.data(), static_cast<int>(s.size()))); }

// Every "CERTIFICATE" block of `pem` that parses, in order.
std::vector<X509Ptr> readCertificates(std::string_view pem) {
  std::vector<X509Ptr> out;
  BIOPtr bio = memBIO(pem);
  for (;;) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    // A failed read is also how the end of the input shows, so it ends the loop rather than
    // counting as an error.
    if (PEM_read_bio(bio.get(), &name, &header, &data, &len) != 1) break;
    if (std::strcmp(name, "CERTIFICATE") == 0 || std::strcmp(name, "TRUSTED CERTIFICATE") == 0 ||
        std::strcmp(name, "X509 CERTIFICATE") == 0) {
      // d2i_X509 moves the pointer it is given, so a copy goes in and `data` still points at the
      // start of the block when it is freed.
      const unsigned char* p = data;
      if (X509* x = d2i_X509(nullptr, &p, len)) out.emplace_back(x);
    }
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
  }
  // Reaching the end of the input leaves an entry in the thread's OpenSSL error queue.
  // SSL_get_error looks at that queue, so a leftover could make a later session call look like a
  // protocol failure.
  ERR_clear_error();
  return out;
}

base::Error transportError(httpclient::ErrorKind kind, std::string text, base::Error cause = {}) {
  // The text is needed twice, in the typed detail and as the message, so it is copied before being
  // moved.
  std::string detail = text;
  return base::Typed(httpclient::TransportError{kind, 0, "", std::move(detail)}, std::move(text), std::move(cause));
}

void setSocketTimeouts(int fd, std::chrono::nanoseconds d) {
  // A zero timeval means no timeout at all to the socket, so a deadline already past becomes the
  // shortest wait instead of an endless one. The same goes for 500ns, which truncates to 0
  // microseconds below.
  if (d <= std::chrono::nanoseconds::zero()) d = std::chrono::microseconds(1);
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(d).count();
  if (us == 0) us = 1;
  timeval tv{static_cast<time_t>(us / 1000000), static_cast<suseconds_t>(us % 1000000)};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
}

int connIndex() {
  // The static makes the process reserve a single index, shared by the code that stores the
  // tlsConn pointer and the callback that reads it.
  static const int idx = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return idx;
}

}  // namespace

base::Result<std::shared_ptr<SSL_CTX>> newTLSClientConfig(std::string_view caPEM) {
  std::shared_ptr<SSL_CTX> c(SSL_CTX_new(TLS_client_method()), SSLCtxPtr::deleter_type{});
  if (!c) return base::New("tls: cannot make a client configuration");
  SSL_CTX_set_min_proto_version(c.get(), TLS1_2_VERSION);
  // With no callback of its own, a client using SSL_VERIFY_PEER ends the handshake when the
  // certificate fails verification; fail then reads the reason from the session.
  SSL_CTX_set_verify(c.get(), SSL_VERIFY_PEER, nullptr);
  if (caPEM.empty()) {
    SSL_CTX_set_default_verify_paths(c.get());
  } else {
    auto certs = readCertificates(caPEM);
    if (certs.empty()) return tenantError(std::string(kUnreadableCA));
    X509_STORE* store = X509_STORE_new();
    // The store takes its own reference to each certificate, so `certs` can release them on
    // return.
    for (auto& x : certs) X509_STORE_add_cert(store, x.get());
    // Ownership of the store passes to the context, so it is not freed here. It replaces the
    // context's store, so the given certificates stand instead of the system's roots, not beside
    // them.
    SSL_CTX_set_cert_store(c.get(), store);
  }
  ERR_clear_error();
  return c;
}

base::Result<std::string> trustedCertificatesPEM(std::string_view caPEM) {
  auto certs = readCertificates(caPEM);
  if (certs.empty()) return tenantError(std::string(kUnreadableCA));
  BIOPtr out(BIO_new(BIO_s_mem()));
  // Writing the parsed certificates back out drops anything else in the input, such as comments or
  // a private key.
  for (auto& x : certs) PEM_write_bio_X509(out.get(), x.get());
  char* data = nullptr;
  long n = BIO_get_mem_data(out.get(), &data);
  // `data` points into the BIO's own memory, so the text is copied before `out` frees it.
  return std::string(data, static_cast<size_t>(n));
}

bool useClientPair(SSL_CTX* c, std::string_view certPEM, std::string_view keyPEM) {
  auto certs = readCertificates(certPEM);
  BIOPtr kb = memBIO(keyPEM);
  // The non-null last argument keeps OpenSSL's default callback from prompting for a passphrase on
  // the terminal.
  PKeyPtr key(PEM_read_bio_PrivateKey(kb.get(), nullptr, nullptr, const_cast<char*>("")));
  // The first certificate is the client's own and must be set first, because the chain
  // certificates below attach to the current one. On a false result the context may already hold
  // part of the pair.
  bool ok = !certs.empty() && key && SSL_CTX_use_certificate(c, certs[0].get()) == 1;
  for (size_t i = 1; ok && i < certs.size(); i++) {
    ok = SSL_CTX_add1_chain_cert(c, certs[i].get()) == 1;
  }
  ok = ok && SSL_CTX_use_PrivateKey(c, key.get()) == 1 && SSL_CTX_check_private_key(c) == 1;
  ERR_clear_error();
  return ok;
}

tlsConn::tlsConn(const base::Context& ctx, base::UniqueFd fd, std::string addr)
    : ctx_(ctx), fd_(std::move(fd)), addr_(std::move(addr)) {
  if (auto dl = ctx_.Deadline()) setSocketTimeouts(fd_.get(), *dl - base::Clock::now());
  // Ending the context shuts the socket down: a blocked handshake, read or
  // write returns at once.
  int raw = fd_.get();
  // The callback holds the bare descriptor number, so it has to be stopped before the descriptor
  // is closed and the number can be reused.
  onDone_ = ctx_.OnDone([raw] { ::shutdown(raw, SHUT_RDWR); });
}

tlsConn::~tlsConn() {
  // Runs while fd_ is still open, since members are destroyed after this body.
  onDone_.Stop();
  ssl_.reset();
}

void tlsConn::infoCallback(const SSL* s, int where, int ret) {
  // SSL_CB_READ_ALERT and SSL_CB_WRITE_ALERT share the alert bit: only an
  // alert with the read bit came from the peer; one this side wrote (a
  // certificate it rejected, say) is not the peer's.
  if ((where & SSL_CB_READ_ALERT) != SSL_CB_READ_ALERT) return;
  auto* self = static_cast<tlsConn*>(SSL_get_ex_data(s, connIndex()));
  // `ret` packs the level above the low byte: a fatal alert 48 arrives as 0x0230, giving level 2
  // and number 48. Warnings such as close notify leave fatalAlert_ alone.
  if (self && (ret >> 8) == SSL3_AL_FATAL) self->fatalAlert_ = ret & 0xff;
}

base::Error tlsConn::fail(std::string_view op, int rc) {
  // errno is saved before other calls can change it, and SSL_get_error runs before the error queue
  // is cleared because it consults that queue.
  int saved = errno;
  int e = ssl_ ? SSL_get_error(ssl_.get(), rc) : SSL_ERROR_SSL;
  unsigned long code = ERR_peek_last_error();
  char buf[256] = {0};
  if (code) ERR_error_string_n(code, buf, sizeof(buf));
  ERR_clear_error();
  std::string prefix = std::string(op) + " tcp " + addr_ + ": ";
  // Checked first because the shutdown made when the context ends would otherwise read as the peer
  // closing the connection.
  if (ctx_.IsDone()) return base::Errorf("{}{}", prefix, ctx_.Err());
  if (ssl_ && op == "handshake") {
    long v = SSL_get_verify_result(ssl_.get());
    if (v != X509_V_OK) {
      return transportError(httpclient::ErrorKind::TLSTrust,
                            prefix + "tls: failed to verify certificate: x509: " + X509_verify_cert_error_string(v));
    }
  }
  if (fatalAlert_ >= 0) {
    return transportError(httpclient::ErrorKind::TLS, prefix + "remote error: tls: " + tlsAlertText(fatalAlert_));
  }
  if (e == SSL_ERROR_SYSCALL || e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
    // On a blocking socket, an expired send or receive timeout shows as EAGAIN.
    if (saved == EAGAIN || saved == EWOULDBLOCK) {
      return transportError(httpclient::ErrorKind::Timeout, prefix + "i/o timeout");
    }
    // Callers set errno to 0 before the TLS call, so a 0 here means the stream ended without a
    // system error.
    if (saved == 0 || saved == ECONNRESET || saved == EPIPE) {
      return transportError(httpclient::ErrorKind::ConnectionClosed,
                            prefix + (saved == 0 ? std::string("EOF") : base::ErrnoText(saved)));
    }
    return transportError(httpclient::ErrorKind::Other, prefix + base::ErrnoText(saved));
  }
  if (e == SSL_ERROR_ZERO_RETURN) return transportError(httpclient::ErrorKind::ConnectionClosed, prefix + "EOF");
  return transportError(httpclient::ErrorKind::TLS, prefix + "tls: " + (buf[0] ? std::string(buf) : "handshake failure"));
}

base::Error tlsConn::handshake(SSL_CTX* conf, const std::string& serverName) {
  ssl_.reset(SSL_new(conf));
  if (!ssl_) return base::New("tls: cannot start a session");
  // The pointer and the callback must be in place before SSL_connect, or an alert during the
  // handshake would go unrecorded.
  SSL_set_ex_data(ssl_.get(), connIndex(), this);
  SSL_set_info_callback(ssl_.get(), &tlsConn::infoCallback);
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl_.get());
  if (netguard::Addr::Parse(serverName).ok()) {
    // As Go does for an IP literal: no SNI, the certificate's IP addresses checked.
    X509_VERIFY_PARAM_set1_ip_asc(param, serverName.c_str());
  } else {
    SSL_set_tlsext_host_name(ssl_.get(), serverName.c_str());
    // A wildcard has to be a whole label: `*.example.com` can match, `f*.example.com` cannot.
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    X509_VERIFY_PARAM_set1_host(param, serverName.c_str(), serverName.size());
  }
  // SSL_set_fd does not take ownership; fd_ still closes the socket.
  SSL_set_fd(ssl_.get(), fd_.get());
  if (ctx_.IsDone()) return base::Errorf("handshake tcp {}: {}", addr_, ctx_.Err());
  errno = 0;
  int rc = SSL_connect(ssl_.get());
  if (rc != 1) return fail("handshake", rc);
  return {};
}

base::Error tlsConn::write(std::string_view data) {
  size_t off = 0;
  while (off < data.size()) {
    size_t n = std::min<size_t>(data.size() - off, 1 << 30);
    size_t written = 0;
    errno = 0;
    int rc = SSL_write_ex(ssl_.get(), data.data() + off, n, &written);
    if (rc != 1) {
      base::Error err = fail("write", rc);
      // The peer's alert may still be waiting unread and explains more than a broken pipe. In TLS
      // 1.3 a client can finish its handshake before the server rejects its certificate, so the
      // rejection may first surface here. fail runs beforehand because reading would overwrite
      // errno and the session's state.
      if (auto alert = readAlert(); !alert.empty()) return alertError("write", alert);
      return err;
    }
    off += written;
  }
  return {};
}

base::Error tlsConn::close(std::chrono::milliseconds wait) {
  errno = 0;
  int rc = SSL_shutdown(ssl_.get());
  // A result of 0 means this side's close notify went out and the peer's has not arrived yet, so a
  // negative result alone counts as failure.
  base::Error err = rc < 0 ? fail("close", rc) : base::Error();
  std::string got = readAlert(wait);
  // A late alert takes precedence over a failed shutdown, and is reported even when the shutdown
  // itself went well.
  if (!got.empty()) return alertError("close", got);
  return err;
}

base::Error tlsConn::alertError(std::string_view op, const std::string& alert) {
  return transportError(httpclient::ErrorKind::TLS,
                        std::string(op) + " tcp " + addr_ + ": remote error: tls: " + alert);
}

std::string tlsConn::readAlert(std::chrono::milliseconds wait) {
  // Read until the peer ends its side, bounded by `wait` and the context.
  auto until = base::Clock::now() + wait;
  if (auto dl = ctx_.Deadline()) until = std::min(until, *dl);
  // Replaces the timeouts the constructor set from the context's deadline.
  setSocketTimeouts(fd_.get(), until - base::Clock::now());
  char buf[4096];
  while (fatalAlert_ < 0 && !ctx_.IsDone() && base::Clock::now() < until) {
    size_t got = 0;
    // Application data is discarded; reading serves to make OpenSSL process incoming alerts. An
    // alert already recorded skips the loop.
    if (SSL_read_ex(ssl_.get(), buf, sizeof(buf), &got) != 1) break;
  }
  ERR_clear_error();
  // Once the context has ended the result is empty even if an alert came, so callers keep the
  // error they already have.
  if (fatalAlert_ < 0 || ctx_.IsDone()) return "";
  return tlsAlertText(fatalAlert_);
}

std::string tlsAlertText(int d) {
  switch (d) {
    case 0: return "close notify";
    case 10: return "unexpected message";
    case 20: return "bad record MAC";
    case 21: return "decryption failed";
    case 22: return "record overflow";
    case 30: return "decompression failure";
    case 40: return "handshake failure";
    case 42: return "bad certificate";
    case 43: return "unsupported certificate";
    case 44: return "revoked certificate";
    case 45: return "expired certificate";
    case 46: return "unknown certificate";
    case 47: return "illegal parameter";
    case 48: return "unknown certificate authority";
    case 49: return "access denied";
    case 50: return "error decoding message";
    case 51: return "error decrypting message";
    case 70: return "protocol version not supported";
    case 71: return "insufficient security level";
    case 80: return "internal error";
    case 86: return "inappropriate fallback";
    case 90: return "user canceled";
    case 100: return "no renegotiation";
    case 109: return "missing extension";
    case 110: return "unsupported extension";
    case 111: return "certificate unobtainable";
    case 112: return "unrecognized name";
    case 113: return "bad certificate status response";
    case 114: return "bad certificate hash value";
    case 115: return "unknown PSK identity";
    case 116: return "certificate required";
    case 120: return "no application protocol";
    // Unlisted numbers stay visible: 99 becomes "alert(99)".
    default: return "alert(" + std::to_string(d) + ")";
  }
}

}  // namespace wendrel::logexport
