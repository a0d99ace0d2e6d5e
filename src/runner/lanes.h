// The claim lanes: loops that take a gate slot, claim one job for their
// purpose and hand job and slot to a job task, then claim again at once.
// When the gate is full, no job is waiting or the claim fails, a lane waits
// one poll interval. A lane ends only when the runner's context ends.
#pragma once

#include <memory>
#include <string>

#include "base/context.h"
#include "runner/gate.h"
#include "runner/serverclient.h"
#include "runner/supervise.h"

namespace wendrel::runner {

// Limit of the test lane's own gate.
inline constexpr int kTestLaneSlots = 2;

// Runs lane passes until the runner's context ends. `lane` is "run" or
// "test", sent as the claim's purpose.
void runLane(const std::shared_ptr<gate>& g, const base::Context& ctx, const std::string& lane,
             base::Duration poll, const serverClient& client, const jobRunner& jobs);

}  // namespace wendrel::runner
