// The runner's local HTTP listener: /healthz answers "ok", /wake-verify
// proves that this process holds the runner's private key by opening a
// challenge sealed to its public key and echoing the nonce inside.
//
// Served with Boost.Beast on one I/O task of its own; TLS when both the
// certificate and the key file are given. Headers must arrive within 10 s
// and fit in 65,536 bytes; a kept-alive connection may idle for 60 s; bodies
// and answers have no time limit.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "httpclient/httpclient.h"
#include "httpx/answer.h"
#include "runnerjob/seal.h"

namespace wendrel::runner {

// Largest wake-up challenge read; the rest of a longer body is not read.
inline constexpr size_t kWakeChallengeMax = 4096;

// One request under /hooks/ as the listener hands it to the relay. The
// handler runs on a task of its own and may block; the listener sends what
// the handler wrote (or flushed) and then closes the connection.
struct HookRequest {
  base::Context ctx = base::Context::Background();  // the request's context
  std::string method;
  std::string path;              // the decoded URL path
  httpclient::Headers headers;
  std::string remoteAddr;        // the caller's host:port
  // Reads up to `n` body bytes into `buf`; 0 at the body's end. Once the
  // read deadline has passed, fails with an error that wraps
  // base::DeadlineExceeded.
  std::function<base::Result<size_t>(char* buf, size_t n)> readBody;
  // Sets an absolute deadline for reading the rest of the body.
  std::function<base::Error(base::TimePoint)> setReadDeadline;
};
using HookHandler = std::function<void(httpx::AnswerWriter&, HookRequest&)>;

// Starts serving on `addr` ("host:port", ":port", "[::1]:port") in a task of
// its own and returns at once with the stop operation: a graceful shutdown
// (stop accepting, close idle connections, wait up to 5 s for requests in
// progress) that may be called more than once and from several threads. The
// end of `ctx` triggers the same shutdown. An empty `addr` starts nothing.
// A listen or TLS set-up failure is logged ("runner health server failed")
// and the runner goes on without a listener. Absent keys make /wake-verify
// answer 503. `hooks`, when given, serves /hooks/ and every path below it.
std::function<void()> startHealthServer(const base::Context& ctx, const std::string& addr,
                                        std::optional<runnerjob::Key> pub, std::optional<runnerjob::Key> priv,
                                        HookHandler hooks, const std::string& certFile, const std::string& keyFile);

}  // namespace wendrel::runner
