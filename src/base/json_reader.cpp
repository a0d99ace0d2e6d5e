/*
 * Hands out JSON values one at a time, using a Parser for the scanning and its own list of open
 * containers for the structure. A caller opens a container, then alternates NextMember or NextItem
 * with consuming exactly one value until the call yields false. The position lives in the Parser,
 * so whole-value reads and single steps can be mixed. Errors pass through fail(), which makes them
 * stick until Restore.
 */
#include "base/json_reader.h"

#include "base/json_parser.h"

#include <utility>

#include <fmt/format.h>

namespace wendrel::base::json {

// The Parser keeps a reference to the member opts_, not to the argument, so ReadValue can change
// its depth limit; opts_ must therefore be declared before p_.
Reader::Reader(std::string_view text, const ParseOptions& opts)
    : opts_(opts), maxDepth_(opts.max_depth), p_(std::make_unique<Parser>(text, opts_)) {}

Reader::~Reader() = default;

size_t Reader::offset() const { return p_->pos_; }

Reader::Mark Reader::Save() const { return Mark{p_->pos_, open_, first_}; }

Error Reader::fail(Error e) {
  failed_ = true;
  err_ = e;
  return e;
}

// Consumes only whitespace and judges by the first byte: "tru" peeks as Bool and fails when it is
// read.
Result<Kind> Reader::PeekKind() {
  if (failed_) return err_;
  p_->ws();
  const std::string_view s = p_->s_;
  const size_t pos = p_->pos_;
  if (pos >= s.size()) return fail(p_->syntax(pos));
  switch (s[pos]) {
    case '{': return Kind::Object;
    case '[': return Kind::Array;
    case '"': return Kind::String;
    case 't':
    case 'f': return Kind::Bool;
    case 'n': return Kind::Null;
    default:
      if (s[pos] == '-' || (s[pos] >= '0' && s[pos] <= '9')) return Kind::Number;
      return fail(p_->syntax(pos));
  }
}

Error Reader::openContainer(bool object) {
  if (failed_) return err_;
  auto k = PeekKind();
  if (!k.ok()) return k.error();
  if (*k != (object ? Kind::Object : Kind::Array)) return fail(p_->syntax(p_->pos_));
  // The same limit as the tree parser's: a container opened with as many
  // containers open as the limit allows fails at its bracket.
  if (static_cast<int>(open_.size()) + 1 > maxDepth_)
    return fail(New(fmt::format("json: nesting too deep at offset {}", p_->pos_)));
  ++p_->pos_;
  // Skipping space and checking for the end here lets NextMember and NextItem index the text
  // unchecked while first_ is set.
  p_->ws();
  if (p_->pos_ >= p_->s_.size()) return fail(p_->syntax(p_->pos_));
  open_.push_back(object);
  first_ = true;
  return {};
}

Error Reader::BeginObject() { return openContainer(true); }
Error Reader::BeginArray() { return openContainer(false); }

Error Reader::key(std::string& out) {
  const std::string_view s = p_->s_;
  if (p_->pos_ >= s.size() || s[p_->pos_] != '"') return fail(p_->syntax(p_->pos_));
  if (auto e = p_->parseString(out)) return fail(e);
  p_->ws();
  if (p_->pos_ >= s.size() || s[p_->pos_] != ':') return fail(p_->syntax(p_->pos_));
  ++p_->pos_;
  p_->ws();
  return {};
}

Result<bool> Reader::NextMember(std::string& out) {
  if (failed_) return err_;
  const std::string_view s = p_->s_;
  if (!first_) {
    p_->ws();
    if (p_->pos_ >= s.size()) return fail(p_->syntax(p_->pos_));
    if (s[p_->pos_] == ',') {
      ++p_->pos_;
      p_->ws();
      if (auto e = key(out)) return e;
      return true;
    }
  }
  if (s[p_->pos_] == '}') {
    ++p_->pos_;
    open_.pop_back();
    // The closed container counts as a value read in its parent, where a comma or a closing
    // bracket must now follow.
    first_ = false;
    return false;
  }
  if (!first_) return fail(p_->syntax(p_->pos_));
  first_ = false;
  if (auto e = key(out)) return e;
  return true;
}

Result<bool> Reader::NextItem() {
  if (failed_) return err_;
  const std::string_view s = p_->s_;
  if (!first_) {
    p_->ws();
    if (p_->pos_ >= s.size()) return fail(p_->syntax(p_->pos_));
    if (s[p_->pos_] == ',') {
      ++p_->pos_;
      p_->ws();
      // What follows the comma is not examined; for "[1,]" the read of the next value fails at
      // offset 3.
      return true;
    }
  }
  if (s[p_->pos_] == ']') {
    ++p_->pos_;
    open_.pop_back();
    first_ = false;
    return false;
  }
  if (!first_) return fail(p_->syntax(p_->pos_));
  first_ = false;
  return true;
}

Error Reader::ReadString(std::string& out) {
  if (failed_) return err_;
  p_->ws();
  if (auto e = p_->parseString(out)) return fail(e);
  return {};
}

Error Reader::ReadValue(Value& out) {
  if (failed_) return err_;
  // The value's own containers count towards the limit with those open
  // around it.
  opts_.max_depth = maxDepth_ - static_cast<int>(open_.size());
  Error e = p_->RunValue(out);
  opts_.max_depth = maxDepth_;
  if (e) return fail(e);
  return {};
}

Error Reader::Skip() {
  if (failed_) return err_;
  // Containers open before the call stay open; skipping ends once the depth is back to this count.
  const size_t base = open_.size();
  std::string k;
  Value v;
  do {
    if (open_.size() > base) {
      auto more = open_.back() ? NextMember(k) : NextItem();
      Drop(k);
      if (!more.ok()) return more.error();
      // In a do-while, continue goes to the loop condition, so closing the outermost skipped
      // container ends the loop.
      if (!*more) continue;
    }
    auto kind = PeekKind();
    if (!kind.ok()) return kind.error();
    if (*kind == Kind::Object || *kind == Kind::Array) {
      if (auto e = openContainer(*kind == Kind::Object)) return e;
      continue;
    }
    if (auto e = p_->parseScalar(v)) return fail(e);
    // Also hands parseScalar the fresh Value it expects next time round.
    Drop(v);
  } while (open_.size() > base);
  return {};
}

Error Reader::Finish() {
  if (failed_) return err_;
  p_->ws();
  if (p_->pos_ < p_->s_.size()) return fail(New(fmt::format("json: trailing data at offset {}", p_->pos_)));
  return {};
}

void Reader::Drop(Value& v) const {
  // Must precede the assignment, which would free the text unwiped.
  if (opts_.wipe) Parser::Wipe(v);
  v = Value();
}

void Reader::Drop(std::string& s) const {
  if (opts_.wipe) WipeString(s);
  // The buffer normally stays allocated, so Skip can reuse it for the next key.
  s.clear();
}

void Reader::Restore(const Mark& m) {
  // A value cut short by a syntax error leaves its partial tree behind.
  for (auto& f : p_->stack_) Drop(f.v);
  p_->stack_.clear();
  Drop(p_->cur_);
  p_->pos_ = m.pos;
  open_ = m.open;
  first_ = m.first;
  // Clearing the stored error makes a failed reader usable again from the mark.
  failed_ = false;
  err_ = Error();
}

}  // namespace wendrel::base::json
