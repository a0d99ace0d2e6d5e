#include "trvclient/op.h"

namespace wendrel::trvclient {

using base::json::F;

base::Error Decode(const base::json::Value& v, Op& out, std::string_view field) {
  return base::json::DecodeObject(
      v, "Op", {F("op", out.Op, "Op"), F("queryId", out.QueryID, "Op"), F("revision", out.Revision, "Op")}, field);
}

void Write(base::json::Writer& w, const Op& op) {
  w.BeginObject().Key("op").String(op.Op);
  if (!op.QueryID.empty()) w.Key("queryId").String(op.QueryID);
  if (op.Revision != 0) w.Key("revision").Int(op.Revision);
  w.EndObject();
}

}  // namespace wendrel::trvclient
