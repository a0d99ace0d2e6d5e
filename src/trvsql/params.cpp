#include "trvsql/params.h"

namespace wendrel::trvsql {

using base::json::F;

std::string Param::defaultValue() const { return Default.value_or(std::string()); }

base::Error Decode(const base::json::Value& v, Mapping& out, std::string_view field) {
  return base::json::DecodeObject(v, "Mapping", {F("kind", out.Kind, "Mapping"), F("value", out.Value, "Mapping")},
                                  field);
}

base::Error Decode(const base::json::Value& v, Param& out, std::string_view field) {
  return base::json::DecodeObject(v, "Param",
                                  {F("name", out.Name, "Param"), F("type", out.Type, "Param"),
                                   F("required", out.Required, "Param"), F("default", out.Default, "Param"),
                                   F("allowedValues", out.AllowedValues, "Param"),
                                   F("isSystem", out.IsSystem, "Param")},
                                  field);
}

void Write(base::json::Writer& w, const Mapping& m) {
  w.BeginObject().Key("kind").String(m.Kind).Key("value").String(m.Value).EndObject();
}

void Write(base::json::Writer& w, const Mappings& m) {
  if (m.empty()) {
    w.Null();
    return;
  }
  w.BeginObject();
  for (const auto& [name, mapping] : m) {
    w.Key(name);
    Write(w, mapping);
  }
  w.EndObject();
}

void Write(base::json::Writer& w, const Param& p) {
  w.BeginObject().Key("name").String(p.Name).Key("type").String(p.Type).Key("required").Bool(p.Required);
  w.Key("default");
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
