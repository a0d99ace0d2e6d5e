// The JSON result body posted for a job: the claim token followed by every
// member of the job's Result, as the service's result endpoint reads it.
#pragma once

#include <string>
#include <string_view>

#include "runnerjob/result.h"

namespace wendrel::runner {

// The JSON result body: "claimToken" first, then the members of `r` in
// order, with the omissions of the service's API (uncompressedBytes and
// fileCount when 0; steps, commands when empty; artifacts when empty or
// absent; exitCode and failingRows when absent). Map keys sorted.
std::string encodeResultBody(std::string_view claimToken, const runnerjob::Result& r);

}  // namespace wendrel::runner
