// Test helper: a loopback HTTP server that records every request and answers
// through a handler the test sets, standing in for the cloud endpoints
// (token endpoints, AWS services). Used by tests only.
#pragma once

#include <httplib.h>
#include <openssl/pem.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace wendrel::cloud::testing {

struct SeenRequest {
  std::string method;
  std::string path;     // decoded by the server
  std::string target;   // as sent
  std::multimap<std::string, std::string> params;  // decoded query and form parameters
  std::map<std::string, std::string> headers;      // lower-case names
  std::string body;

  std::string Header(const std::string& lower) const {
    auto it = headers.find(lower);
    return it == headers.end() ? "" : it->second;
  }
  std::string Param(const std::string& k) const {
    auto it = params.find(k);
    return it == params.end() ? "" : it->second;
  }
};

struct Answer {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
  std::multimap<std::string, std::string> headers;
};

class FakeEndpoint {
 public:
  using Handler = std::function<Answer(const SeenRequest&)>;

  // Plain HTTP on 127.0.0.1.
  explicit FakeEndpoint(Handler h) : FakeEndpoint(std::move(h), "", "") {}
  // HTTPS when `cert_pem` and `key_pem` are given (the client must trust
  // their CA).
  FakeEndpoint(Handler h, const std::string& cert_pem, const std::string& key_pem) : handler_(std::move(h)) {
    if (cert_pem.empty()) {
      srv_ = std::make_unique<httplib::Server>();
    } else {
      BIO* cb = BIO_new_mem_buf(cert_pem.data(), static_cast<int>(cert_pem.size()));
      BIO* kb = BIO_new_mem_buf(key_pem.data(), static_cast<int>(key_pem.size()));
      X509* cert = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr);
      EVP_PKEY* key = PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr);
      BIO_free(cb);
      BIO_free(kb);
      srv_ = std::make_unique<httplib::SSLServer>(cert, key);
      X509_free(cert);
      EVP_PKEY_free(key);
      tls_ = true;
    }
    auto serve = [this](const httplib::Request& req, httplib::Response& res) {
      SeenRequest r;
      r.method = req.method;
      r.path = req.path;
      r.target = req.target;
      for (auto& [k, v] : req.params) r.params.emplace(k, v);
      for (auto& [k, v] : req.headers) {
        std::string lower;
        for (char c : k) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        r.headers[lower] = v;
      }
      r.body = req.body;
      Handler h;
      {
        std::lock_guard<std::mutex> l(mu_);
        seen_.push_back(r);
        h = handler_;
      }
      Answer a = h(r);
      res.status = a.status;
      for (auto& [k, v] : a.headers) res.set_header(k, v);
      res.set_content(a.body, a.content_type);
    };
    // One request per connection: a kept-alive connection would hold the
    // server's worker (and the test's end) until its read time-out.
    srv_->set_keep_alive_max_count(1);
    srv_->Get(".*", serve);
    srv_->Post(".*", serve);
    srv_->Put(".*", serve);
    srv_->Delete(".*", serve);
    port_ = srv_->bind_to_any_port("127.0.0.1");
    th_ = std::thread([this] { srv_->listen_after_bind(); });
    // A stop() before the accept loop runs would be lost and hang the join.
    while (!srv_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~FakeEndpoint() {
    srv_->stop();
    th_.join();
  }

  std::string URL() const { return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_); }
  int port() const { return port_; }
  std::vector<SeenRequest> Seen() {
    std::lock_guard<std::mutex> l(mu_);
    return seen_;
  }
  void SetHandler(Handler h) {
    std::lock_guard<std::mutex> l(mu_);
    handler_ = std::move(h);
  }

 private:
  std::unique_ptr<httplib::Server> srv_;
  bool tls_ = false;
  int port_ = 0;
  std::thread th_;
  std::mutex mu_;
  Handler handler_;
  std::vector<SeenRequest> seen_;
};

}  // namespace wendrel::cloud::testing
