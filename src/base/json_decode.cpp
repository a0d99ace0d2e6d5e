/*
 * Decodes JSON into plain fields and records, from a parsed tree or piece by piece from a reader,
 * and words the errors. DecodeObject looks up each input key in the caller's member table and
 * hands the value and a "record.name" path to the matching entry. The tree version stops at the
 * first error, whereas the reader version remembers it and skips through the rest of the object.
 * Nothing is rolled back: members decoded before an error keep their new values.
 */
#include "base/json_decode.h"

#include <charconv>
#include <cstring>

#include <fmt/format.h>

#include "base/json_parser.h"
#include "base/strings.h"

namespace wendrel::base::json {

Error TypeError(const Value& v, std::string_view field, std::string_view type) {
  std::string kind(KindName(v.kind()));
  std::string text = field.empty()
                         ? fmt::format("json: cannot unmarshal {} into Go value of type {} at offset {}", kind,
                                       type, v.offset())
                         : fmt::format("json: cannot unmarshal {} into Go struct field {} of type {} at offset {}",
                                       kind, field, type, v.offset());
  return Typed(UnmarshalTypeError{kind, std::string(field), std::string(type), v.offset()}, std::move(text));
}

Error InvalidValueError(const Value& v, std::string_view field, std::string_view what) {
  return New(fmt::format("json: invalid {} in field {} at offset {}", what, field, v.offset()));
}

Error Decode(ValueRef v, std::string& out, std::string_view field) {
  if (v->is_null()) return {};
  if (v->kind() != Kind::String) return TypeError(*v, field, "string");
  if (!v.takes()) {
    out = v->text();
    return {};
  }
  // The wipe comes first because the move assignment may release the old buffer, putting its
  // contents out of reach.
  WipeString(out);  // a value replaced by a later duplicate key
  out = v.TakeText();
  return {};
}

Error Decode(ValueRef v, bool& out, std::string_view field) {
  if (v->is_null()) return {};
  if (v->kind() != Kind::Bool) return TypeError(*v, field, "bool");
  out = v->boolean();
  return {};
}

namespace {
template <class Int>
Error decodeInt(const Value& v, Int& out, std::string_view field, std::string_view type) {
  if (v.is_null()) return {};
  if (v.kind() != Kind::Number) return TypeError(v, field, type);
  const std::string& t = v.text();
  // Parsed into a local so that out changes only on success.
  Int x{};
  auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), x, 10);
  // Both tests are needed: 3000000000 into int32 sets ec, while 12.5 and 1e3 parse as 12 and 1 and
  // show only in p stopping short of the end.
  if (ec != std::errc() || p != t.data() + t.size()) return TypeError(v, field, type);
  out = x;
  return {};
}
}  // namespace

Error Decode(ValueRef v, int32_t& out, std::string_view field) { return decodeInt(*v, out, field, "int32"); }
Error Decode(ValueRef v, int64_t& out, std::string_view field) { return decodeInt(*v, out, field, "int64"); }
Error Decode(ValueRef v, uint64_t& out, std::string_view field) {
  // from_chars for unsigned rejects a leading '-', as ParseUint does ("-0" too).
  return decodeInt(*v, out, field, "uint64");
}

Error Decode(ValueRef v, double& out, std::string_view field) {
  if (v->is_null()) return {};
  if (v->kind() != Kind::Number) return TypeError(*v, field, "float64");
  double d = 0;
  if (!ParseFloat64(v->text(), d)) return TypeError(*v, field, "float64");
  out = d;
  return {};
}

Error Decode(ValueRef v, RawJSON& out, std::string_view) {
  out.bytes.assign(v->raw());
  return {};
}

namespace {

// A member's Go-style path, "record.name", built in place for the usual
// short names and on the heap only for long ones.
class MemberPath {
 public:
  // For "QuennetSSH" and "port" n is 10 + 1 + 4 = 15, so the path sits in buf_. No terminator is
  // written, so a path of exactly 96 bytes still fits there.
  MemberPath(std::string_view record, std::string_view name) {
    const size_t n = record.size() + 1 + name.size();
    char* p = buf_;
    if (n > sizeof buf_) {
      long_.resize(n);
      p = long_.data();
    }
    std::memcpy(p, record.data(), record.size());
    p[record.size()] = '.';
    std::memcpy(p + record.size() + 1, name.data(), name.size());
    view_ = std::string_view(p, n);
  }
  // view_ may point into this object's own buf_, so a copied view would refer to the source's
  // storage.
  MemberPath(const MemberPath&) = delete;
  MemberPath& operator=(const MemberPath&) = delete;
  std::string_view view() const { return view_; }

