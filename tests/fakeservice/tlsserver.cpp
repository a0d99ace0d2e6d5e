/*
 * Makes a throw-away CA and server certificate in memory with OpenSSL, and runs a loopback TLS
 * server that gives canned answers over HTTP/1.1 or a hand-written subset of HTTP/2. One
 * background task accepts connections and serves them one at a time: handshake, ALPN choice, then
 * a loop that answers requests until the client leaves. Callers on other threads share only
 * atomics and two strings under a mutex with that task. Teardown raises a stop flag, wakes the
 * task through a pipe and joins it before closing what it uses.
 */
#include "tests/fakeservice/tlsserver.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <stdexcept>

#include "base/task.h"

namespace wendrel::fakeservice {

namespace {

// Turns a failed OpenSSL or socket call into an exception: check(false, "sign") throws "test TLS:
// sign".
void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test TLS: ") + what);
}

// BIO_get_mem_data points into the BIO's own buffer, which has no terminating NUL, so the bytes
// are copied by length and the result outlives BIO_free.
std::string bioString(BIO* b) {
  char* p = nullptr;
  long n = BIO_get_mem_data(b, &p);
  return std::string(p, static_cast<size_t>(n));
}

// Builds one extension from its config-style text. There is no config database behind the context,
// so `value` must be self-contained. X509_add_ext stores a copy, which is why `ext` is freed here.
void addExt(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  check(ext != nullptr, "extension");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// A null `issuer` gives a self-signed CA, otherwise a server certificate under that issuer.
// `signKey` must be the issuer's private key, or the certificate's own key for the CA. The caller
// frees the result.
X509* makeCert(EVP_PKEY* key, EVP_PKEY* signKey, X509* issuer, const char* cn, long serial,
               const std::string& altNames = "") {
  X509* x = X509_new();
  // The field counts from zero, so 2 means X.509 v3, the version that allows extensions.
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), serial);
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 86400);
  // Has to precede the extensions: the "hash" subject key identifier is computed from this public
  // key.
  X509_set_pubkey(x, key);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
  X509_set_issuer_name(x, issuer ? X509_get_subject_name(issuer) : name);
  X509* iss = issuer ? issuer : x;
  if (!issuer) {
    addExt(x, iss, NID_basic_constraints, "critical,CA:TRUE");
    addExt(x, iss, NID_key_usage, "critical,keyCertSign,cRLSign");
    addExt(x, iss, NID_subject_key_identifier, "hash");
  } else {
    addExt(x, iss, NID_basic_constraints, "CA:FALSE");
    addExt(x, iss, NID_key_usage, "critical,digitalSignature");
    addExt(x, iss, NID_ext_key_usage, "serverAuth");
    // `altNames` is appended as it is and so must be empty or start with a comma: ",DNS:a.test"
    // yields "...,DNS:localhost,DNS:a.test".
    addExt(x, iss, NID_subject_alt_name, ("IP:127.0.0.1,IP:::1,DNS:localhost" + altNames).c_str());
    // Copies the issuer's subject key identifier, so the CA must already carry that extension.
    addExt(x, iss, NID_authority_key_identifier, "keyid");
  }
  // Signing comes last because the signature covers all fields and extensions set above.
  check(X509_sign(x, signKey, EVP_sha256()) > 0, "sign");
  return x;
}

std::string certPem(X509* x) {
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(b, x);
  std::string s = bioString(b);
  BIO_free(b);
  return s;
}

// The null cipher leaves the key unencrypted, so the server's constructor can load it without a
// passphrase.
std::string keyPem(EVP_PKEY* k) {
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(b, k, nullptr, nullptr, 0, nullptr, nullptr);
  std::string s = bioString(b);
  BIO_free(b);
  return s;
}

}  // namespace

