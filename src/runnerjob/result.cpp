/*
 * Builds host errors and failed results. Both logging helpers log the cause first and then end in
 * Failed. HostFailure hands over to InternalFailure when private networks are not allowed, so it
 * puts the cause's text into the result only when they are.
 */
#include "runnerjob/result.h"

#include "logging/log.h"
#include "netguard/netguard.h"

namespace wendrel::runnerjob {

std::string HostError::Error() const { return "could not " + What + ": " + (Err ? Err.message() : "<nil>"); }

base::Error NewHostError(std::string what, base::Error cause) {
  HostError h{std::move(what), std::move(cause)};
  // The text and the cause are copied out first, because h is moved in the call below and the
  // order in which arguments are evaluated is not fixed.
  std::string text = h.Error();
  base::Error c = h.Err;
  return base::Typed(std::move(h), std::move(text), std::move(c));
}

Result Failed(std::string error) {
  Result r;
  r.Status = "failed";
  r.Error = std::move(error);
  return r;
}

Result InternalFailure(const base::Context& ctx, std::string_view operation, const base::Error& err) {
  logging::Log(ctx, logging::kError, "runner: failed to " + std::string(operation), {{"error", err}});
  return Failed("the runner could not " + std::string(operation) +
                " (internal error; the runner's log has the details)");
}

Result HostFailure(const base::Context& ctx, std::string_view operation, const base::Error& err) {
  if (!netguard::PrivateNetworksAllowed()) return InternalFailure(ctx, operation, err);
  logging::Log(ctx, logging::kWarn, "runner: failed to " + std::string(operation) + " on this self-hosted host",
               {{"error", err}});
  return Failed("the runner's host could not " + std::string(operation) + ": " + (err ? err.message() : "<nil>"));
}

}  // namespace wendrel::runnerjob
