// The handlers behind the process logger: the JSON line handler, the
// coloured text handler, the plain default handler used before Setup, and
// the fan-out that adds the error tracker.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "logging/log.h"

namespace wendrel::logging {

// Where a handler writes its lines. Writes are serialised by the sink's own
// mutex, so lines of concurrent records never interleave.
class Sink {
 public:
  explicit Sink(std::function<base::Error(std::string_view)> write) : write_(std::move(write)) {}
  // A sink writing to a file descriptor (1 or 2), retrying short writes.
  static std::shared_ptr<Sink> FD(int fd);
  base::Error Write(std::string_view line);

 private:
  std::mutex mu_;
  std::function<base::Error(std::string_view)> write_;
};

// slog's JSONHandler: one JSON object per line, records below `min` dropped.
std::shared_ptr<const Handler> NewJSONHandler(std::shared_ptr<Sink> sink, Level min);
// The coloured terminal handler ("9:05AM INF msg key=value"), colour always on.
std::shared_ptr<const Handler> NewTextHandler(std::shared_ptr<Sink> sink, Level min);
// The plain handler of the default logger before Setup
// ("2009/11/10 23:00:00 INFO msg key=value"), info and above.
std::shared_ptr<const Handler> NewPlainHandler(std::shared_ptr<Sink> sink);

// The slot that holds the bound error tracker: empty until bound, then bound
// for good. The process has one (ProcessTracker); tests make their own.
class TrackerSlot {
 public:
  TrackerSlot() = default;
  TrackerSlot(const TrackerSlot&) = delete;
  TrackerSlot& operator=(const TrackerSlot&) = delete;
  ~TrackerSlot();
  // Stores the binding; false (and nothing changes) when one is already bound.
  bool Bind(TrackerBinding b);
  // The bound tracker, or nullptr.
  const TrackerBinding* Get() const { return bound_.load(std::memory_order_acquire); }

 private:
  std::atomic<const TrackerBinding*> bound_{nullptr};
};

TrackerSlot& ProcessTracker();

// The process logger's handler: writes to `base` and fans records out to the
// tracker bound in `slot`.
std::shared_ptr<const Handler> NewFanout(std::shared_ptr<const Handler> base, const TrackerSlot* slot);

}  // namespace wendrel::logging
