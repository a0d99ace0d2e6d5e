// Text handlers: the coloured terminal form of the process logger and the
// plain form of the default logger before Setup. Both print attributes as
// key=value with group members under dotted keys.
#include <ctime>

#include <fmt/format.h>

#include "logging/format.h"
#include "logging/handlers.h"

namespace wendrel::logging {

namespace {

// Terminal escape sequences. A style stays in force until kReset, so code that switches one on
// must also write kReset.
constexpr const char* kReset = "\x1b[0m";
constexpr const char* kFaint = "\x1b[2m";
constexpr const char* kBrightRed = "\x1b[91m";
constexpr const char* kBrightGreen = "\x1b[92m";
constexpr const char* kBrightYellow = "\x1b[93m";

// Colour also means a 12-hour time and three-letter levels; Plain means the full date,
// detail::LevelName and no escapes.
enum class Style { Colour, Plain };

struct LocalTm {
  struct tm tm {};
};

// localtime_r fills the caller's struct, so concurrent Handle calls do not share a static buffer
// as they would with localtime.
LocalTm localTime(const base::Time& t) {
  LocalTm out;
  const auto secs = static_cast<time_t>(t.unix_seconds);
  localtime_r(&secs, &out.tm);
  return out;
}

// "ERR+4": the short level name with its offset from the named level.
std::string shortLevel(Level l, const char*& colour) {
  // The offset carries its sign: four above kError gives "ERR+4", one below kDebug gives "DBG-1",
  // and an exact match gives the bare name.
  auto str = [](const char* name, int delta) {
    return delta == 0 ? std::string(name) : fmt::format("{}{:+d}", name, delta);
  };
  if (l < kInfo) {
    colour = nullptr;
    return str("DBG", l - kDebug);
  }
  if (l < kWarn) {
    colour = kBrightGreen;
    return str("INF", l - kInfo);
  }
  if (l < kError) {
    colour = kBrightYellow;
    return str("WRN", l - kWarn);
  }
  colour = kBrightRed;
  return str("ERR", l - kError);
}

// Handle builds a whole line and hands it to the sink in one Write. WithAttrs and WithGroup leave
// this handler unchanged and return a modified copy that shares the sink. Instances must be owned
// by a shared_ptr, because both return shared_from_this() when there is nothing to add.
class TextHandler : public Handler, public std::enable_shared_from_this<TextHandler> {
 public:
  TextHandler(std::shared_ptr<Sink> sink, Level min, Style style)
      : sink_(std::move(sink)), min_(min), style_(style) {}

  bool Enabled(const base::Context&, Level level) const override { return level >= min_; }

  base::Error Handle(const base::Context&, const Record& r) const override {
    std::string line;
    LocalTm lt = localTime(r.time);
    if (style_ == Style::Colour) {
      // Hour 0 becomes 12 with AM, 12 becomes 12 with PM, and 13 becomes 1 with PM.
      int hour = lt.tm.tm_hour % 12;
      if (hour == 0) hour = 12;
      line += kFaint;
      line += fmt::format("{}:{:02d}{}", hour, lt.tm.tm_min, lt.tm.tm_hour < 12 ? "AM" : "PM");
      line += kReset;
      line += ' ';
      const char* colour = nullptr;
      std::string lvl = shortLevel(r.level, colour);
      if (colour) line += colour;
      line += lvl;
      if (colour) line += kReset;
      line += ' ';
    } else {
      line += fmt::format("{:04d}/{:02d}/{:02d} {:02d}:{:02d}:{:02d} ", lt.tm.tm_year + 1900, lt.tm.tm_mon + 1,
                          lt.tm.tm_mday, lt.tm.tm_hour, lt.tm.tm_min, lt.tm.tm_sec);
      line += detail::LevelName(r.level);
      line += ' ';
    }
    // Even without a message or attributes the line ends in the blank after the level, so
    // line.back() below has a character to replace.
    if (!r.message.empty()) {
      detail::AppendTextMessage(line, r.message);
      line += ' ';
    }
    line += preformatted_;
    for (const auto& a : r.attrs) appendAttr(line, prefix_, a);
    // Every part ends in a blank; the last one becomes the line end.
    line.back() = '\n';
    return sink_->Write(line);
  }

  // Attributes are resolved and rendered once, under the groups open at this moment. Adding a=1,
  // then opening group "g", then logging b=2 prints "a=1 g.b=2".
  std::shared_ptr<const Handler> WithAttrs(std::vector<Attr> attrs) const override {
    if (attrs.empty()) return shared_from_this();
    auto h = std::make_shared<TextHandler>(*this);
    for (const auto& a : attrs) appendAttr(h->preformatted_, prefix_, a);
    return h;
  }

  // Only the prefix for later attributes grows; text already in preformatted_ keeps its keys.
  std::shared_ptr<const Handler> WithGroup(std::string name) const override {
    if (name.empty()) return shared_from_this();
    auto h = std::make_shared<TextHandler>(*this);
    h->prefix_ += name + ".";
    return h;
  }

 private:
  // Appends "key=value " (group members under dotted keys).
  void appendAttr(std::string& out, const std::string& prefix, const Attr& a) const {
    Value v = a.value.Resolve();
    if (a.key.empty() && v.kind() == Value::Kind::Empty) return;
    if (v.kind() == Value::Kind::Group) {
      // A group without a key passes its members on under the current prefix, and a group without
      // members prints nothing.
      std::string p = a.key.empty() ? prefix : prefix + a.key + ".";
      for (const auto& m : v.AsGroup()) appendAttr(out, p, m);
      return;
    }
    if (style_ == Style::Colour) out += kFaint;
    detail::AppendTextString(out, prefix + a.key);
    out += '=';
    if (style_ == Style::Colour) out += kReset;
    switch (v.kind()) {
      case Value::Kind::Bool:
      case Value::Kind::Int:
      case Value::Kind::Uint:
      case Value::Kind::Float:
        // These kinds are written directly; the others go through AppendTextString, as the keys
        // do.
        out += v.Text();
        break;
      default:
        detail::AppendTextString(out, detail::TextValue(v));
    }
    out += ' ';
  }

  std::shared_ptr<Sink> sink_;
  Level min_;
  Style style_;
  std::string prefix_;        // open groups, each followed by "."
  std::string preformatted_;  // attributes added by WithAttrs
};

}  // namespace

std::shared_ptr<const Handler> NewTextHandler(std::shared_ptr<Sink> sink, Level min) {
  return std::make_shared<TextHandler>(std::move(sink), min, Style::Colour);
}

// The threshold is fixed at kInfo, so Enabled refuses debug records.
std::shared_ptr<const Handler> NewPlainHandler(std::shared_ptr<Sink> sink) {
  return std::make_shared<TextHandler>(std::move(sink), kInfo, Style::Plain);
}

}  // namespace wendrel::logging
