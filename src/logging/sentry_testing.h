// Test helpers for the error-tracker client: an envelope reader written
// independently of the client's writer (nlohmann for the JSON), a recording
// round-tripper, and a loopback HTTP server that stands in for the tracker.
// Used by tests only.
#pragma once

#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "logging/sentry_client.h"
#include "logging/sentry_transport.h"

namespace wendrel::logging::testing {

struct ParsedItem {
  nlohmann::json header;
  std::string payload_raw;
  nlohmann::json payload;
};

struct ParsedEnvelope {
  nlohmann::json header;
  std::vector<ParsedItem> items;
};

// Reads an envelope strictly: a header line, then items, each an item header
// line and a payload of exactly "length" bytes followed by "\n" (or the end).
// Throws std::runtime_error when anything is off.
inline ParsedEnvelope ParseEnvelope(const std::string& body) {
  ParsedEnvelope env;
  size_t pos = body.find('\n');
  if (pos == std::string::npos) throw std::runtime_error("no header line");
  env.header = nlohmann::json::parse(body.substr(0, pos));
  if (!env.header.is_object()) throw std::runtime_error("header is not an object");
  pos++;
  while (pos < body.size()) {
    size_t nl = body.find('\n', pos);
    if (nl == std::string::npos) throw std::runtime_error("item header without newline");
    ParsedItem item;
    item.header = nlohmann::json::parse(body.substr(pos, nl - pos));
    if (!item.header.is_object() || !item.header.contains("type")) throw std::runtime_error("bad item header");
    pos = nl + 1;
    if (!item.header.contains("length")) throw std::runtime_error("item without length");
    size_t len = item.header["length"].get<size_t>();
    if (pos + len > body.size()) throw std::runtime_error("payload shorter than length");
    item.payload_raw = body.substr(pos, len);
    pos += len;
    if (pos < body.size()) {
      if (body[pos] != '\n') throw std::runtime_error("payload longer than length");
      pos++;
    }
    item.payload = nlohmann::json::parse(item.payload_raw);
    env.items.push_back(std::move(item));
  }
  return env;
}

// A recorded request.
struct Captured {
  sentry::HTTPRequest req;
  ParsedEnvelope env;
};

// Records every request and answers 200 (or blocks while `hang` is set,
// until the request's context ends).
class Recorder {
 public:
  sentry::RoundTripper RoundTripper() {
    return [this](const base::Context& ctx, const sentry::HTTPRequest& req) -> base::Result<sentry::HTTPResponse> {
      if (hang_) {
        ctx.Wait();
        return base::New("hung up");
      }
      std::lock_guard<std::mutex> l(mu_);
      got_.push_back(Captured{req, ParseEnvelope(req.body)});
      cv_.notify_all();
      sentry::HTTPResponse r;
      r.status = status_;
      r.headers = answer_headers_;
      return r;
    };
  }
  void SetHang(bool h) { hang_ = h; }
  void SetAnswer(int status, sentry::Headers h) {
    std::lock_guard<std::mutex> l(mu_);
    status_ = status;
    answer_headers_ = std::move(h);
  }
  // Waits until `pred` holds for the recorded requests (at most 5 s).
  template <class P>
  bool WaitFor(P pred) {
    std::unique_lock<std::mutex> l(mu_);
    return cv_.wait_for(l, std::chrono::seconds(5), [&] { return pred(got_); });
  }
  std::vector<Captured> All() {
    std::lock_guard<std::mutex> l(mu_);
    return got_;
  }
  // Items of the given type from all recorded envelopes.
  std::vector<ParsedItem> Items(const std::string& type) {
    std::lock_guard<std::mutex> l(mu_);
    std::vector<ParsedItem> out;
    for (const auto& c : got_)
      for (const auto& it : c.env.items)
        if (it.header["type"] == type) out.push_back(it);
    return out;
  }

 private:
  std::atomic<bool> hang_{false};
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Captured> got_;
  int status_ = 200;
  sentry::Headers answer_headers_;
};

// A tracker stand-in on 127.0.0.1: accepts POST /api/<project>/envelope/ and
// records the raw requests.
class LoopbackTracker {
 public:
  struct Request {
    std::string path;
    std::map<std::string, std::string> headers;
    std::string body;
  };
  LoopbackTracker() {
    srv_.Post(R"(/api/(\d+)/envelope/)", [this](const httplib::Request& req, httplib::Response& res) {
      Request r;
      r.path = req.path;
      for (const auto& [k, v] : req.headers) r.headers[k] = v;
      r.body = req.body;
      {
        std::lock_guard<std::mutex> l(mu_);
        got_.push_back(std::move(r));
      }
      cv_.notify_all();
      res.status = 200;
      res.set_content("{}", "application/json");
    });
    port_ = srv_.bind_to_any_port("127.0.0.1");
    th_ = std::thread([this] { srv_.listen_after_bind(); });
  }
  ~LoopbackTracker() {
    srv_.stop();
    th_.join();
  }
  int port() const { return port_; }
  bool WaitCount(size_t n) {
    std::unique_lock<std::mutex> l(mu_);
    return cv_.wait_for(l, std::chrono::seconds(5), [&] { return got_.size() >= n; });
  }
  std::vector<Request> All() {
    std::lock_guard<std::mutex> l(mu_);
    return got_;
  }
  // A round-tripper that posts to this server, as a tunnel would.
  sentry::RoundTripper RoundTripper() {
    int port = port_;
    return [port](const base::Context& ctx, const sentry::HTTPRequest& req) -> base::Result<sentry::HTTPResponse> {
      // "http://127.0.0.1:PORT/api/1/envelope/" -> path
      auto p = req.url.find('/', req.url.find("//") + 2);
      std::string path = p == std::string::npos ? "/" : req.url.substr(p);
      httplib::Client cli("127.0.0.1", port);
      httplib::Headers hs;
      std::string ctype;
      for (const auto& [k, v] : req.headers) {
        if (k == "Content-Type")
          ctype = v;
        else
          hs.emplace(k, v);
      }
      auto res = cli.Post(path, hs, req.body, ctype);
      if (!res) return base::New("loopback post failed");
      sentry::HTTPResponse out;
      out.status = res->status;
      return out;
    };
  }

 private:
  httplib::Server srv_;
  int port_ = 0;
  std::thread th_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Request> got_;
};

// Closes the process-wide client before the test program's static
// destructors run (the real program ends with _exit instead), so its sending
// threads never outlive the objects they use.
class CloseProcessClient : public ::testing::Environment {
 public:
  void TearDown() override {
    if (auto c = sentry::CurrentHub()->client()) c->Close();
  }
};

}  // namespace wendrel::logging::testing
