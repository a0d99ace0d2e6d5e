// A log collector on loopback for the log-export tests: an HTTP/1.1 server,
// plain or over TLS (with the certificate of a TestPKI), that records every
// request exactly as it arrived (raw body bytes, headers in order) and
// answers as a handler decides: a scripted answer, a connection closed
// before any answer, an answer whose body is cut short, or no answer at all
// until the client gives up.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace wendrel::fakeservice {

struct CollectedRequest {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // The first value of header `name` (any case), "" when absent.
  std::string Header(const std::string& name) const;
  bool HasHeader(const std::string& name) const;
};

struct CollectorAnswer {
  enum class Kind {
    Reply,             // status, headers and body
    CloseBeforeReply,  // close the connection without answering
    CutBody,           // headers announcing more body than is sent, then close
    Hang,              // never answer; wait for the client to give up
  };
  Kind kind = Kind::Reply;
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

class Collector {
 public:
  // A plain HTTP collector, or a TLS one when `certPem`/`keyPem` are set.
  Collector(std::string certPem = "", std::string keyPem = "");
  ~Collector();
  Collector(const Collector&) = delete;
  Collector& operator=(const Collector&) = delete;

  int Port() const;
  // "http(s)://127.0.0.1:<port>".
  std::string Origin() const;

  // Decides the answer of each request (default: 200 with an empty body).
  void SetHandler(std::function<CollectorAnswer(const CollectedRequest&)> h);
  // Every request received so far.
  std::vector<CollectedRequest> Requests() const;
  // Connections accepted so far.
  int Connections() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace wendrel::fakeservice
