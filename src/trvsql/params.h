// Parameter records of stored queries of the query service: a parameter's
// binding (`Mapping`), the bindings of a query (`Mappings`) and a
// parameter's definition (`Param`), with their JSON forms.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace wendrel::trvsql {

// The binding of one query parameter. Both keys are always written.
struct Mapping {
  std::string Kind;   // "kind"
  std::string Value;  // "value"
  bool operator==(const Mapping&) const = default;
};

// Parameter name -> binding; a JSON object keyed by parameter name.
using Mappings = std::map<std::string, Mapping>;

// The definition of one parameter of a stored query.
struct Param {
  std::string Name;                       // "name"
  std::string Type;                       // "type"
  bool Required = false;                  // "required"
  std::optional<std::string> Default;     // "default": null when absent
  std::vector<std::string> AllowedValues; // "allowedValues"
  bool IsSystem = false;                  // "isSystem"

  // The parameter's default as text: the empty text when it has none.
  std::string defaultValue() const;
  bool operator==(const Param&) const = default;
};

base::Error Decode(base::json::ValueRef v, Mapping& out, std::string_view field);
base::Error Decode(base::json::ValueRef v, Param& out, std::string_view field);
void Write(base::json::Writer& w, const Mapping& m);
void Write(base::json::Writer& w, const Mappings& m);
void Write(base::json::Writer& w, const Param& p);

}  // namespace wendrel::trvsql
