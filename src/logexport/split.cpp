/*
 * Cuts a batch into consecutive views in one pass, closing a chunk just before the event that
 * would break a limit, and adds the request's position to the error of a later chunk. The views
 * point into the caller's events, which must outlive them.
 */
#include "logexport/split.h"

#include <fmt/format.h>

#include "logexport/sender.h"

namespace wendrel::logexport {

int64_t encodedSize(const Event& e) {
  // The encoder never fails (invalid UTF-8 is replaced), so every event has
  // a size of its own.
  return static_cast<int64_t>(EventJSON(e).size()) + 1;
}

std::vector<std::span<const Event>> splitForLimits(std::span<const Event> events, size_t maxCount, int64_t maxBytes,
                                                   int64_t base, const EventSize& size, const ByteLimit* extra) {
  std::vector<std::span<const Event>> chunks;
  size_t first = 0;
  int64_t total = base, extraTotal = 0;
  for (size_t i = 0; i < events.size(); ++i) {
    const int64_t s = size(events[i]);
    const int64_t x = extra ? extra->size(events[i]) : 0;
    const size_t held = i - first;
    // An empty chunk is not closed, so an event over a limit still gets in and the next one closes
    // it. With sizes 4, 4, 4 and maxBytes 10 the third would make 12, so it starts a new chunk.
    if (held > 0 && (held >= maxCount || total + s > maxBytes || (extra && extraTotal + x > extra->max))) {
      chunks.push_back(events.subspan(first, held));
      first = i;
      total = base;
      extraTotal = 0;
    }
    total += s;
    extraTotal += x;
  }
  if (first < events.size()) chunks.push_back(events.subspan(first));
  return chunks;
}

base::Error chunkError(size_t k, size_t n, const base::Error& err) {
  const std::string suffix =
      fmt::format(" (request {} of {}; the earlier ones were delivered and will be sent again)", k + 1, n);
  // Built anew from the inner message, so text added by wrapping is dropped.
  if (auto* t = asTenantError(err)) return tenantError(t->msg + suffix);
  if (base::As<PartialDelivery>(err)) return err;
  return base::Wrap(err, err.message() + suffix);
}

}  // namespace wendrel::logexport
