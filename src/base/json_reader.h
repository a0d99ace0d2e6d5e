// Reading JSON as a stream of values, for decoders that fill records
// straight from the text instead of from a document tree (see
// base/json.h for the rules): a large list (a log-export batch) is decoded
// element by element and never held twice.
//
// The reader accepts exactly what Parse accepts and fails with the same
// texts at the same offsets. A value that a decoder does not take apart is
// read as a small tree of its own (ReadValue) or skipped (Skip). After a
// syntax error the reader is spent: failed() is true and every call
// returns that error again. Not thread-safe.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json_parse.h"

namespace wendrel::base::json {

class Parser;

class Reader {
 public:
  // Reads `text`, which must outlive the reader and every value read
  // from it (raw spans point into it). opts.allow_trailing is ignored:
  // Finish checks the end. With opts.wipe, text the reader decodes and
  // drops (skipped values, keys) is zeroed.
  explicit Reader(std::string_view text, const ParseOptions& opts = {});
  ~Reader();
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  // The kind of the value that starts at the next non-space byte; a syntax
  // error when no value can start there.
  Result<Kind> PeekKind();
  // Consumes the '{' or '[' of the next value (checked by PeekKind first).
  Error BeginObject();
  Error BeginArray();
  // The next member of the innermost open object: its key into `key` and
  // the colon consumed (true), or the closing brace consumed (false).
  Result<bool> NextMember(std::string& key);
  // The next element of the innermost open array: true when a value
  // follows, false when the closing bracket was consumed.
  Result<bool> NextItem();
  // Reads the next value, which PeekKind found to be a string, into `out`
  // (decoded: escapes, U+FFFD for invalid UTF-8).
  Error ReadString(std::string& out);
  // Reads the next value as a tree of its own (a scalar is one Value).
  Error ReadValue(Value& out);
  // Reads and drops the next value.
  Error Skip();
  // After the outermost value: only whitespace may follow.
  Error Finish();

  // True once a syntax error was returned.
  bool failed() const { return failed_; }
  // Offset of the next unread byte.
  size_t offset() const;
  // Zeroes (when wiping) and empties a value read with ReadValue.
  void Drop(Value& v) const;
  // Zeroes `s` when wiping.
  void Drop(std::string& s) const;

  // The reader's position, to read a stretch again (a decoder that guessed
  // wrong). Only valid for the reader that made it.
  struct Mark {
    size_t pos = 0;
    std::vector<bool> open;
    bool first = false;
  };
  Mark Save() const;
  void Restore(const Mark& m);

 private:
  Error fail(Error e);
  Error openContainer(bool object);
  Error key(std::string& out);

  ParseOptions opts_;
  int maxDepth_;
  std::unique_ptr<Parser> p_;
  // The open containers, innermost last: true for an object. Each has
  // `first_` set while no member or element of it has been read.
  std::vector<bool> open_;
  bool first_ = false;
  bool failed_ = false;
  Error err_;
};

}  // namespace wendrel::base::json
