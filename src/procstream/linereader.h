// The line reader behind Tee and the output poller: splits a stream into
// lines and writes them to a run log (see procstream.h for the line rules).
#pragma once

#include <string.h>

#include <cstddef>
#include <string>
#include <string_view>

#include "procstream/procstream.h"
#include "runlog/runlog.h"

namespace wendrel::procstream {

// The line reader's state: the current line when it spans reads (or must be
// rewritten), its length as read, and whether bytes of it were dropped.
//
// An over-long line is masked before it is cut: past kMaxLine the reader
// keeps up to the length of the longest secret less one byte more, so that a
// secret across the cut is still whole when the run log masks the line, and
// the run log cuts the masked line (WriteCut).
class LineReader {
 public:
  LineReader(const runlog::Logger& log, const Watcher& watcher) : log_(log), watcher_(watcher) {}

  // Feeds one chunk of the stream.
  void feed(const char* buf, size_t n) {
    size_t p = 0;
    size_t batch = npos;  // start of a run of whole plain lines, written in one piece
    while (p < n) {
      auto* nl = static_cast<const char*>(memchr(buf + p, '\n', n - p));
      if (!nl) {
        flush(buf, batch, p);
        append(buf + p, n - p);
        return;
      }
      size_t end = size_t(nl - buf) + 1;
      // Fast path: a whole line inside this chunk, nothing pending, no CR to
      // strip and no watcher: it goes to the log exactly as it came.
      if (line_.empty() && raw_ == 0 && !watcher_ && !(end - p >= 2 && buf[end - 2] == '\r')) {
        if (batch == npos) batch = p;
        p = end;
        continue;
      }
      flush(buf, batch, p);
      append(buf + p, end - p);
      trimEOL();
      emit();
      p = end;
    }
    flush(buf, batch, p);
  }

  // The end of the stream: a last line without a line feed.
  void finish() {
    trimEOL();
    if (!line_.empty()) emit();
  }

 private:
  static constexpr size_t npos = size_t(-1);

  void flush(const char* buf, size_t& batch, size_t end) {
    if (batch == npos) return;
    log_.Write(std::string_view(buf + batch, end - batch));
    batch = npos;
  }

  void append(const char* piece, size_t len) {
    raw_ += len;
    if (dropped_) return;
    size_t keep = kMaxLine;
    if (line_.size() + len > kMaxLine) {
      // Secrets only grow, so the margin never shrinks under what is kept.
      size_t longest = log_.LongestSecret();
      if (longest > 1) keep += longest - 1;
    }
    if (line_.size() + len <= keep) {
      line_.append(piece, len);
    } else {
      if (keep > line_.size()) line_.append(piece, keep - line_.size());
      dropped_ = true;
    }
  }

  // The line was longer than the limit, terminator counted.
  bool truncated() const { return raw_ > kMaxLine; }

  void trimEOL() {
    if (!line_.empty() && line_.back() == '\n') line_.pop_back();
    if (!line_.empty() && line_.back() == '\r') line_.pop_back();
  }

  void emit() {
    bool hidden = watcher_ && watcher_(line_);
    if (!hidden && truncated()) {
      log_.WriteCut(line_, kMaxLine, dropped_, "\n");
      log_.Write(kTruncatedNotice);
    } else if (!hidden) {
      line_.push_back('\n');
      log_.Write(line_);
    }
    line_.clear();
    if (line_.capacity() > kReadBuffer) line_.shrink_to_fit();
    raw_ = 0;
    dropped_ = false;
  }

  const runlog::Logger& log_;
  const Watcher& watcher_;
  std::string line_;
  size_t raw_ = 0;        // bytes of the line read so far, terminator included
  bool dropped_ = false;  // bytes of the line were not kept
};

}  // namespace wendrel::procstream
