// Decoding parsed JSON into records, as Go's encoding/json decodes into
// structs (see base/json.h for the whole of the rules).
//
// Every type has one decoder, `Decode(ValueRef v, T& out, std::string_view
// field)`: the plain types and containers here, a record next to its type
// (found by argument-dependent lookup). A record's decoder names its
// members once, in a table handed to DecodeObject:
//
//   Error Decode(json::ValueRef v, QuennetSSH& out, std::string_view field) {
//     return json::DecodeObject(v, "QuennetSSH", {{"host", out.Host}, {"port", out.Port}}, field);
//   }
//
// The same decoder reads a const value (copying its strings) or a value of
// a document the caller owns and drops afterwards (moving its strings and
// map keys out): ValueRef carries which.
//
// Every type can also be decoded straight from a Reader, with the same
// rules and the same errors: `Decode(Reader& r, T& out, field)`. Records
// (through the same member table), lists, maps, optionals and Any are read
// piece by piece; any other value is read as a tree of its own and handed
// to its ValueRef decoder. Syntax errors win over decoding errors as they do
// with a parsed document: after a decoding error the rest of the value is
// still read (and checked), and the first decoding error is returned at
// its end.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json_parse.h"
#include "base/json_reader.h"

namespace wendrel::base::json {

// A value being decoded: read-only (made from a `const Value&`; strings are
// copied out) or one whose strings and keys the decoding may move out (made
// from a `Value&`, see Document::mutable_root). Cheap to copy; valid while
// the value is. Children of a taking ref are taking refs.
class ValueRef {
 public:
  ValueRef(const Value& v) : v_(&v) {}              // NOLINT: implicit by design
  ValueRef(Value& v) : v_(&v), takes_(true) {}      // NOLINT: implicit by design

  const Value& operator*() const { return *v_; }
  const Value* operator->() const { return v_; }
  // True when strings and keys may be moved out of the value.
  bool takes() const { return takes_; }

  // Element i of an array, with this ref's mode.
  ValueRef item(size_t i) const;
  // The value of member i of an object, with this ref's mode.
  ValueRef member(size_t i) const;
  // The key of member i of an object: moved out when taking, else copied.
  std::string TakeKey(size_t i) const;
  // The text of a string value: moved out when taking, else copied.
  std::string TakeText() const;

 private:
  // Only for a taking ref, which was made from a mutable value.
  Value& mutableValue() const { return const_cast<Value&>(*v_); }
  const Value* v_;
  bool takes_ = false;
};

inline ValueRef ValueRef::item(size_t i) const {
  if (takes_) return ValueRef(mutableValue().mutable_items()[i]);
  return ValueRef(v_->items()[i]);
}
inline ValueRef ValueRef::member(size_t i) const {
  if (takes_) return ValueRef(mutableValue().mutable_members()[i].second);
  return ValueRef(v_->members()[i].second);
}
inline std::string ValueRef::TakeKey(size_t i) const {
  if (takes_) return std::move(mutableValue().mutable_members()[i].first);
  return v_->members()[i].first;
}
inline std::string ValueRef::TakeText() const {
  if (takes_) return std::move(mutableValue().mutable_text());
  return v_->text();
}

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
// error; one that underflows reads as 0. A string taken from its value
// wipes the text it replaces (a duplicate key's earlier value).
Error Decode(ValueRef v, std::string& out, std::string_view field);
Error Decode(ValueRef v, bool& out, std::string_view field);
Error Decode(ValueRef v, int32_t& out, std::string_view field);
Error Decode(ValueRef v, int64_t& out, std::string_view field);
Error Decode(ValueRef v, uint64_t& out, std::string_view field);
Error Decode(ValueRef v, double& out, std::string_view field);

// A member kept as its raw JSON bytes (Go's json.RawMessage). Null is kept
// as "null" (raw messages do receive null in Go).
struct RawJSON {
  std::string bytes;
  bool empty() const { return bytes.empty(); }
  bool operator==(const RawJSON&) const = default;
};
Error Decode(ValueRef v, RawJSON& out, std::string_view field);

// One entry of a record's member table: the member's JSON name and either
// the member itself (decoded with its type's Decode) or a function that
// decodes the value where the member needs a rule of its own. A table
// lives only for the DecodeObject call it is written in.
class Member {
 public:
  template <class T>
    requires(!std::is_invocable_v<T&, ValueRef>)
  Member(std::string_view name, T& target)
      : name_(name), target_(&target), decode_(&Member::decodeMember<T>), stream_(&Member::streamMember<T>) {}
  template <class F>
    requires std::is_invocable_r_v<Error, const F&, ValueRef>
  Member(std::string_view name, const F& decode)
      : name_(name),
        target_(const_cast<F*>(&decode)),
        decode_(&Member::callDecoder<F>),
        stream_(&Member::streamDecoder<F>) {}

