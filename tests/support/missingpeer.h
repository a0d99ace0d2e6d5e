// The one way a test gives up when something it needs from outside the
// program is missing (a loopback peer, a reference library, a command):
//
//   if (!peer) WENDREL_PEER_MISSING(kByInstall) << "sshd peer not started";
//
// Whether that skips or fails depends on who provides the thing:
//   - kByInstall: scripts/install.sh or tests/peers installs it (sshd, smbd,
//     rsyslogd, Azurite, librdkafka's mock cluster, the python3 reference
//     libraries, openssl). In CI (environment CI=true) its absence is a fault
//     of the run: the test fails. Elsewhere (a developer's partial set-up) it
//     skips.
//   - kByImageOnly: no package registry here serves it, only some machine
//     images carry it (moto_server, the Pub/Sub emulator): the test skips
//     everywhere it is missing.
// Either way the reason streamed after the macro is printed in the test's
// output, and scripts/test.sh lists every skipped test with it at the end of
// the run.
// Like GTEST_SKIP, it returns from the enclosing void function (a test body,
// SetUp).
// Header-only; include it as "tests/support/missingpeer.h".
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <string_view>

namespace wendrel::testsupport {

enum class Provided { kByInstall, kByImageOnly };

// The run is CI's: CI=true (or 1).
inline bool InCI() {
  const char* ci = std::getenv("CI");
  return ci != nullptr && (std::string_view(ci) == "true" || std::string_view(ci) == "1");
}

// Whether a missing `p` fails the test here rather than skipping it.
inline bool MissingFails(Provided p) { return p == Provided::kByInstall && InCI(); }

namespace internal {
inline ::testing::TestPartResult::Type MissingResult(Provided p) {
  return MissingFails(p) ? ::testing::TestPartResult::kFatalFailure : ::testing::TestPartResult::kSkip;
}
inline const char* MissingPrefix(Provided p) {
  return MissingFails(p) ? "missing in CI (CI=true), where scripts/install.sh and tests/peers/peers.sh provide it:" : "";
}
}  // namespace internal

}  // namespace wendrel::testsupport

// Skips or fails the current test (see above); PROVIDED is kByInstall or
// kByImageOnly; stream the reason after it.
#define WENDREL_PEER_MISSING(PROVIDED)                                                                       \
  return GTEST_MESSAGE_(::wendrel::testsupport::internal::MissingPrefix(::wendrel::testsupport::Provided::PROVIDED), \
                        ::wendrel::testsupport::internal::MissingResult(::wendrel::testsupport::Provided::PROVIDED))
