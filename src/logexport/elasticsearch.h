// Destination type "elasticsearch": a batch is one _bulk request that
// creates each event, under its own id, in a data stream (the configured
// one, or "logs-plovara.<stream>-default"). A document whose id already
// exists (409) counts as delivered; any other rejected item fails the whole
// delivery with the count and the first reason, and a time-series data
// stream's refusal of set ids gets a sentence of its own.
#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "logexport/event.h"
#include "logexport/sender.h"

namespace wendrel::logexport {

// Reads "endpoint" (required), "username", "data_stream" and the secrets
// "api_key" and "password" (the password untrimmed).
base::Result<std::unique_ptr<Sender>> newElasticsearchSender(std::string_view type, const Settings& values,
                                                             const Settings& secrets, const Options& opts);

// The _bulk body: per event a "create" action line and the document line
// ("@timestamp", then the event's JSON form), <, > and & as they are.
base::Result<std::string> formatBulk(std::span<const Event> events, std::string_view dataStream);

// Checks a 2xx _bulk answer for `sent` events; every failure is a tenantError.
base::Error checkBulkResponse(int status, std::string_view body, size_t sent,
                              const std::vector<std::string>& redactValues);

// Whether an item's error says the target will not take the ids the
// exporter sets (a time-series data stream).
bool isIDRejection(std::string_view errorType, std::string_view reason);

}  // namespace wendrel::logexport
