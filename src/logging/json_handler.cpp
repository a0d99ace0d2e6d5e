// slog's JSONHandler: {"time":...,"level":...,"msg":...,attrs...} per line.
#include <cerrno>
#include <cstring>
#include <unistd.h>

#include "logging/format.h"
#include "logging/handlers.h"

#include "base/errno_text.h"

namespace wendrel::logging {

// The descriptor is borrowed: it is captured by number and not closed here. An empty line returns
// the nil error without a system call.
std::shared_ptr<Sink> Sink::FD(int fd) {
  return std::make_shared<Sink>([fd](std::string_view line) -> base::Error {
    while (!line.empty()) {
      ssize_t n = ::write(fd, line.data(), line.size());
      if (n < 0) {
        // A signal arrived before any byte was written, so the same bytes are tried again.
        if (errno == EINTR) continue;
        return base::New("write: " + base::ErrnoText(errno));
      }
      // Drops what was accepted: if 60 of 100 bytes went out, the next turn writes the last 40.
      line.remove_prefix(static_cast<size_t>(n));
    }
    return {};
  });
}

base::Error Sink::Write(std::string_view line) {
  // Held across the whole callback, so the pieces of a short write stay together. The callback
  // must not write to this same sink, or it would deadlock.
  std::lock_guard<std::mutex> lock(mu_);
  return write_(line);
}

namespace {

// Must be owned by a shared_ptr, because WithAttrs and WithGroup return shared_from_this() when
// there is nothing to add.
class JSONHandler : public Handler, public std::enable_shared_from_this<JSONHandler> {
 public:
  // One open group: its name and the members already written into it by
  // WithAttrs. frames_[0] is the top level (no name).
  struct Frame {
    std::string name;
    // Members already encoded and joined by commas, without the surrounding braces.
    std::string body;
  };

  // Starts with one nameless frame, so frames_.back() is valid from the start.
  JSONHandler(std::shared_ptr<Sink> sink, Level min) : sink_(std::move(sink)), min_(min), frames_(1) {}

  bool Enabled(const base::Context&, Level level) const override { return level >= min_; }

  base::Error Handle(const base::Context&, const Record& r) const override {
    // Works on a copy, since the handler is const and shared between threads. With a:1 at the top,
    // id:7 in "job" and n:"x" in the record under "step", inner grows from "n":"x" to
    // "id":7,"step":{"n":"x"} and then to the full top-level list.
    std::string inner = frames_.back().body;
    for (const auto& a : r.attrs) detail::AppendJSONAttr(inner, a);
    // Close the groups from the innermost out; a group that ends up with no
    // members is left out, as slog does.
    for (size_t i = frames_.size() - 1; i > 0; --i) {
      std::string outer = frames_[i - 1].body;
      if (!inner.empty()) {
        if (!outer.empty()) outer += ',';
        detail::AppendJSONString(outer, frames_[i].name);
        outer += ":{";
        outer += inner;
        outer += '}';
      }
      inner = std::move(outer);
    }
    std::string line = "{\"time\":";
    detail::AppendJSONString(line, detail::LocalRFC3339Nano(r.time));
    line += ",\"level\":";
    detail::AppendJSONString(line, detail::LevelName(r.level));
    line += ",\"msg\":";
    detail::AppendJSONString(line, r.message);
    if (!inner.empty()) {
      line += ',';
      line += inner;
    }
    line += "}\n";
    // The line goes out in a single Write, newline included, which keeps concurrent records apart.
    return sink_->Write(line);
  }

  std::shared_ptr<const Handler> WithAttrs(std::vector<Attr> attrs) const override {
    if (attrs.empty()) return shared_from_this();
    auto h = std::make_shared<JSONHandler>(*this);
    // Encodes into the copy's innermost group once, so later records reuse the text and this
    // handler stays unchanged.
    for (const auto& a : attrs) detail::AppendJSONAttr(h->frames_.back().body, a);
    return h;
  }

  std::shared_ptr<const Handler> WithGroup(std::string name) const override {
    if (name.empty()) return shared_from_this();
    auto h = std::make_shared<JSONHandler>(*this);
    h->frames_.push_back(Frame{std::move(name), ""});
    return h;
  }

 private:
  // Copies made by WithAttrs and WithGroup share this sink, and with it the mutex.
  std::shared_ptr<Sink> sink_;
  Level min_;
  std::vector<Frame> frames_;
};

}  // namespace

std::shared_ptr<const Handler> NewJSONHandler(std::shared_ptr<Sink> sink, Level min) {
  return std::make_shared<JSONHandler>(std::move(sink), min);
}

}  // namespace wendrel::logging
