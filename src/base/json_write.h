// Writing JSON as Go's encoder writes it: strings escaped as Go escapes
// them (<, > and & as \u003c \u003e \u0026 unless turned off, U+2028 and
// U+2029 escaped, \b \f \n \r \t, other control bytes as \u00XX, each
// invalid UTF-8 byte as \ufffd, never an error), float64 in Go's shortest
// form (plain decimal, exponent form only below 1e-6 and from 1e21: "1e-7",
// "1e+21").
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_any.h"

namespace wendrel::base::json {

struct WriteOptions {
  bool escape_html = true;  // Go's default; sinks turn it off where their format asks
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

}  // namespace wendrel::base::json
