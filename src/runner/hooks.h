// The webhook relay: an outside system delivers a webhook through the local
// listener under /hooks/<slug>. The relay stages the body in an owner-only
// temporary file, asks the service to authorise the delivery, checks its
// signature when the service sends a secret, answers the caller and starts
// the jobs the service pre-claimed for this runner, each with the staged
// body's path in its context. Mounted only when the configuration's hooks
// switch is on.
//
// At most four deliveries are received at once (staging slots); the body
// must arrive within an absolute deadline that grows with the largest
// accepted body; the staged file is removed exactly once on every path.
#pragma once

#include <cstdint>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "httpx/answer.h"
#include "runner/listener.h"

namespace wendrel::runner {

// Deliveries received, authorised and checked at the same time.
inline constexpr int kHookStagingSlots = 4;
// Limit of posting the failed results of a delivery's jobs.
inline constexpr base::Duration kFailHookJobsTimeout = std::chrono::seconds(30);

// The time a delivery's body may take: one second per 64 KiB of the largest
// accepted body, at least 120 s.
base::Duration hookBodyReadDeadline(int64_t maxBody);

// The caller's address: the host of the connection's remote address, or
// the whole address trimmed when it cannot be split. Forwarding headers are
// not consulted.
std::string hookSourceIP(const HookRequest& req);

// The text to show the caller for an authorisation error: the service's
// non-empty `error` string, or "this webhook request was refused".
std::string hookServerMessage(const base::Error& err);

// Answers the caller for an authorisation error: the service's own status
// (401, 402, 403, 404, 409, 413, 429) with its Retry-After, or 502.
void writeHookAuthorizeError(httpx::AnswerWriter& w, const std::string& slug, const base::Error& err);

// Deletes a staged body; a missing file is no failure, another failure is
// logged (warning on a self-hosted runner, error on a managed one).
void removeStagedBody(const std::string& path);

// The pattern a webhook slug must match.
bool validHookSlug(std::string_view slug);

}  // namespace wendrel::runner
