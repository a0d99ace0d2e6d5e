// Destination type "loki": a batch is one push request to a Loki push
// endpoint. Events are grouped into Loki streams by a small fixed label set
// (service name, stream, tenant, severity); each entry is the event's time
// in Unix nanoseconds, its whole JSON form as the line, and its id as
// structured metadata ("plv_event_id").
#pragma once

#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "logexport/event.h"
#include "logexport/sender.h"

namespace wendrel::logexport {

using LokiLabels = std::map<std::string, std::string>;

// Reads "endpoint" (required), "org_id", "username", "service_name" and the
// secret "password" (Basic with a username, else a bearer token).
base::Result<std::unique_ptr<Sender>> newLokiSender(std::string_view type, const Settings& values,
                                                    const Settings& secrets, const Options& opts);

// The push body: {"streams":[{"stream":{labels},"values":[[time, line,
// {"plv_event_id": id}], ...]}, ...]}, streams in the order of their first
// events, entries in batch order; written as Go's encoder writes it (<, >
// and & escaped, keys sorted).
base::Result<std::string> formatLoki(std::span<const Event> events, const LokiLabels& baseLabels);

// The grouping key of a label set: each name, "=", its value and a zero
// byte, names in byte order.
std::string lokiLabelKey(const LokiLabels& labels);

// The event's time as decimal Unix nanoseconds; "0" for the zero time.
std::string lokiTimestamp(const Event& e);

// The event's JSON form with <, > and & as they are.
base::Result<std::string> lokiLine(const Event& e);

}  // namespace wendrel::logexport
