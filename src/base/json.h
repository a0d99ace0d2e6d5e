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
// without regard to case; unknown keys are ignored; the last occurrence wins
// (case variants included). Null follows Go exactly: it leaves strings,
// numbers, booleans and records unchanged, sets lists, maps and optionals to
// empty/absent (Go's nil slice, map and pointer), an Any to null and a RawJSON
// to "null". A list decodes element i into the existing element i (Go reuses
// the slice) and is then cut to the array's length; a map keeps its other
// keys and decodes each element from a zero value (Go's map decoding).
//
// Decoding errors name the Go-style field path, the JSON kind and a byte
// offset; they never carry bytes of the input (not even a number's digits).
//
// Writing follows Go's encoder: strings escaped as Go escapes them (<, > and &
// as \u003c \u003e \u0026 unless turned off, U+2028/U+2029 escaped, \b \f \n
// \r \t, other control bytes as \u00XX, each invalid UTF-8 byte as \ufffd),
// float64 in Go's shortest form (plain decimal, exponent form only below 1e-6
// and from 1e21: "1e-7", "1e+21"). Writing an Any is iterative too.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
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
  // instead of copying them (the Decode overloads taking `Value&`). Meant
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

// ---- decoding into records ----

// Error of a value whose kind does not fit its field. Text as Go words it,
// without the value and with its offset: "json: cannot unmarshal string into
// Go struct field QuennetSSH.port of type int64 at offset 17" ("into Go value
// of type T" when there is no field).
struct UnmarshalTypeError {
  std::string value;   // the JSON kind: "string", "number", "object", ...
  std::string field;   // "QuennetSSH.port" (Go's struct.field path), may be empty
  std::string type;    // "int32", "int64", "string", "bool", "uuid", ...
  size_t offset = 0;
};

// Builds the typed error above for value `v` (the text never holds input).
Error TypeError(const Value& v, std::string_view field, std::string_view type);
// An error of a value that has the right kind but is not acceptable (a
// string that is not a UUID): "json: invalid <what> in field F at offset N".
// Never quotes the value.
Error InvalidValueError(const Value& v, std::string_view field, std::string_view what);

// Plain-field decoders. Each leaves `out` unchanged for null and returns an
// error wrapping UnmarshalTypeError on a kind mismatch. Integers are strict:
// a fraction, an exponent or a value out of range of the target type is an
// error (Go's ParseInt plus overflow check). A float64 out of range is an
// error; one that underflows reads as 0.
Error Decode(const Value& v, std::string& out, std::string_view field);
Error Decode(const Value& v, bool& out, std::string_view field);
Error Decode(const Value& v, int32_t& out, std::string_view field);
Error Decode(const Value& v, int64_t& out, std::string_view field);
Error Decode(const Value& v, uint64_t& out, std::string_view field);
Error Decode(const Value& v, double& out, std::string_view field);
// The same for a string, moving the decoded text out of `v` (see
// Document::mutable_root). Other kinds have nothing to take and use the
// decoders above.
Error Decode(Value& v, std::string& out, std::string_view field);

// A member kept as its raw JSON bytes (Go's json.RawMessage). Null is kept
// as "null" (raw messages do receive null in Go).
struct RawJSON {
  std::string bytes;
  bool empty() const { return bytes.empty(); }
  bool operator==(const RawJSON&) const = default;
};
Error Decode(const Value& v, RawJSON& out, std::string_view field);

// An owned JSON value as Go decodes into `any`: null, bool, float64 number,
// string, array, object (a map with keys in byte order; the last duplicate
// wins). Immutable and cheap to copy (shared nodes). Building, copying,
// freeing and writing are iterative, so any depth the parser accepts is safe.
class Any {
 public:
  struct Node;
  Any() = default;  // null
  static Any Bool(bool b);
  static Any Number(double d);
  static Any String(std::string s);
  static Any Array(std::vector<Any> items);
  static Any Object(std::map<std::string, Any> members);

  Kind kind() const;
  bool is_null() const { return kind() == Kind::Null; }
  bool boolean() const;
  double number() const;
  const std::string& string() const;
  const std::vector<Any>& items() const;
  const std::map<std::string, Any>& members() const;

  // Internal.
  explicit Any(std::shared_ptr<const Node> n) : n_(std::move(n)) {}
  const std::shared_ptr<const Node>& node() const { return n_; }

 private:
  std::shared_ptr<const Node> n_;  // nullptr for null
};

// Decodes any JSON value into an Any (numbers out of float64 range fail).
Error Decode(const Value& v, Any& out, std::string_view field);
// Appends `a` as Go's encoder writes an `any` (sorted keys, float64 form).
void AppendAny(std::string& out, const Any& a, bool escape_html = true);

// One field of a record: its JSON name and how to decode a value into it.
// `take`, when set, decodes from a value of a document the caller owns,
// moving its strings out (DecodeObject on a `Value&` uses it, else
// `decode`).
struct Field {
  std::string_view name;
  std::function<Error(const Value&)> decode;
  std::function<Error(Value&)> take = {};
};

