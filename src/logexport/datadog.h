// Destination type "datadog": the Datadog log intake of one of Datadog's
// six sites. A batch is posted as a JSON array of log entries to
// https://http-intake.logs.<site>/api/v2/logs with the API key in
// DD-API-KEY, at most 1000 entries and about 4.5 MB per request; any 2xx
// answer means delivered.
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

inline constexpr size_t kDatadogMaxEvents = 1000;
inline constexpr int64_t kDatadogMaxBytes = 4'500'000;
// The brackets of the array.
inline constexpr int64_t kDatadogBaseBytes = 2;
// What an entry adds besides the event's JSON form (its other members).
inline constexpr int64_t kDatadogEntryOverhead = 513;

// Reads "site" (one of the six sites) and the secret "api_key" (both
// required), "service" and "tags".
base::Result<std::unique_ptr<Sender>> newDatadogSender(std::string_view type, const Settings& values,
                                                       const Settings& secrets, const Options& opts);

// The intake host of a Datadog site, or "" when `site` is not one of the
// six (compared exactly).
std::string datadogIntakeHost(std::string_view site);

// The body: a compact JSON array of one entry per event, <, > and & escaped.
base::Result<std::string> formatDatadog(std::span<const Event> events, std::string_view service,
                                        std::string_view tags);

// The requests of a batch: at most 1000 entries and 4,500,000 bytes, each
// entry counted as its event's JSON form plus 513 bytes.
std::vector<std::span<const Event>> splitDatadog(std::span<const Event> events);

// "2024-05-01T12:34:56.789Z": the time in UTC, milliseconds truncated.
std::string datadogTimestamp(const base::Time& t);

}  // namespace wendrel::logexport
