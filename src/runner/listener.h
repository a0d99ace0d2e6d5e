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
#include "runnerjob/seal.h"

namespace wendrel::runner {

// Largest wake-up challenge read; the rest of a longer body is not read.
inline constexpr size_t kWakeChallengeMax = 4096;

// Starts serving on `addr` ("host:port", ":port", "[::1]:port") in a task of
// its own and returns at once with the stop operation: a graceful shutdown
// (stop accepting, close idle connections, wait up to 5 s for requests in
// progress) that may be called more than once and from several threads. The
// end of `ctx` triggers the same shutdown. An empty `addr` starts nothing.
// A listen or TLS set-up failure is logged ("runner health server failed")
// and the runner goes on without a listener. Absent keys make /wake-verify
// answer 503.
std::function<void()> startHealthServer(const base::Context& ctx, const std::string& addr,
                                        std::optional<runnerjob::Key> pub, std::optional<runnerjob::Key> priv,
                                        const std::string& certFile, const std::string& keyFile);

}  // namespace wendrel::runner