// Decodes the members of object `v` into `fields` by Go's matching rules.
// `record` is the Go-style type name used in error texts ("QuennetSSH").
// A non-object value (other than null) is an UnmarshalTypeError; `field`,
// when given, is the path of the member being decoded, for its text.
Error DecodeObject(const Value& v, std::string_view record, const std::vector<Field>& fields,
                   std::string_view field = {});
// The same, taking strings out of `v` through the fields' `take` where set.
Error DecodeObject(Value& v, std::string_view record, const std::vector<Field>& fields,
                   std::string_view field = {});

// Helper for building Field lists: F("name", rec.member, "Record").
template <class T>
Field F(std::string_view name, T& member, std::string_view record) {
  return Field{name,
               [&member, name, record](const Value& v) {
                 return Decode(v, member, std::string(record) + "." + std::string(name));
               },
               [&member, name, record](Value& v) {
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
Error Decode(const Value& v, std::optional<T>& out, std::string_view field);
// The same from a value whose strings may be taken (Document::mutable_root).
template <class T>
Error Decode(Value& v, std::vector<T>& out, std::string_view field);
template <class T>
Error Decode(Value& v, std::map<std::string, T>& out, std::string_view field);
template <class T>
Error Decode(Value& v, std::optional<T>& out, std::string_view field);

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
  // Writes an Any as AppendAny does.
  Writer& AnyValue(const Any& a);
  // Writes a map of strings as an object with sorted keys (Go's map encoding).
  Writer& StringMap(const std::map<std::string, std::string>& m);

 private:
  void sep();
  std::string& out_;
  WriteOptions opts_;
  std::vector<bool> first_;  // per open container: nothing written yet
  bool after_key_ = false;
};

// ---- template implementations ----

namespace detail {
// The elements of `v`: mutable when `v` is, so that decoding moves out of them.
inline const std::vector<Value>& itemsOf(const Value& v) { return v.items(); }
inline std::vector<Value>& itemsOf(Value& v) { return v.mutable_items(); }
inline const std::vector<std::pair<std::string, Value>>& membersOf(const Value& v) { return v.members(); }
inline std::vector<std::pair<std::string, Value>>& membersOf(Value& v) { return v.mutable_members(); }

// V is `const Value` (copying) or `Value` (taking).
template <class V, class T>
Error decodeSlice(V& v, std::vector<T>& out, std::string_view field) {
  if (v.is_null()) {  // Go sets a slice to nil
    out.clear();
    return {};
  }
  if (v.kind() != Kind::Array) return TypeError(v, field, "slice");
  auto& items = itemsOf(v);
  if (out.size() > items.size()) out.resize(items.size());
  out.reserve(items.size());
  for (size_t i = 0; i < items.size(); ++i) {
    if (i == out.size()) out.emplace_back();
    if (auto e = Decode(items[i], out[i], field)) return e;
  }
  return {};
}

template <class V, class T>
Error decodeMap(V& v, std::map<std::string, T>& out, std::string_view field) {
  if (v.is_null()) {  // Go sets a map to nil
    out.clear();
    return {};
  }
  if (v.kind() != Kind::Object) return TypeError(v, field, "map");
  for (auto& [k, val] : membersOf(v)) {
    T x{};
    if constexpr (std::is_same_v<T, std::string> && !std::is_const_v<V>) {
      // A string taken from its value into a fresh one: nothing to wipe first.
      if (val.kind() == Kind::String)
        x = std::move(val.mutable_text());
      else if (auto e = Decode(val, x, field))
        return e;
    } else if (auto e = Decode(val, x, field)) {
      return e;
    }
    // Encoders write map keys sorted, so a key usually goes after the last
    // one: placed there with one more comparison. The key is moved only out
    // of a mutable value (a const one is copied).
    if (out.empty() || out.rbegin()->first < k)
      out.emplace_hint(out.end(), std::move(k), std::move(x));
    else
      out.insert_or_assign(std::move(k), std::move(x));
  }
  return {};
}

template <class V, class T>
Error decodeOptional(V& v, std::optional<T>& out, std::string_view field) {
  if (v.is_null()) {  // Go sets a pointer to nil
    out.reset();
    return {};
  }
  T tmp = out.value_or(T{});
  if (auto e = Decode(v, tmp, field)) return e;
  out = std::move(tmp);
  return {};
}
}  // namespace detail

template <class T>
Error Decode(const Value& v, std::vector<T>& out, std::string_view field) {
  return detail::decodeSlice(v, out, field);
}
template <class T>
Error Decode(Value& v, std::vector<T>& out, std::string_view field) {
  return detail::decodeSlice(v, out, field);
}
template <class T>
Error Decode(const Value& v, std::map<std::string, T>& out, std::string_view field) {
  return detail::decodeMap(v, out, field);
}
template <class T>
Error Decode(Value& v, std::map<std::string, T>& out, std::string_view field) {
  return detail::decodeMap(v, out, field);
}
template <class T>
Error Decode(const Value& v, std::optional<T>& out, std::string_view field) {
  return detail::decodeOptional(v, out, field);
}
template <class T>
Error Decode(Value& v, std::optional<T>& out, std::string_view field) {
  return detail::decodeOptional(v, out, field);
}

}  // namespace wendrel::base::json