 private:
  char buf_[96];
  std::string long_;
  std::string_view view_;
};

// The member `key` names: matched exactly first, then without regard to
// case; nullptr when none does.
const Member* findMember(std::initializer_list<Member> members, std::string_view key) {
  // Two full passes, so an exact match late in the table beats an inexact one before it: with
  // entries ID and id, the key id finds the second.
  for (const auto& m : members)
    if (m.name() == key) return &m;
  for (const auto& m : members)
    if (EqualFold(m.name(), key)) return &m;
  return nullptr;
}

}  // namespace

Error DecodeObject(ValueRef v, std::string_view record, std::initializer_list<Member> members,
                   std::string_view field) {
  if (v->is_null()) return {};
  if (v->kind() != Kind::Object) return TypeError(*v, field, record);
  const auto& inputs = v->members();
  for (size_t i = 0; i < inputs.size(); ++i) {
    const std::string& key = inputs[i].first;
    const Member* match = findMember(members, key);
    if (!match) continue;
    const MemberPath path(record, match->name());
    // v.member(i) passes on the taking mode. The path dies with this iteration, so a decoder that
    // keeps it must copy it, as TypeError does.
    if (auto e = match->DecodeValue(v.member(i), path.view())) return e;
  }
  return {};
}

}  // namespace wendrel::base::json

namespace wendrel::base::json {

Result<std::optional<Kind>> ReadUnless(Reader& r, Kind want, Value& other) {
  auto k = r.PeekKind();
  if (!k.ok()) return k.error();
  if (*k == want) return std::optional<Kind>();
  if (*k == Kind::Null) {
    if (auto e = r.Skip()) return e;
    return std::optional<Kind>(Kind::Null);
  }
  if (auto e = r.ReadValue(other)) return e;
  return std::optional<Kind>(*k);
}

Error Decode(Reader& r, std::string& out, std::string_view field) {
  auto k = r.PeekKind();
  if (!k.ok()) return k.error();
  // The tree decoder settles the result, success for null and a TypeError otherwise, and leaves
  // out alone in both cases.
  if (*k != Kind::String) {  // null, or a kind that does not fit
    Value v;
    if (auto e = r.ReadValue(v)) return e;
    Error err = Decode(ValueRef(v), out, field);
    r.Drop(v);
    return err;
  }
  // Decoded into a fresh string, then moved over the old value, which is
  // wiped (an earlier duplicate key's).
  std::string text;
  if (auto e = r.ReadString(text)) return e;
  WipeString(out);
  out = std::move(text);
  return {};
}

Error DecodeObject(Reader& r, std::string_view record, std::initializer_list<Member> members,
                   std::string_view field) {
  Value other;
  auto k = ReadUnless(r, Kind::Object, other);
  if (!k.ok()) return k.error();
  // *k is an optional: when empty it does not equal Null and fails the next test too, so only an
  // unread object reaches BeginObject.
  if (*k == Kind::Null) return {};
  if (*k) {
    Error e = TypeError(other, field, record);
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
    // After the first error nothing is matched any more, so the remaining members are skipped but
    // still parsed.
    const Member* match = first ? nullptr : findMember(members, key);
    // match points into the table and not at the key, so the key can go before the value is read.
    r.Drop(key);
    if (!match) {
      if (auto e = r.Skip()) return e;
      continue;
    }
    const MemberPath path(record, match->name());
    if (auto e = match->DecodeFrom(r, path.view())) {
      // A failed reader cannot go on, so its error returns at once. Otherwise the value was read
      // but did not fit, and the loop can move to the next member.
      if (r.failed()) return e;
      first = e;
    }
  }
  return first;
}

}  // namespace wendrel::base::json
