// The log-export event record: one log event of a delivery, as the service
// hands it to the runner in a log-export batch and as most sinks write it.
//
// JSON form: the keys in member order; "attributes" left out when empty,
// with its keys sorted by byte order; the timestamp in RFC 3339 with only as
// many fractional digits as needed, in the offset it was received with ("Z"
// for a zero offset), an absent timestamp as Go's zero time
// "0001-01-01T00:00:00Z"; numbers as Go writes a float64. Whether <, > and & are
// escaped is the writer's option, set by each sink.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "base/json.h"
#include "base/strings.h"

namespace wendrel::logexport {

// The name of an event stream.
using Stream = std::string;

struct Event {
  std::string Schema;                               // "schema"
  std::string ID;                                   // "id"
  base::Time Timestamp;                             // "timestamp"; Go's zero time when absent
  logexport::Stream Stream;                         // "stream"
  std::string Severity;                             // "severity": "info", "warn", "error" are recognised
  std::string Message;                              // "message"
  std::string Tenant;                               // "tenant"
  std::map<std::string, base::json::Any> Attributes;  // "attributes", left out when empty

  // The event's position in its stream: its timestamp and id.
  std::pair<base::Time, std::string> Cursor() const { return {Timestamp, ID}; }
};

// Decodes an event (keys exact first, else without regard to case; unknown
// keys ignored; the timestamp must be an RFC 3339 string).
base::Error Decode(base::json::ValueRef v, Event& out, std::string_view field);
// The same, straight from a reader: a batch's events are never a tree.
base::Error Decode(base::json::Reader& r, Event& out, std::string_view field);

// Writes the event's JSON form with `w`'s escaping option.
void Write(base::json::Writer& w, const Event& e);

// The event's JSON form as a text.
std::string EventJSON(const Event& e, bool escape_html = true);

}  // namespace wendrel::logexport
