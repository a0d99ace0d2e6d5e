// Internal to base/json: the parser shared by the tree code
// (json_parse.cpp) and the string-literal scanner (json_string.cpp), and
// the wiping of secret text shared with the decoders. Not for other
// packages.
#pragma once

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "base/json_parse.h"

namespace wendrel::base::json {

// Zeroes a buffer in a way the compiler cannot drop: the empty asm
// statement may read the memory, so the stores must happen. Inline, so a
// short string (most keys) costs two stores and no call.
inline void SecureZero(void* p, size_t n) {
  if (n == 0) return;
  std::memset(p, 0, n);
  __asm__ __volatile__("" : : "r"(p) : "memory");
}

// Zeroes the whole buffer of `s` (its capacity, not only its length).
inline void WipeString(std::string& s) {
  if (s.capacity() > 0) SecureZero(s.data(), s.capacity());
}

// Reads a number's source text as Go's strconv.ParseFloat(t, 64) does: false
// beyond float64 range (Go's ErrRange); an underflow reads as (signed) zero.
inline bool ParseFloat64(const std::string& t, double& out) {
  errno = 0;
  char* end = nullptr;
  double d = std::strtod(t.c_str(), &end);
  if (end != t.c_str() + t.size()) return false;
  if (std::isinf(d)) return false;
  out = d;
  return true;
}

inline bool IsJSONSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// One parse of one text. Not thread-safe; used once.
class Parser {
 public:
  Parser(std::string_view s, const ParseOptions& o) : s_(s), opts_(o) {}
  ~Parser() {
    // After an error the partial tree may hold decoded secrets.
    if (!opts_.wipe) return;
    Wipe(cur_);
    for (auto& f : stack_) Wipe(f.v);
  }

  Result<Document> Run();
  static Result<Document> ParseText(std::string&& text, const ParseOptions& opts);
  // Parses the one value that starts at the next non-space byte into
  // `out`, leaving the position just after it; nothing after it is read.
  Error RunValue(Value& out);

  // Zeroes every decoded string and key of a tree.
  static void Wipe(Value& root) {
    if (root.items_.empty() && root.members_.empty()) {  // a scalar: no work list
      WipeString(root.text_);
      return;
    }
    std::vector<Value*> work{&root};
    while (!work.empty()) {
      Value* v = work.back();
      work.pop_back();
      WipeString(v->text_);
      for (auto& c : v->items_) work.push_back(&c);
      for (auto& m : v->members_) {
        WipeString(m.first);
        work.push_back(&m.second);
      }
    }
  }

 private:
  friend class Reader;
  // An open container. An object's members are added as their keys are
  // read; a value is parsed into (or moved to) the last member.
  struct Frame {
    Value v;
  };

  Error syntax(size_t at) const {
    if (at >= s_.size()) return New("json: unexpected end of input");
    return New(fmt::format("json: syntax error at offset {}", at));
  }
  void ws() {
    while (pos_ < s_.size() && IsJSONSpace(s_[pos_])) ++pos_;
  }
  Error parseString(std::string& out);
  Error parseScalar(Value& v);

  std::string_view s_;
  const ParseOptions& opts_;
  size_t pos_ = 0;
  std::vector<Frame> stack_;
  Value cur_;
};

}  // namespace wendrel::base::json
