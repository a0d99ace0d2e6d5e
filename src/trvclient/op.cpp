/*
 * Converts an operation request to and from JSON, with Decode naming the three keys it fills and
 * Write dropping unset ones: a default request becomes {"op":""}.
 */
#include "trvclient/op.h"

namespace wendrel::trvclient {

using base::json::ValueRef;

base::Error Decode(base::json::ValueRef v, Op& out, std::string_view field) {
  return base::json::DecodeObject(
      v, "Op", {{"op", out.Op}, {"queryId", out.QueryID}, {"revision", out.Revision}}, field);
}

void Write(base::json::Writer& w, const Op& op) {
  w.BeginObject().Key("op").String(op.Op);
  if (!op.QueryID.empty()) w.Key("queryId").String(op.QueryID);
  if (op.Revision != 0) w.Key("revision").Int(op.Revision);
  w.EndObject();
}

}  // namespace wendrel::trvclient
