// Destination type "splunk_hec": the Splunk HTTP Event Collector. A batch
// is posted to <endpoint>/services/collector/event as one JSON event
// object per line (time, host, source, sourcetype, index and the whole
// event), at most 1000 events and about 4.5 MB per request. A 2xx answer is
// read as an HEC answer: code 0 is delivered, any other code refuses the
// whole request.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "logexport/event.h"
#include "logexport/sender.h"

namespace wendrel::logexport {

inline constexpr size_t kHECMaxEvents = 1000;
inline constexpr int64_t kHECMaxBytes = 4'500'000;

// Reads "endpoint" and the secret "token" (both required), "source_type"
// and "index".
base::Result<std::unique_ptr<Sender>> newSplunkHECSender(std::string_view type, const Settings& values,
                                                         const Settings& secrets, const Options& opts);

// The HEC body: one event object per line, <, > and & escaped.
base::Result<std::string> formatHEC(std::span<const Event> events, std::string_view sourceType,
                                    std::string_view index);

// The event's time in seconds since the epoch as a float64, in plain
// decimal notation, shortest form ("1.5", "1700000000").
std::string hecTime(const Event& e);

// Checks a 2xx answer of the collector; every failure is a tenantError.
base::Error checkHECResponse(std::string_view body, const std::vector<std::string>& redactValues);

}  // namespace wendrel::logexport
