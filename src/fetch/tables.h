// The storage package's tables, built once at process start in a fixed
// order, and the writer registry filled right after them. Only the slug
// pattern is read elsewhere (by the webhook relay); the others are built
// for the callers a later change adds.
#pragma once

#include <map>
#include <set>
#include <string>

#include <re2/re2.h>

#include "fetch/registry.h"

namespace wendrel::fetch {

// The tables, as members in the order in which they are built.
struct PackageTables {
  PackageTables();
  PackageTables(const PackageTables&) = delete;
  PackageTables& operator=(const PackageTables&) = delete;

  // A webhook slug: 3 to 64 of [a-z0-9-], not beginning with a hyphen.
  re2::RE2 hookSlugPattern;
  // "min", "max", "first", "last", "count".
  std::set<std::string> aggregateNames;
  // "{{" ... "}}", shortest match.
  re2::RE2 templateVarPattern;
  // "{{ filter.name }}"; group 1 is the name.
  re2::RE2 filterVarPattern;
  // An empty map and an integer holding 126.
  std::map<std::string, std::string> emptyNames;
  int nameLimit = 126;
  // "mysql", "snowflake", "bigquery", "databricks".
  std::set<std::string> dialectNames;
  // "{{ secret:name }}"; group 1 is the name (one run without white space,
  // or words separated by spaces).
  re2::RE2 secretRefPattern;
  // Created empty here, filled by the registrations once every table is built.
  WriterRegistry writerRegistry;
  // Any byte outside ASCII letters, digits, '.', '_' and '-'.
  re2::RE2 unsafeNameChars;
  // "year", "month", "day", "hour" to their date layouts.
  std::map<std::string, std::string> datePartLayouts;
  // "Date(<ms>[±hhmm])".
  re2::RE2 dateMillisPattern;
  // "Date(y, m[, d[, h[, min[, s]]]])".
  re2::RE2 dateArgsPattern;
};

// The package's tables and registry, built on the first call (start-up calls
// it before the runner's main logic) and never changed afterwards.
const PackageTables& Tables();

}  // namespace wendrel::fetch
