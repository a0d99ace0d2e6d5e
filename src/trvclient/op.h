// An operation request for the query service, with its JSON form.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"

namespace wendrel::trvclient {

struct Op {
  std::string Op;        // "op"
  std::string QueryID;   // "queryId", left out when empty
  int32_t Revision = 0;  // "revision", left out when 0
  bool operator==(const struct Op&) const = default;
};

base::Error Decode(base::json::ValueRef v, Op& out, std::string_view field);
void Write(base::json::Writer& w, const Op& op);

}  // namespace wendrel::trvclient
