// JSON reading and writing with the rules of this system's wire formats.
//
// Reading builds a small document tree that keeps what a decoder of Go's
// encoding/json needs and a general-purpose library loses: members in input
// order with duplicate keys kept, numbers as their source text (strict
// integers, no rounding), the raw source span of every value (for members
// kept byte for byte), invalid UTF-8 and lone surrogates in strings replaced
// by U+FFFD, and a nesting-depth limit. Parsing and freeing are iterative, so
// a document at the depth limit never overflows a thread's stack. Errors
// name a byte offset and never quote the input (payloads hold secrets).
//
// Decoding into records follows Go: for each member in input order, the field
// whose name equals the key exactly, else the first field whose name equals it
// without regard to case; unknown keys are ignored; the last occurrence wins;
// null leaves a field unchanged.
//
// Writing follows Go's encoder: strings escaped as Go escapes them (<, > and &
// as \u003c \u003e \u0026 unless turned off, U+2028/U+2029 escaped, invalid
// UTF-8 replaced by U+FFFD), float64 in Go's shortest form.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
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
};

// A parsed document: owns the source text its values point into.
class Document {
 public:
  const Value& root() const { return *root_; }
  std::string_view source() const { return *src_; }

 private:
  friend class Parser;
  std::unique_ptr<std::string> src_;
  std::unique_ptr<Value> root_;
};

// Parses `text` (copied into the Document). Errors: "json: syntax error at
// offset N", "json: unexpected end of input", "json: nesting too deep at
// offset N", "json: trailing data at offset N".
Result<Document> Parse(std::string_view text, const ParseOptions& opts = {});

// ---- decoding into records ----

// Error of a value whose kind does not fit its field. Text as Go words it,
// without the value: "json: cannot unmarshal string into Go struct field
// QuennetSSH.port of type int".
struct UnmarshalTypeError {
  std::string value;   // "string", "number", "number 1e99", ...
  std::string field;   // "QuennetSSH.port" (Go's struct.field path), may be empty
  std::string type;    // "int", "string", "bool", ...
  size_t offset = 0;
};

// Plain-field decoders. Each leaves `out` unchanged for null and returns an
// error wrapping UnmarshalTypeError on a kind mismatch. Integers are strict:
// a fraction, an exponent or a value out of range of the target type is an
// error ("number 1.5", "number 3000000000").
Error Decode(const Value& v, std::string& out, std::string_view field);
Error Decode(const Value& v, bool& out, std::string_view field);
Error Decode(const Value& v, int32_t& out, std::string_view field);
Error Decode(const Value& v, int64_t& out, std::string_view field);
Error Decode(const Value& v, uint64_t& out, std::string_view field);
Error Decode(const Value& v, double& out, std::string_view field);

// A member kept as its raw JSON bytes (Go's json.RawMessage). Null is kept
// as "null" (raw messages do receive null in Go).
struct RawJSON {
  std::string bytes;
  bool empty() const { return bytes.empty(); }
  bool operator==(const RawJSON&) const = default;
};
Error Decode(const Value& v, RawJSON& out, std::string_view field);

// One field of a record: its JSON name and how to decode a value into it.
struct Field {
  std::string_view name;
  std::function<Error(const Value&)> decode;
};

// Decodes the members of object `v` into `fields` by Go's matching rules.
// `record` is the Go-style type name used in error texts ("QuennetSSH").
// A non-object value (other than null) is an UnmarshalTypeError.
Error DecodeObject(const Value& v, std::string_view record, const std::vector<Field>& fields);

// Helper for building Field lists: F("name", rec.member, "Record").
template <class T>
Field F(std::string_view name, T& member, std::string_view record) {
  return Field{name, [&member, name, record](const Value& v) {
                 return Decode(v, member, std::string(record) + "." + std::string(name));
               }};
}

// Containers: arrays into vectors, objects into string maps (keys exact),
// optional for members that may be absent.
template <class T>
Error Decode(const Value& v, std::vector<T>& out, std::string_view field);
template <class T>
Error Decode(const Value& v, std::map<std::string, T>& out, std::string_view field);
template <class T>
Error Decode(const Value& v, std::optional<T>& out, std::string_view field) {
  if (v.is_null()) return {};
  T tmp = out.value_or(T{});
  if (auto e = Decode(v, tmp, field)) return e;
  out = std::move(tmp);
  return {};
}

// ---- writing ----

struct WriteOptions {
  bool escape_html = true;  // Go's default; sinks turn it off where the Part says so
};

// Appends `s` as a JSON string literal to `out`.
void AppendString(std::string& out, std::string_view s, bool escape_html = true);
// Appends a float64 as Go's encoder writes it ("1", "0.5", "1e-7", "1e+21").
// Non-finite values are written as null.
void AppendFloat64(std::string& out, double d);

// A streaming writer with comma bookkeeping. Not thread-safe.
class Writer {
 public:
  explicit Writer(std::string& out, WriteOptions opts = {}) : out_(out), opts_(opts) {}
  Writer& BeginObject();
  Writer& EndObject();
  Writer& BeginArray();
  Writer& EndArray();
  Writer& Key(std::string_view k);
  Writer& String(std::string_view s);
  Writer& Int(int64_t v);
  Writer& Uint(uint64_t v);
  Writer& Double(double v);
  Writer& Bool(bool v);
  Writer& Null();
  // Writes `json` as it is (must already be valid JSON).
  Writer& Raw(std::string_view json);

 private:
  void sep();
  std::string& out_;
  WriteOptions opts_;
  std::vector<bool> first_;  // per open container: nothing written yet
  bool after_key_ = false;
};

// ---- template implementations ----

template <class T>
Error Decode(const Value& v, std::vector<T>& out, std::string_view field) {
  if (v.is_null()) return {};
  if (v.kind() != Kind::Array)
    return Typed(UnmarshalTypeError{std::string(KindName(v.kind())), std::string(field), "slice", v.offset()},
                 "json: cannot unmarshal " + std::string(KindName(v.kind())) + " into Go struct field " +
                     std::string(field) + " of type slice");
  std::vector<T> res;
  res.reserve(v.items().size());
  for (const auto& it : v.items()) {
    T x{};
    if (auto e = Decode(it, x, field)) return e;
    res.push_back(std::move(x));
  }
  out = std::move(res);
  return {};
}

template <class T>
Error Decode(const Value& v, std::map<std::string, T>& out, std::string_view field) {
  if (v.is_null()) return {};
  if (v.kind() != Kind::Object)
    return Typed(UnmarshalTypeError{std::string(KindName(v.kind())), std::string(field), "map", v.offset()},
                 "json: cannot unmarshal " + std::string(KindName(v.kind())) + " into Go struct field " +
                     std::string(field) + " of type map");
  for (const auto& [k, val] : v.members()) {
    T x{};
    if (auto it = out.find(k); it != out.end()) x = it->second;
    if (auto e = Decode(val, x, field)) return e;
    out[k] = std::move(x);
  }
  return {};
}

}  // namespace wendrel::base::json
