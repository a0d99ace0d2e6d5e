/*
 * Builds the package's shared patterns, name lists and writer registry on the first call of
 * Tables, which gives out the same read-only object from then on.
 */
#include "fetch/tables.h"

namespace wendrel::fetch {

// The anchored slug pattern takes 3 to 64 characters. dateMillisPattern splits "Date(1000+0130)"
// into 1000, +, 01 and 30.
PackageTables::PackageTables()
    : hookSlugPattern("^[a-z0-9][a-z0-9-]{2,63}$"),
      aggregateNames{"min", "max", "first", "last", "count"},
      templateVarPattern("{{.*?}}"),
      filterVarPattern(R"({{\s*(filter\.[A-Za-z0-9_.-]+)\s*}})"),
      emptyNames(),
      nameLimit(126),
      dialectNames{"mysql", "snowflake", "bigquery", "databricks"},
      secretRefPattern(R"(\{\{\s*secret:(\S+?|[^\s{]+(?: +[^\s{]+?)+?)\s*\}\})"),
      writerRegistry(),
      unsafeNameChars("[^A-Za-z0-9._-]"),
      // Go's reference-time layouts: four-digit year, two-digit month, day and 24-hour hour.
      datePartLayouts{{"year", "2006"}, {"month", "01"}, {"day", "02"}, {"hour", "15"}},
      dateMillisPattern(R"(^Date\((-?\d+)(?:([+-])(\d{2})(\d{2}))?\)$)"),
      dateArgsPattern(
          R"(^Date\(\s*(\d+)\s*,\s*(\d+)(?:\s*,\s*(\d+))?(?:\s*,\s*(\d+))?(?:\s*,\s*(\d+))?(?:\s*,\s*(\d+))?\s*\)$)") {
  registerWriters(writerRegistry);
}

const PackageTables& Tables() {
  // The language runs this initialisation once, even when several threads make the first call
  // together.
  static const PackageTables* tables = new PackageTables();  // never destroyed: read by tasks until _exit
  return *tables;
}

}  // namespace wendrel::fetch
