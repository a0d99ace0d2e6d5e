// An owned JSON value as Go decodes into `any`, and its JSON text.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json_decode.h"
#include "base/json_parse.h"

namespace wendrel::base::json {

// An owned JSON value as Go decodes into `any`: null, bool, float64 number,
// string, array, object (a map with keys in byte order; the last duplicate
// wins). Immutable and cheap to copy (shared nodes); safe to read from
// several threads. Building, copying, freeing and writing are iterative, so
// any depth the parser accepts is safe.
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
// Strings are copied, also from a taking ref.
Error Decode(ValueRef v, Any& out, std::string_view field);
// The same, straight from a reader (no tree of the value is built).
Error Decode(Reader& r, Any& out, std::string_view field);
// Appends `a` as Go's encoder writes an `any` (sorted keys, float64 form).
void AppendAny(std::string& out, const Any& a, bool escape_html = true);

}  // namespace wendrel::base::json
