// Test helpers shared by the storage writers' tests: the checks every writer
// must pass whatever its store (names holding NUL refused before any
// request; a failure after the job's context ended carries the context's
// error). Used by tests only.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "base/context.h"
#include "fetch/writer.h"

namespace wendrel::fetch::testing {

// An operation of a writer reduced to its error.
using writerOp = std::function<base::Error(const base::Context&)>;

struct namedOp {
  std::string name;
  writerOp run;
};

// Upload (of `name`), List (of the sub-path `name`), Download (of `name`)
// and Probe of `dest` with `w`.
inline std::vector<namedOp> writerOps(cloudWriter& w, const Destination& dest, const std::string& name) {
  return {
      {"Upload", [&w, dest, name](const base::Context& ctx) {
         auto r = w.Upload(ctx, dest, name, "data");
         return r ? base::Error{} : r.error();
       }},
      {"List", [&w, dest, name](const base::Context& ctx) {
         auto r = w.List(ctx, dest, name);
         return r ? base::Error{} : r.error();
       }},
      {"Download", [&w, dest, name](const base::Context& ctx) {
         auto r = w.Download(ctx, dest, name);
         return r ? base::Error{} : r.error();
       }},
      {"Probe", [&w, dest](const base::Context& ctx) { return w.Probe(ctx, dest); }},
  };
}

// Runs `op` under a context that is cancelled `after` into the call and
// checks that the error it gives carries the context's error as its cause
// and says so.
inline void expectCanceledCause(const std::string& what, const writerOp& op,
                                std::chrono::milliseconds after = std::chrono::milliseconds(150)) {
  SCOPED_TRACE(what);
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::thread canceller([&, cancel = cancel] {
    std::this_thread::sleep_for(after);
    cancel();
  });
  auto start = std::chrono::steady_clock::now();
  base::Error err = op(ctx);
  canceller.join();
  ASSERT_TRUE(err) << "the operation succeeded";
  EXPECT_TRUE(base::Is(err, base::Canceled)) << err.message();
  EXPECT_NE(err.message().find("context canceled"), std::string::npos) << err.message();
  // The cancellation ended the wait: nothing ran on to its own time limit.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5)) << err.message();
}

// Runs `op` under a context that ended before the call and checks that its
// error carries the context's error and says so.
inline void expectEndedContextCause(const std::string& what, const writerOp& op) {
  SCOPED_TRACE(what);
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  base::Error err = op(ctx);
  ASSERT_TRUE(err) << "the operation succeeded";
  EXPECT_TRUE(base::Is(err, base::Canceled)) << err.message();
  EXPECT_NE(err.message().find("context canceled"), std::string::npos) << err.message();
}

}  // namespace wendrel::fetch::testing