  std::string_view name() const { return name_; }
  // Decodes `v` into the member; `path` is its Go-style "Record.name".
  Error DecodeValue(ValueRef v, std::string_view path) const { return decode_(v, target_, path); }
  // Decodes the reader's next value into the member.
  Error DecodeFrom(Reader& r, std::string_view path) const { return stream_(r, target_, path); }

 private:
  template <class T>
  static Error decodeMember(ValueRef v, void* target, std::string_view path);
  template <class F>
  static Error callDecoder(ValueRef v, void* fn, std::string_view) {
    return (*static_cast<const F*>(fn))(v);
  }
  template <class T>
  static Error streamMember(Reader& r, void* target, std::string_view path);
  template <class F>
  static Error streamDecoder(Reader& r, void* fn, std::string_view);
  std::string_view name_;
  void* target_;
  Error (*decode_)(ValueRef, void*, std::string_view);
  Error (*stream_)(Reader&, void*, std::string_view);
};

// Decodes the members of object `v` into the table by Go's matching rules:
// for each member in input order the entry named exactly as its key, else
// the first named the same without regard to case; unknown keys ignored;
// a later duplicate decodes over an earlier one. `record` is the Go-style
// type name used in error texts ("QuennetSSH"); a member's path is
// "record.name". Null leaves the record unchanged; another non-object value
// is an UnmarshalTypeError naming `field` (the path of the member being
// decoded, may be empty).
Error DecodeObject(ValueRef v, std::string_view record, std::initializer_list<Member> members,
                   std::string_view field = {});
// The same, for the reader's next value.
Error DecodeObject(Reader& r, std::string_view record, std::initializer_list<Member> members,
                   std::string_view field = {});

// Decoding from a reader: a type without a reader decoder of its own is
// read as a tree of its own and decoded from that.
Error Decode(Reader& r, std::string& out, std::string_view field);
template <class T>
Error Decode(Reader& r, T& out, std::string_view field);
template <class T>
Error Decode(Reader& r, std::vector<T>& out, std::string_view field);
template <class T>
Error Decode(Reader& r, std::map<std::string, T>& out, std::string_view field);
template <class T>
Error Decode(Reader& r, std::optional<T>& out, std::string_view field);

// Containers: arrays into vectors, objects into string maps (keys exact),
// optional for members that may be absent. Null sets each to empty/absent
// (Go's nil slice, map and pointer). A list decodes element i into the
// existing element i (Go reuses the slice) and is then cut to the array's
// length; a map keeps its other keys and decodes each element from a zero
// value.
template <class T>
Error Decode(ValueRef v, std::vector<T>& out, std::string_view field);
template <class T>
Error Decode(ValueRef v, std::map<std::string, T>& out, std::string_view field);
template <class T>
Error Decode(ValueRef v, std::optional<T>& out, std::string_view field);

// ---- template implementations ----

template <class T>
Error Member::decodeMember(ValueRef v, void* target, std::string_view path) {
  return Decode(v, *static_cast<T*>(target), path);
}

template <class T>
Error Member::streamMember(Reader& r, void* target, std::string_view path) {
  return Decode(r, *static_cast<T*>(target), path);
}

template <class F>
Error Member::streamDecoder(Reader& r, void* fn, std::string_view) {
  Value v;
  if (auto e = r.ReadValue(v)) return e;
  Error err = (*static_cast<const F*>(fn))(ValueRef(v));
  r.Drop(v);
  return err;
}

template <class T>
Error Decode(Reader& r, T& out, std::string_view field) {
  Value v;
  if (auto e = r.ReadValue(v)) return e;
  Error err = Decode(ValueRef(v), out, field);
  r.Drop(v);
  return err;
}

// The kind of the reader's next value when it is null (consumed) or not
// `want` (the value read, as a tree, into `other`); std::nullopt when it
// is `want` (not consumed).
Result<std::optional<Kind>> ReadUnless(Reader& r, Kind want, Value& other);

template <class T>
Error Decode(Reader& r, std::vector<T>& out, std::string_view field) {
  Value other;
  auto k = ReadUnless(r, Kind::Array, other);
  if (!k.ok()) return k.error();
  if (*k == Kind::Null) {  // Go sets a slice to nil
    out.clear();
    return {};
  }
  if (*k) {
    Error e = TypeError(other, field, "slice");
    r.Drop(other);
    return e;
  }
  if (auto e = r.BeginArray()) return e;
  Error first;
  size_t n = 0;
  while (true) {
    auto more = r.NextItem();
    if (!more.ok()) return more.error();
    if (!*more) break;
    if (first) {
      if (auto e = r.Skip()) return e;
      continue;
    }
    if (n == out.size()) out.emplace_back();
    if (auto e = Decode(r, out[n], field)) {
      if (r.failed()) return e;
      first = e;
    }
    ++n;
  }
  if (first) return first;
  out.resize(n);
  return {};
}

template <class T>
Error Decode(Reader& r, std::map<std::string, T>& out, std::string_view field) {
  Value other;
  auto k = ReadUnless(r, Kind::Object, other);
  if (!k.ok()) return k.error();
  if (*k == Kind::Null) {  // Go sets a map to nil
    out.clear();
    return {};
  }
  if (*k) {
    Error e = TypeError(other, field, "map");
    r.Drop(other);
    return e;
  }
  if (auto e = r.BeginObject()) return e;
  Error first;
  std::string key;
  while (true) {
    auto more = r.NextMember(key);
    if (!more.ok()) return more.error();
    if (!*more) break;
    if (first) {
      r.Drop(key);
      if (auto e = r.Skip()) return e;
      continue;
    }
    T x{};
    if (auto e = Decode(r, x, field)) {
      r.Drop(key);
      if (r.failed()) return e;
      first = e;
      continue;
    }
    if (out.empty() || out.rbegin()->first < key)
      out.emplace_hint(out.end(), std::move(key), std::move(x));
    else
      out.insert_or_assign(std::move(key), std::move(x));
    key = std::string();
  }
  return first;
}

template <class T>
Error Decode(Reader& r, std::optional<T>& out, std::string_view field) {
  auto k = r.PeekKind();
  if (!k.ok()) return k.error();
  if (*k == Kind::Null) {  // Go sets a pointer to nil
    if (auto e = r.Skip()) return e;
    out.reset();
    return {};
  }
  T tmp = out.value_or(T{});
  if (auto e = Decode(r, tmp, field)) return e;
  out = std::move(tmp);
  return {};
}

template <class T>
Error Decode(ValueRef v, std::vector<T>& out, std::string_view field) {
  if (v->is_null()) {  // Go sets a slice to nil
    out.clear();
    return {};
  }
  if (v->kind() != Kind::Array) return TypeError(*v, field, "slice");
  const size_t n = v->items().size();
  if (out.size() > n) out.resize(n);
  out.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    if (i == out.size()) out.emplace_back();
    if (auto e = Decode(v.item(i), out[i], field)) return e;
  }
  return {};
}

