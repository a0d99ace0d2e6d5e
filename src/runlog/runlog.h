// The run log of a job: the text the tenant sees for it, masked of the job's
// secrets at the moment each piece is written.
//
// A job's supervision makes one Logger with New (its sink is the log
// pusher's append), sets OnRemask (the pusher's rewrite) and puts it into the
// job context with With; the executor fetches it with Ensure, registers the
// job's secrets with AddSecrets, and writes its own time-stamped lines with
// Line and the raw output of scripts with Write.
//
// Logger is a cheap, copyable handle; a default-constructed Logger is the
// absent logger, on which every operation is a no-op (Write still reports the
// full length). All operations are safe from several threads at once: each
// Line, Debug, Write and AddSecrets is one indivisible step.
//
// The sink and remask callbacks run while the logger's lock is held; they
// must not call back into the same logger. Lock order: the run log first,
// then whatever the callbacks lock (the log pusher).
//
// Masking rules beyond the plain list of secrets:
//  - each secret is also masked in every form in which it can be echoed
//    back (JSON-escaped, percent-encoded, as HTML: base::SecretForms),
//    each form right after the secret;
//  - a secret that spans several lines is also masked line by line: each of
//    its lines of 8 bytes or more (one trailing CR stripped) is added as a
//    secret right after the whole secret, so a key printed line by line
//    never reaches the log in the clear;
//  - a secret that is a substring of the mask text ("•", "••", …) is
//    ignored, and no secret matches across an inserted mask or splits a
//    "•" (see Masker), so masking never splits a mask and re-masking never grows
//    the text without end;
//  - the text is capped (kMaxBytes by default, counted after masking): once
//    script output reaches the cap it is dropped, one notice line says so,
//    and the runner's own lines still fit in a small reserve above it.
#pragma once

#include <fmt/format.h>

#include <cstddef>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/strings.h"

namespace wendrel::runlog {

// "••••": four BULLET characters (U+2022), 12 bytes of UTF-8.
inline constexpr std::string_view kMaskText = "\u2022\u2022\u2022\u2022";

// Default cap of a run log's text, counted after masking.
inline constexpr size_t kMaxBytes = size_t{256} << 20;
// Room above the cap kept for the runner's own lines (Line, Debug).
inline constexpr size_t kLineReserve = size_t{1} << 20;
// Written once when script output reaches the cap.
inline constexpr std::string_view kCapNotice = "[log truncated: the run log reached its size limit]\n";

// Replaces, for each secret in list order, every non-overlapping occurrence
// (left to right) by kMaskText, never matching across a mask inserted for an
// earlier secret nor starting or ending inside a "•". Empty secrets and
// substrings of the mask text are skipped. Pure; safe from any thread.
std::string Mask(std::string_view text, const std::vector<std::string>& secrets);

// The list of secrets as the run log keeps it: each non-empty value and its
// echoed forms, followed by its lines of 8 bytes or more (and their forms)
// when it spans several lines. Callers that
// mask texts themselves with a job's secrets (error texts) use this too.
std::vector<std::string> ExpandSecrets(const std::vector<std::string>& values);

// Called with a text while the logger's lock is held.
using Callback = std::function<void(std::string_view)>;

class Logger {
 public:
  // The absent logger.
  Logger() = default;
  explicit operator bool() const { return st_ != nullptr; }
  // True when both handles name the same logger (or both are absent).
  friend bool operator==(const Logger& a, const Logger& b) { return a.st_ == b.st_; }

  // Sets (replaces) the callback that receives the whole text after
  // AddSecrets changed it.
  void OnRemask(Callback cb) const;

  // Adds secrets (empty values skipped, duplicates kept, multi-line values
  // expanded as described above) and re-masks the whole text; when the text
  // changed, the remask callback gets all of it. The sink is not called.
  void AddSecrets(const std::vector<std::string>& values) const;
  void AddSecrets(std::initializer_list<std::string_view> values) const;

  void SetDebug(bool on) const;
  bool Debugging() const;

  // One line "HH:MM:SS.mmm  <message>\n" (UTC time of day, truncated to the
  // millisecond), masked, appended and passed to the sink. The message is
  // formatted with fmt; quote texts with base::Quote and print durations
  // with base::FormatDuration.
  template <class... Args>
  void Line(fmt::format_string<Args...> f, Args&&... args) const {
    if (st_) writeLine("", fmt::format(f, std::forward<Args>(args)...));
  }
  // As Line with the prefix "[debug] ", only while debugging is on.
  template <class... Args>
  void Debug(fmt::format_string<Args...> f, Args&&... args) const {
    if (st_ && Debugging()) writeLine("[debug] ", fmt::format(f, std::forward<Args>(args)...));
  }
  // Line with an already formatted message.
  void LineText(std::string_view message) const {
    if (st_) writeLine("", message);
  }

  // Appends raw process output, masked, without time stamp or line feed;
  // passes it to the sink. Always reports the full input length (no error):
  // the logger serves as a plain byte sink for process streams.
  size_t Write(std::string_view bytes) const;

  // Writes one over-long line of process output, masked before it is cut, so
  // that a secret across the cut never shows in part. Under the lock, with
  // the secrets known at that moment: masks `line`; when `partial` (bytes
  // after `line` were dropped), also drops a tail that could be the start of
  // a secret; cuts the result to at most `max` bytes at a UTF-8 character
  // boundary and never inside a mask (a mask across the cut goes whole); a
  // carriage return left last by the cut goes too; then appends
  // `terminator` and stores the text as Write does.
  void WriteCut(std::string_view line, size_t max, bool partial, std::string_view terminator) const;

  // The length in bytes of the longest secret (0 when there is none): how
  // far past a cut a reader must keep a line for a secret across the cut to
  // be masked whole.
  size_t LongestSecret() const;

  // The whole accumulated text.
  std::string String() const;
  // Its length in bytes.
  size_t Size() const;

  // Tests: replaces the cap (kMaxBytes) and the clock of the time stamps.
  void SetLimitForTest(size_t max_bytes) const;
  void SetClockForTest(std::function<base::Time()> now) const;

 private:
  friend Logger New(Callback sink);
  struct State;
  void writeLine(std::string_view prefix, std::string_view message) const;
  std::shared_ptr<State> st_;
};

// A new logger with the given sink (may be empty), no remask callback, no
// secrets, debugging off and an empty text.
Logger New(Callback sink = {});

// A derived context that carries `log`.
base::Context With(const base::Context& ctx, Logger log);
// The logger `ctx` carries, or the absent logger.
Logger From(const base::Context& ctx);
// The logger `ctx` carries with `ctx` itself; else a new logger without sink
// and the derived context that carries it. Never gives the absent logger.
std::pair<base::Context, Logger> Ensure(const base::Context& ctx);

}  // namespace wendrel::runlog