// The CA is made first because the leaf takes its issuer name and key identifier from it. The CA's
// private key is freed and not returned, so no further certificates can be issued under this CA.
TestPKI MakeTestPKI(const std::vector<std::string>& extraDNS) {
  std::string altNames;
  for (const std::string& name : extraDNS) altNames += ",DNS:" + name;
  EVP_PKEY* caKey = EVP_EC_gen("P-256");
  EVP_PKEY* leafKey = EVP_EC_gen("P-256");
  check(caKey && leafKey, "keygen");
  X509* ca = makeCert(caKey, caKey, nullptr, "wendrel test CA", 1);
  X509* leaf = makeCert(leafKey, caKey, ca, "127.0.0.1", 2, altNames);
  TestPKI out{certPem(ca), certPem(leaf), keyPem(leafKey)};
  X509_free(ca);
  X509_free(leaf);
  EVP_PKEY_free(caKey);
  EVP_PKEY_free(leafKey);
  return out;
}

// State shared between the server task and the public methods. `mu` guards `lastProto` and
// `redirect`; the flags and counters that change while the task runs are atomic, and the rest is
// set before the task starts. `curFd` is -1 while no connection is being served.
struct TlsServer::Impl {
  SSL_CTX* ctx = nullptr;
  bool offerH2 = false;
  int listenFd = -1;
  int wakeR = -1, wakeW = -1;
  int port = 0;
  std::atomic<bool> stopping{false};
  std::atomic<int> answered{0};
  std::atomic<int> curFd{-1};
  mutable std::mutex mu;
  std::string lastProto;
  std::string redirect;
  base::Task task;

  // Scans the client's whole offer before choosing, so the server's preference wins over the
  // client's order. The chosen name is returned by pointer and must outlive this call, hence the
  // static arrays.
  static int alpnSelect(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
                        unsigned int inlen, void* arg) {
    auto* self = static_cast<Impl*>(arg);
    static const unsigned char h2[] = "h2";
    static const unsigned char h11[] = "http/1.1";
    bool hasH2 = false, hasH11 = false;
    // Each entry is a length byte and then the name. For 2 "h2" 8 "http/1.1", `i` goes 0, 3, 12
    // and the loop ends.
    for (unsigned i = 0; i < inlen;) {
      unsigned l = in[i];
      std::string_view p(reinterpret_cast<const char*>(in + i + 1), l);
      if (p == "h2") hasH2 = true;
      if (p == "http/1.1") hasH11 = true;
      i += 1 + l;
    }
    if (self->offerH2 && hasH2) {
      *out = h2;
      *outlen = 2;
      return SSL_TLSEXT_ERR_OK;
    }
    if (hasH11) {
      *out = h11;
      *outlen = 8;
      return SSL_TLSEXT_ERR_OK;
    }
    // No common protocol: the handshake goes on without ALPN, the recorded protocol is "" and the
    // connection is served as HTTP/1.1.
    return SSL_TLSEXT_ERR_NOACK;
  }

  // SSL_read may return fewer bytes than asked, so this repeats until exactly `n` have arrived;
  // end of stream, an error or the receive timeout gives false.
  static bool readN(SSL* s, unsigned char* buf, size_t n) {
    size_t got = 0;
    while (got < n) {
      int r = SSL_read(s, buf + got, static_cast<int>(n - got));
      if (r <= 0) return false;
      got += static_cast<size_t>(r);
    }
    return true;
  }

  // The 9-byte header holds a 24-bit length, type, flags and a 31-bit stream id, big-endian with
  // the top bit cleared. "ok" as final DATA on stream 1 is 00 00 02 00 01 00 00 00 01, then the
  // two letters.
  static bool writeFrame(SSL* s, uint8_t type, uint8_t flags, uint32_t stream, std::string_view payload) {
    unsigned char h[9];
    size_t len = payload.size();
    h[0] = static_cast<unsigned char>(len >> 16);
    h[1] = static_cast<unsigned char>(len >> 8);
    h[2] = static_cast<unsigned char>(len);
    h[3] = type;
    h[4] = flags;
    h[5] = static_cast<unsigned char>((stream >> 24) & 0x7f);
    h[6] = static_cast<unsigned char>(stream >> 16);
    h[7] = static_cast<unsigned char>(stream >> 8);
    h[8] = static_cast<unsigned char>(stream);
    std::string out(reinterpret_cast<char*>(h), 9);
    out += payload;
    return SSL_write(s, out.data(), static_cast<int>(out.size())) > 0;
  }

