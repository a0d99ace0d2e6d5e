// The tables by which a query for the query service is judged to be one
// read-only statement: the errors it reports, the numeric-literal pattern,
// the SQL Server system procedures that run other code, and the write and
// control keywords of each SQL dialect. Built once when the process starts;
// read-only afterwards, so safe to read from any thread.
#pragma once

#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <re2/re2.h>

#include "base/error.h"

namespace wendrel::trvsql {

// The payload of a coded error: a machine-readable code next to the text.
struct CodedError {
  std::string code;
};

// A coded error whose text is `format` filled with the arguments.
template <class... Args>
base::Error Errorf(std::string code, fmt::format_string<Args...> format, Args&&... args) {
  return base::Typed(CodedError{std::move(code)}, fmt::format(format, std::forward<Args>(args)...));
}

// The code of every single-statement error.
inline constexpr std::string_view kMultiStatementCode = "trv_multi_statement";

// Why a query was not accepted as exactly one statement.
extern const base::Error ErrMultipleStatements;
extern const base::Error ErrNULByte;
extern const base::Error ErrUnterminated;
extern const base::Error ErrCarriageReturnInLineComment;
extern const base::Error ErrCommentAfterExponentOrCurrency;

// A numeric literal: optional sign, digits with an optional fraction or a
// fraction alone, optional exponent; nothing else.
const RE2& NumericLiteral();

using WordSet = std::set<std::string, std::less<>>;
// A membership table of `words`.
WordSet wordSet(const std::vector<std::string>& words);
// `words` with every occurrence of `word` removed.
std::vector<std::string> without(std::vector<std::string> words, std::string_view word);

// SQL Server system procedures that execute code, change the server or its
// security, or reach other servers; keys exactly as written (lower case).
const WordSet& SQLServerProcedures();
// The keywords of `dialect` ("postgres", "mysql", "snowflake", "sqlserver")
// that a read-only single statement may not hold, upper case; nullptr for
// any other dialect.
const WordSet* DialectKeywords(std::string_view dialect);

}  // namespace wendrel::trvsql
