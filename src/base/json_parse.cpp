/*
 * Turns JSON text into a tree of Value nodes and manages that tree until it is freed. Parse and
 * ParseOwned both go through Parser::ParseText, which first stores the text in a Document and then
 * parses that stored copy, because the raw spans are views into it. RunValue drives the parse with
 * an explicit stack of open containers and leaves single values to parseScalar. All steps share
 * pos_, which each one leaves just past what it consumed.
 */
#include "base/json_parse.h"

#include <charconv>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/json_parser.h"
#include "base/strings.h"

namespace wendrel::base::json {

std::string_view KindName(Kind k) {
  switch (k) {
    case Kind::Null: return "null";
    case Kind::Bool: return "bool";
    case Kind::Number: return "number";
    case Kind::String: return "string";
    case Kind::Array: return "array";
    case Kind::Object: return "object";
  }
  return "value";
}

// ---- Value ----

Value::~Value() {
  // Leaves and moved-from values stop here, which is what ends the nested destructor calls.
  if (items_.empty() && members_.empty()) return;
  // Children are moved into a work list and emptied before they are freed,
  // so no destructor ever recurses more than one level.
  std::vector<Value> work;
  // Only children that have children of their own are moved out. For [[1],2] the inner array goes
  // to the work list, while 2 is freed by clear().
  auto drain = [&work](Value& v) {
    for (auto& c : v.items_)
      if (!c.items_.empty() || !c.members_.empty()) work.push_back(std::move(c));
    v.items_.clear();
    for (auto& m : v.members_)
      if (!m.second.items_.empty() || !m.second.members_.empty()) work.push_back(std::move(m.second));
    v.members_.clear();
  };
  drain(*this);
  while (!work.empty()) {
    // Taken out by move before draining, because drain may grow the work list and invalidate a
    // reference into it.
    Value v = std::move(work.back());
    work.pop_back();
    drain(v);
  }
}

const Value* Value::Find(std::string_view key) const {
  if (kind_ != Kind::Object) return nullptr;
  // The exact pass covers every member before case is ignored: in {"a":1,"A":2} the key "a" finds
  // 1, although "A" comes later.
  for (auto it = members_.rbegin(); it != members_.rend(); ++it)
    if (it->first == key) return &it->second;
  for (auto it = members_.rbegin(); it != members_.rend(); ++it)
    if (EqualFold(it->first, key)) return &it->second;
  return nullptr;
}

std::string Value::StringMember(std::string_view key) const {
  const Value* v = Find(key);
  return v != nullptr && v->kind_ == Kind::String ? v->text_ : std::string();
}

std::optional<int64_t> Value::IntMember(std::string_view key) const {
  const Value* v = Find(key);
  if (v == nullptr || v->kind_ != Kind::Number) return std::nullopt;
  int64_t n = 0;
  const char* end = v->text_.data() + v->text_.size();
  // Conversion stops at the first non-digit, so "1.5" and "1e3" leave p short of the end and are
  // refused; a value beyond 64 bits is reported through ec.
  auto [p, ec] = std::from_chars(v->text_.data(), end, n, 10);
  if (ec != std::errc() || p != end) return std::nullopt;
  return n;
}

// The caller guarantees pos_ is inside the text and `v` is freshly constructed: only the fields of
// the kind found are set, so false relies on b_ already being false.
Error Parser::parseScalar(Value& v) {
  size_t start = pos_;
  v.offset_ = start;
  char c = s_[pos_];
  auto literal = [&](std::string_view word) -> Error {
    // Compared byte by byte so the error names the first wrong byte: "nulx" fails at offset 3,
    // while "nul" runs out and reports the end of input.
    for (size_t k = 0; k < word.size(); ++k)
      if (pos_ + k >= s_.size() || s_[pos_ + k] != word[k]) return syntax(pos_ + k);
    pos_ += word.size();
    return {};
  };
  if (c == '"') {
    v.kind_ = Kind::String;
    if (auto e = parseString(v.text_)) return e;
  } else if (c == 't') {
    v.kind_ = Kind::Bool;
    if (auto e = literal("true")) return e;
    v.b_ = true;
    v.text_ = "true";
  } else if (c == 'f') {
    v.kind_ = Kind::Bool;
    if (auto e = literal("false")) return e;
    v.text_ = "false";
  } else if (c == 'n') {
    v.kind_ = Kind::Null;
    if (auto e = literal("null")) return e;
  } else if (c == '-' || (c >= '0' && c <= '9')) {
    v.kind_ = Kind::Number;
    auto digit = [&](size_t at) { return at < s_.size() && s_[at] >= '0' && s_[at] <= '9'; };
    if (s_[pos_] == '-') ++pos_;
    if (!digit(pos_)) return syntax(pos_);
    // A leading zero ends the integer part. In "01" the value is 0 and the 1 is left for the
    // caller, which reports trailing data at offset 1.
    if (s_[pos_] == '0') {
      ++pos_;
    } else {
      while (digit(pos_)) ++pos_;
    }
    if (pos_ < s_.size() && s_[pos_] == '.') {
      ++pos_;
      if (!digit(pos_)) return syntax(pos_);
      while (digit(pos_)) ++pos_;
    }
    if (pos_ < s_.size() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
      ++pos_;
      if (pos_ < s_.size() && (s_[pos_] == '+' || s_[pos_] == '-')) ++pos_;
      if (!digit(pos_)) return syntax(pos_);
      while (digit(pos_)) ++pos_;
    }
    // The digits are kept unconverted, so precision is not lost here and each reader picks its own
    // number type.
    v.text_.assign(s_.data() + start, pos_ - start);
  } else {
    return syntax(pos_);
  }
  v.raw_ = s_.substr(start, pos_ - start);
  return {};
}

namespace {
// Grows a container's list four times over when it is full: the elements of
// a large object or array are moved fewer times (the tree lives only while
// a document is decoded).
template <class T>
void makeRoom(std::vector<T>& v) {
  if (v.size() == v.capacity()) v.reserve(v.empty() ? 4 : v.capacity() * 4);
}
}  // namespace

Result<Document> Parser::Run() {
  Value done;
  if (auto e = RunValue(done)) return e;
  if (!opts_.allow_trailing) {
    ws();
    if (pos_ < s_.size()) return New(fmt::format("json: trailing data at offset {}", pos_));
  }
  Document doc;
  // This Document carries a root but no source; ParseText moves the root into the Document that
  // owns the text.
  doc.root_ = std::make_unique<Value>(std::move(done));
  return doc;
}

// The outer loop starts a value, the inner one attaches it and closes containers. For [1,[2]], 1
// is parsed straight into the outer array, 2 into the inner one; the first ']' moves the inner
// array to `cur`, the next pass appends it to the outer, and the last ']' empties the stack.
Error Parser::RunValue(Value& done) {
  // Kept in the Parser, not in locals, so that after an error its destructor or Reader::Restore
  // can still reach the partial tree.
  std::vector<Frame>& stack = stack_;
  Value& cur = cur_;
  ws();
  // Reads an object's key into a new last member of `obj`, whose value is
  // then parsed into that member.
  auto key = [this](Value& obj) -> Error {
    if (pos_ >= s_.size() || s_[pos_] != '"') return syntax(pos_);
    auto& members = obj.members_;
    makeRoom(members);
    // Added before the key is read, so a key cut short by an error is already in the tree and gets
    // wiped with it.
    members.emplace_back();
    if (auto e = parseString(members.back().first)) return e;
    ws();
    if (pos_ >= s_.size() || s_[pos_] != ':') return syntax(pos_);
    ++pos_;
    ws();
    return {};
  };
  bool finished = false;
  while (!finished) {
    // A value starts at pos_.
    if (pos_ >= s_.size()) return syntax(pos_);
    char c = s_[pos_];
    // True when the value was parsed straight into its container; else it
    // is in `cur`.
    bool placed = false;
    if (c == '{' || c == '[') {
      // With a limit of 2, "[[[" fails at offset 2; a limit of 0 still admits scalars.
      if (static_cast<int>(stack.size()) + 1 > opts_.max_depth)
        return New(fmt::format("json: nesting too deep at offset {}", pos_));
      Frame f;
      f.v.kind_ = c == '{' ? Kind::Object : Kind::Array;
      f.v.offset_ = pos_;
      stack.push_back(std::move(f));
      ++pos_;
      ws();
      if (pos_ >= s_.size()) return syntax(pos_);
      char close = c == '{' ? '}' : ']';
      if (s_[pos_] == close) {
        ++pos_;
        Frame& top = stack.back();
        top.v.raw_ = s_.substr(top.v.offset_, pos_ - top.v.offset_);
        cur = std::move(top.v);
        stack.pop_back();
      } else if (c == '{') {
        if (auto e = key(stack.back().v)) return e;
        continue;
      } else {
        // The closing bracket is accepted only right after the opening one or after a value, so in
        // "[1,]" parseScalar meets the ']' and fails.
        continue;
      }
    } else if (!stack.empty()) {
      // A scalar is parsed in its place: no moves of the value.
      Value& top = stack.back().v;
      Value* slot;
      if (top.kind_ == Kind::Object) {
        slot = &top.members_.back().second;
      } else {
        makeRoom(top.items_);
        top.items_.emplace_back();
        slot = &top.items_.back();
      }
      if (auto e = parseScalar(*slot)) return e;
      placed = true;
    } else {
      // A Reader runs several values through one Parser, so what the last one left in `cur` must
      // be reset.
      cur = Value();
      if (auto e = parseScalar(cur)) return e;
    }
    // The value is complete: hand it to its container, closing containers
    // as far as the input closes them.
    while (true) {
      if (stack.empty()) {
        done = std::move(cur);
        finished = true;
        break;
      }
      Frame& top = stack.back();
      if (!placed) {
        if (top.v.kind_ == Kind::Object)
          top.v.members_.back().second = std::move(cur);
        else {
          makeRoom(top.v.items_);
          top.v.items_.push_back(std::move(cur));
        }
      }
      // A container closed below travels through `cur`. Were the flag still set, the inner array
      // of [[1]] would never reach the outer one.
      placed = false;
      ws();
      if (pos_ >= s_.size()) return syntax(pos_);
      char d = s_[pos_];
      if (d == ',') {
        ++pos_;
        ws();
        if (top.v.kind_ == Kind::Object) {
          if (auto e = key(top.v)) return e;
        }
        break;  // next value
      }
      if (d == (top.v.kind_ == Kind::Object ? '}' : ']')) {
        ++pos_;
        top.v.raw_ = s_.substr(top.v.offset_, pos_ - top.v.offset_);
        cur = std::move(top.v);
        stack.pop_back();
        continue;
      }
      return syntax(pos_);
    }
  }
  return {};
}

// ---- Document ----

void Document::release() {
  // Wiping comes before the resets free the memory. A moved-from Document keeps wipe_ but has null
  // pointers, hence the tests.
  if (wipe_) {
    if (root_) Parser::Wipe(*root_);
    if (src_) WipeString(*src_);
  }
  root_.reset();
  src_.reset();
}

Document::~Document() { release(); }

Document& Document::operator=(Document&& o) noexcept {
  if (this != &o) {
    // The old contents go through release() so they are zeroed before being freed.
    release();
    src_ = std::move(o.src_);
    root_ = std::move(o.root_);
    wipe_ = o.wipe_;
  }
  return *this;
}

Result<Document> Parser::ParseText(std::string&& text, const ParseOptions& opts) {
  // The values point into the Document's own copy of the text.
  Document doc;
  doc.wipe_ = opts.wipe;
  // Held by pointer so the string object keeps its address when the Document moves; a short text
  // lives inside that object, and the raw spans must stay valid.
  doc.src_ = std::make_unique<std::string>(std::move(text));
  Parser p(*doc.src_, opts);
  auto r = p.Run();
  if (!r.ok()) return r.error();  // doc wipes its copy on the way out
  doc.root_ = std::move(r.value().root_);
  return doc;
}

Result<Document> Parse(std::string_view text, const ParseOptions& opts) {
  // Only the copy is wiped later; the caller's bytes stay untouched.
  return Parser::ParseText(std::string(text), opts);
}
Result<Document> ParseOwned(std::string&& text, const ParseOptions& opts) { return Parser::ParseText(std::move(text), opts); }

}  // namespace wendrel::base::json