  void answerH2(SSL* s, uint32_t stream) {
    // HEADERS with ":status: 200" (HPACK static index 8), then DATA "ok".
    writeFrame(s, 0x1, 0x4, stream, std::string_view("\x88", 1));
    // Flag 0x1 is END_STREAM, which completes the response; the 0x4 on the HEADERS frame is
    // END_HEADERS.
    writeFrame(s, 0x0, 0x1, stream, "ok");
    answered++;
  }

  // A minimal HTTP/2 server side: enough for one client to send requests
  // and read "200 ok" answers.
  void serveH2(SSL* s) {
    unsigned char preface[24];
    if (!readN(s, preface, 24) || std::memcmp(preface, "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", 24) != 0) return;
    // The server's own connection preface must start with a SETTINGS frame; an empty one keeps the
    // defaults.
    if (!writeFrame(s, 0x4, 0, 0, "")) return;
    for (;;) {
      unsigned char h[9];
      if (!readN(s, h, 9)) return;
      size_t len = (size_t(h[0]) << 16) | (size_t(h[1]) << 8) | h[2];
      uint8_t type = h[3], flags = h[4];
      uint32_t stream = ((uint32_t(h[5]) & 0x7f) << 24) | (uint32_t(h[6]) << 16) | (uint32_t(h[7]) << 8) | h[8];
      std::string payload(len, '\0');
      if (len && !readN(s, reinterpret_cast<unsigned char*>(payload.data()), len)) return;
      // Flag 0x1 depends on the type: ACK on SETTINGS and PING, which must not be acknowledged
      // again, but END_STREAM on HEADERS and DATA. A request without a body is thus answered at
      // its HEADERS, one with a body at its last DATA frame. Header blocks are not decoded, and
      // other frame types are read and ignored.
      switch (type) {
        case 0x4:  // SETTINGS
          if (!(flags & 0x1)) writeFrame(s, 0x4, 0x1, 0, "");
          break;
        case 0x1:  // HEADERS
          if (flags & 0x1) answerH2(s, stream);
          break;
        case 0x0:  // DATA
          if (flags & 0x1) answerH2(s, stream);
          break;
        case 0x6:  // PING
          if (!(flags & 0x1)) writeFrame(s, 0x6, 0x1, 0, payload);
          break;
        case 0x7:  // GOAWAY
          return;
        default:
          break;
      }
    }
  }

  void serveH1(SSL* s) {
    std::string buf;
    for (;;) {
      size_t end;
      while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
        char tmp[4096];
        int r = SSL_read(s, tmp, sizeof tmp);
        if (r <= 0) return;
        buf.append(tmp, static_cast<size_t>(r));
      }
      // Drops only the header block just answered; bytes already read beyond it stay for the next
      // round.
      buf.erase(0, end + 4);
      std::string resp = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 2\r\n\r\nok";
      {
        // Read afresh for each request, so SetRedirect also affects connections that are already
        // open.
        std::lock_guard<std::mutex> l(mu);
        if (!redirect.empty()) resp = "HTTP/1.1 302 Found\r\nLocation: " + redirect + "\r\nContent-Length: 0\r\n\r\n";
      }
      if (SSL_write(s, resp.data(), static_cast<int>(resp.size())) <= 0) return;
      answered++;
    }
  }

  void loop() {
    for (;;) {
      // Waits without a timeout for a client or for the wake pipe, which the destructor writes to.
      pollfd p[2] = {{listenFd, POLLIN, 0}, {wakeR, POLLIN, 0}};
      if (::poll(p, 2, -1) < 0) continue;
      if (stopping) return;
      int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      timeval tv{30, 0};  // a client that never writes frees the loop; generous for sanitizer builds
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      curFd = fd;
      // The destructor sets `stopping` and then reads `curFd`; this side stores `curFd` and then
      // reads `stopping`. Whichever runs first, one of them shuts the socket down, so the join
      // does not wait on an idle client.
      if (stopping) ::shutdown(fd, SHUT_RDWR);
      SSL* s = SSL_new(ctx);
      SSL_set_fd(s, fd);
      if (SSL_accept(s) == 1) {
        const unsigned char* proto = nullptr;
        unsigned plen = 0;
        SSL_get0_alpn_selected(s, &proto, &plen);
        // `proto` is not NUL-terminated and is null when nothing was negotiated, hence the
        // explicit length and the fallback pointer.
        std::string pr(reinterpret_cast<const char*>(proto ? proto : reinterpret_cast<const unsigned char*>("")), plen);
        {
          std::lock_guard<std::mutex> l(mu);
          lastProto = pr;
        }
        if (pr == "h2")
          serveH2(s);
        else
          serveH1(s);
        SSL_shutdown(s);
      }
      // A failed handshake leaves entries in this thread's error queue; they must not carry over
      // to the next connection.
      ERR_clear_error();
      SSL_free(s);
      // Cleared before the close, so a later read in the destructor does not pick up a closed
      // descriptor number.
      curFd = -1;
      ::close(fd);
    }
  }
};

