/*
 * Reads and writes the parameter records as JSON, one key list per record type. Write for a set of
 * bindings calls the single-binding Write for each entry, while a definition is written with all
 * six keys present, set or not.
 */
#include "trvsql/params.h"

namespace wendrel::trvsql {

using base::json::ValueRef;

std::string Param::defaultValue() const { return Default.value_or(std::string()); }

base::Error Decode(base::json::ValueRef v, Mapping& out, std::string_view field) {
  return base::json::DecodeObject(v, "Mapping", {{"kind", out.Kind}, {"value", out.Value}},
                                  field);
}

base::Error Decode(base::json::ValueRef v, Param& out, std::string_view field) {
  return base::json::DecodeObject(v, "Param",
                                  {{"name", out.Name}, {"type", out.Type},
                                   {"required", out.Required}, {"default", out.Default},
                                   {"allowedValues", out.AllowedValues},
                                   {"isSystem", out.IsSystem}},
                                  field);
}

void Write(base::json::Writer& w, const Mapping& m) {
  w.BeginObject().Key("kind").String(m.Kind).Key("value").String(m.Value).EndObject();
}

void Write(base::json::Writer& w, const Mappings& m) {
  // No bindings give null, not an empty object.
  if (m.empty()) {
    w.Null();
    return;
  }
  w.BeginObject();
  // The map is ordered, so keys come out sorted by name whatever the insertion order.
  for (const auto& [name, mapping] : m) {
    w.Key(name);
    Write(w, mapping);
  }
  w.EndObject();
}

void Write(base::json::Writer& w, const Param& p) {
  w.BeginObject().Key("name").String(p.Name).Key("type").String(p.Type).Key("required").Bool(p.Required);
  w.Key("default");
  // An empty default is still a default: "" is written as a string, and only an absent one as
  // null.
  if (p.Default)
    w.String(*p.Default);
  else
    w.Null();
  w.Key("allowedValues");
  if (p.AllowedValues.empty()) {
    w.Null();
  } else {
    w.BeginArray();
    for (const auto& s : p.AllowedValues) w.String(s);
    w.EndArray();
  }
  w.Key("isSystem").Bool(p.IsSystem).EndObject();
}

}  // namespace wendrel::trvsql
