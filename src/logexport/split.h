// Dividing a batch into requests by count and size, and the wording of a
// failure in a later request of a divided batch.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "base/error.h"
#include "logexport/event.h"

namespace wendrel::logexport {

// The number of bytes an event adds to a request.
using EventSize = std::function<int64_t(const Event&)>;

// What an event adds to a request of one JSON event per line: the length of
// its JSON form plus one (the line feed or separator). Senders split by it.
int64_t encodedSize(const Event& e);

// A second bound on the bytes of a chunk, by a size of its own (a request
// whose body and whose decoded payload both have limits).
struct ByteLimit {
  int64_t max = 0;
  EventSize size;
};

// Divides `events` in order into chunks of at most `maxCount` events whose
// sizes, with `base` added once per chunk, stay within `maxBytes`, and
// within `extra` when given (a chunk closes when either total would pass).
// An event that alone exceeds a limit travels alone; none is dropped. An
// empty list gives no chunks. The chunks view `events`.
std::vector<std::span<const Event>> splitForLimits(std::span<const Event> events, size_t maxCount, int64_t maxBytes,
                                                   int64_t base, const EventSize& size,
                                                   const ByteLimit* extra = nullptr);

// The failure of request k (counted from 0, k >= 1) of n: a tenantError
// gets " (request k+1 of n; the earlier ones were delivered and will be
// sent again)" appended; a PartialDelivery is returned unchanged; any other
// error is wrapped with the suffix and stays reachable as the cause.
base::Error chunkError(size_t k, size_t n, const base::Error& err);

}  // namespace wendrel::logexport
