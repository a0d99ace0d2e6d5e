// Test-only TLS material and a small TLS server on loopback, for the HTTP
// layer's TLS tests: a throw-away CA and a server certificate for 127.0.0.1, ::1
// and localhost, made in memory; a server that answers every request with
// 200 "ok" over HTTP/1.1 or, when the client offers it through ALPN, over a
// minimal HTTP/2 exchange.
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace wendrel::fakeservice {

struct TestPKI {
  std::string caPem;    // the CA certificate (what a client must trust)
  std::string certPem;  // the server certificate, signed by the CA
  std::string keyPem;   // the server's private key
};

// A new CA and server certificate (EC P-256, valid from an hour ago for a
// day) for 127.0.0.1, ::1, localhost and the host names in `extraDNS`.
TestPKI MakeTestPKI(const std::vector<std::string>& extraDNS = {});

class TlsServer {
 public:
  // `offerH2`: select "h2" when the client offers it.
  TlsServer(const std::string& certPem, const std::string& keyPem, bool offerH2);
  ~TlsServer();
  TlsServer(const TlsServer&) = delete;
  TlsServer& operator=(const TlsServer&) = delete;

  int Port() const;
  // "https://127.0.0.1:<port>".
  std::string URL() const;
  // The protocol of the last connection's ALPN ("h2", "http/1.1", "" none).
  std::string LastProtocol() const;
  // Answer HTTP/1.1 requests with 302 and this Location from now on.
  void SetRedirect(std::string location);
  // Requests answered so far.
  int Answered() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace wendrel::fakeservice
