// Log-export deliveries: a test job of mode "test_log_export" carries a
// batch of events and a destination; the delivery protects the
// destination's secrets in the run log, builds the sender, sends the batch
// once and reports delivered and rejected counts, or a failure worded for
// the tenant.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "logexport/event.h"
#include "logexport/sender.h"
#include "runlog/runlog.h"
#include "runnerjob/result.h"

namespace wendrel::wendrel {

// The time a delivery leaves before the job's deadline, so that its result,
// a failure included, can still be posted under the job's context: a post
// is up to three attempts with a 1 s wait between them, which a service
// answering within a few seconds completes in this time. Jobs with less
// than four times this left keep a quarter of what is left.
inline constexpr std::chrono::seconds kResultPostMargin{10};

// The context of a delivery: `ctx`, ended kResultPostMargin (or a quarter
// of the time left, when less) before its deadline. Sinks that wait on a
// silent collector until their context ends (syslog, Kafka, Pub/Sub, the
// AWS services) thus fail in time for their result to be posted.
std::pair<base::Context, base::CancelFunc> deliveryContext(const base::Context& ctx);

// Delivers `events` to the destination of `type` with its settings. Every
// outcome is a Result with only Status, Error and Data set; run-log lines go
// to the job's run log (made when `ctx` carries none).
runnerjob::Result deliverLogExport(const base::Context& ctx, const logexport::Options& opts, std::string_view type,
                                   const logexport::Settings& values, const logexport::Settings& secrets,
                                   const std::vector<logexport::Event>& events);

// The delivery once the destination's secrets are in the run log: reports
// a sender that could not be built, or sends the batch with it.
runnerjob::Result deliverBatch(const base::Context& ctx, const runlog::Logger& log, std::string_view type,
                            base::Result<std::unique_ptr<logexport::Sender>> sender,
                            const std::vector<logexport::Event>& events);

// A result with `status`, `error` and, as Data, the JSON
// {"delivered":d,"rejected":r[,"note":note]}.
runnerjob::Result logExportResult(const base::Context& ctx, std::string_view status, std::string_view error,
                               int64_t delivered, int64_t rejected, std::string_view note);

}  // namespace wendrel::wendrel