template <class T>
Error Decode(ValueRef v, std::map<std::string, T>& out, std::string_view field) {
  if (v->is_null()) {  // Go sets a map to nil
    out.clear();
    return {};
  }
  if (v->kind() != Kind::Object) return TypeError(*v, field, "map");
  const size_t n = v->members().size();
  for (size_t i = 0; i < n; ++i) {
    T x{};
    const ValueRef val = v.member(i);
    if constexpr (std::is_same_v<T, std::string>) {
      // A string into a fresh one: nothing to wipe first.
      if (val->kind() == Kind::String)
        x = val.TakeText();
      else if (auto e = Decode(val, x, field))
        return e;
    } else if (auto e = Decode(val, x, field)) {
      return e;
    }
    // Encoders write map keys sorted, so a key usually goes after the last
    // one: placed there with one more comparison.
    std::string k = v.TakeKey(i);
    if (out.empty() || out.rbegin()->first < k)
      out.emplace_hint(out.end(), std::move(k), std::move(x));
    else
      out.insert_or_assign(std::move(k), std::move(x));
  }
  return {};
}

template <class T>
Error Decode(ValueRef v, std::optional<T>& out, std::string_view field) {
  if (v->is_null()) {  // Go sets a pointer to nil
    out.reset();
    return {};
  }
  T tmp = out.value_or(T{});
  if (auto e = Decode(v, tmp, field)) return e;
  out = std::move(tmp);
  return {};
}

}  // namespace wendrel::base::json
