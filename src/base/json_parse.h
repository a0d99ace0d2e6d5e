// Parsing JSON into a document tree (see base/json.h for the rules the tree
// keeps and why this scanner is the program's own).
//
// The tree keeps members in input order with duplicate keys, numbers as
// their source text, the raw source span of every value, and strings with
// invalid UTF-8 and lone surrogates replaced by U+FFFD. Parsing and freeing
// are iterative, so a document at the depth limit never overflows a
// thread's stack. Errors name a byte offset and never quote the input.
// A Document and its values are not thread-safe; distinct documents are
// independent.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace wendrel::base::json {

enum class Kind { Null, Bool, Number, String, Array, Object };

// "null", "bool", "number", "string", "array", "object".
std::string_view KindName(Kind k);

// One value of a parsed document. Values point into their Document's source
// text and are valid while the Document lives.
class Value {
 public:
  Kind kind() const { return kind_; }
  bool is_null() const { return kind_ == Kind::Null; }
  // The value's exact source bytes (for a string: with its quotes).
  std::string_view raw() const { return raw_; }
  // Byte offset of the value in the source.
  size_t offset() const { return offset_; }

  bool boolean() const { return b_; }
  // Bool/Number: the source text of the number. String: the decoded text.
  const std::string& text() const { return text_; }
  const std::vector<Value>& items() const { return items_; }                          // arrays
  const std::vector<std::pair<std::string, Value>>& members() const { return members_; }  // objects

  // The last member whose key equals `key` exactly, else the last that equals
  // it without regard to case; nullptr when none (or not an object).
  const Value* Find(std::string_view key) const;
  // The text of the string member `key` (found as by Find); "" when there is
  // none or it is not a string.
  std::string StringMember(std::string_view key) const;
  // The integer member `key` (found as by Find): a number whose text is a
  // whole decimal integer within 64 bits; nullopt otherwise.
  std::optional<int64_t> IntMember(std::string_view key) const;

  // Mutable access, for decoders that take strings out of a document they
  // own and drop after one decoding (see Document::mutable_root). A value
  // whose text or keys were taken reads as empty afterwards.
  std::string& mutable_text() { return text_; }
  std::vector<Value>& mutable_items() { return items_; }
  std::vector<std::pair<std::string, Value>>& mutable_members() { return members_; }

  Value() = default;
  Value(Value&&) noexcept = default;
  Value& operator=(Value&&) noexcept = default;
  ~Value();  // iterative

 private:
  friend class Parser;
  Kind kind_ = Kind::Null;
  bool b_ = false;
  size_t offset_ = 0;
  std::string_view raw_;
  std::string text_;
  std::vector<Value> items_;
  std::vector<std::pair<std::string, Value>> members_;
};

struct ParseOptions {
  int max_depth = 10000;
  // When false (payloads), anything but whitespace after the value is an
  // error; when true (service answers), it is not read.
  bool allow_trailing = false;
  // Secret input (payloads): the Document zeroes its copy of the source and
  // every decoded string and key when it is freed.
  bool wipe = false;
};

// A parsed document: owns the source text its values point into.
class Document {
 public:
  const Value& root() const { return *root_; }
  std::string_view source() const { return *src_; }
  // The root for a decoding that moves strings and keys out of the document
  // instead of copying them (a json::ValueRef made from a `Value&`). Meant
  // for a document decoded once and then dropped; what is left in it is
  // still wiped when it is freed.
  Value& mutable_root() { return *root_; }

  Document() = default;
  Document(Document&&) noexcept = default;
  Document& operator=(Document&&) noexcept;
  ~Document();  // wipes when parsed with ParseOptions::wipe

 private:
  friend class Parser;
  void release();
  std::unique_ptr<std::string> src_;
  std::unique_ptr<Value> root_;
  bool wipe_ = false;
};

// Parses `text` (copied into the Document). Errors: "json: syntax error at
// offset N", "json: unexpected end of input", "json: nesting too deep at
// offset N", "json: trailing data at offset N".
Result<Document> Parse(std::string_view text, const ParseOptions& opts = {});
// The same, taking over `text` instead of copying it (with opts.wipe the
// Document zeroes it when freed, on errors too).
Result<Document> ParseOwned(std::string&& text, const ParseOptions& opts = {});

}  // namespace wendrel::base::json