TlsServer::TlsServer(const std::string& cert, const std::string& key, bool offerH2) : impl_(std::make_unique<Impl>()) {
  // OpenSSL writes through write(2): a peer that closed first must not
  // end the test program with SIGPIPE (the runner ignores it too).
  ::signal(SIGPIPE, SIG_IGN);
  Impl& m = *impl_;
  m.offerH2 = offerH2;
  m.ctx = SSL_CTX_new(TLS_server_method());
  check(m.ctx != nullptr, "SSL_CTX_new");
  BIO* cb = BIO_new_mem_buf(cert.data(), static_cast<int>(cert.size()));
  X509* x = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr);
  BIO_free(cb);
  BIO* kb = BIO_new_mem_buf(key.data(), static_cast<int>(key.size()));
  EVP_PKEY* k = PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr);
  BIO_free(kb);
  check(x && k, "read PEM");
  // The context takes its own references, so both objects are freed below. Loading the key after
  // the certificate also makes OpenSSL reject a mismatched pair.
  check(SSL_CTX_use_certificate(m.ctx, x) == 1 && SSL_CTX_use_PrivateKey(m.ctx, k) == 1, "use cert");
  X509_free(x);
  EVP_PKEY_free(k);
  SSL_CTX_set_alpn_select_cb(m.ctx, &Impl::alpnSelect, &m);

  int fds[2];
  check(::pipe2(fds, O_CLOEXEC) == 0, "pipe");
  m.wakeR = fds[0];
  m.wakeW = fds[1];
  m.listenFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The port stays zero, so the kernel picks a free one, which getsockname reads back.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  check(::bind(m.listenFd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(m.listenFd, 16) == 0,
        "listen");
  socklen_t len = sizeof a;
  ::getsockname(m.listenFd, reinterpret_cast<sockaddr*>(&a), &len);
  m.port = ntohs(a.sin_port);
  // Started last, as the loop uses the context, pipe and listening socket at once.
  m.task = base::Task("tls-server", [&m] { m.loop(); });
}

TlsServer::~TlsServer() {
  Impl& m = *impl_;
  m.stopping = true;
  char c = 1;
  (void)!::write(m.wakeW, &c, 1);
  if (int fd = m.curFd.load(); fd >= 0) ::shutdown(fd, SHUT_RDWR);
  // The descriptors and the context may be released only after the task has ended.
  m.task.Join();
  ::close(m.listenFd);
  ::close(m.wakeR);
  ::close(m.wakeW);
  SSL_CTX_free(m.ctx);
}

int TlsServer::Port() const { return impl_->port; }
std::string TlsServer::URL() const { return "https://127.0.0.1:" + std::to_string(impl_->port); }
// Stored before the connection is served, so a client that has its answer finds its own protocol
// here.
std::string TlsServer::LastProtocol() const {
  std::lock_guard<std::mutex> l(impl_->mu);
  return impl_->lastProto;
}
// An empty `location` brings back the 200 answer. HTTP/2 answers do not consult it.
void TlsServer::SetRedirect(std::string location) {
  std::lock_guard<std::mutex> l(impl_->mu);
  impl_->redirect = std::move(location);
}
int TlsServer::Answered() const { return impl_->answered; }

}  // namespace wendrel::fakeservice
