/*
 * Pins the contents of the SQL tables by exact sizes, sample members and sample non-members, then
 * checks the word-removal helper, the numeric pattern and the coded errors. Because of the sizes,
 * a word added or dropped on its own fails here until the expected count is changed with it.
 */
#include "trvsql/tables.h"

#include <gtest/gtest.h>

namespace wendrel::trvsql {
namespace {

TEST(Tables, DialectKeywordSets) {
  const WordSet* pg = DialectKeywords("postgres");
  const WordSet* my = DialectKeywords("mysql");
  const WordSet* sf = DialectKeywords("snowflake");
  const WordSet* ms = DialectKeywords("sqlserver");
  // Stops here if a dialect is unknown, as the lines below dereference the pointers.
  ASSERT_TRUE(pg && my && sf && ms);
  EXPECT_EQ(pg->size(), 11u);
  // The shared 11 plus LOCK.
  EXPECT_EQ(my->size(), 12u);
  EXPECT_EQ(sf->size(), 11u);
  // The 11 shared words less MERGE, plus 47 of its own.
  EXPECT_EQ(ms->size(), 57u);
  for (const WordSet* s : {pg, my, sf}) {
    EXPECT_TRUE(s->count("MERGE"));
    EXPECT_TRUE(s->count("INTO"));
    EXPECT_FALSE(s->count("SET"));
    EXPECT_FALSE(s->count("EXEC"));
    EXPECT_FALSE(s->count("USE"));
  }
  EXPECT_FALSE(ms->count("MERGE"));
  EXPECT_TRUE(my->count("LOCK"));
  for (const WordSet* s : {pg, sf, ms}) EXPECT_FALSE(s->count("LOCK"));
  for (const char* w : {"SET", "EXEC", "USE", "WRITETEXT", "ADD", "INSERT", "INTO"}) EXPECT_TRUE(ms->count(w)) << w;
  EXPECT_FALSE(ms->count("insert"));
  EXPECT_EQ(DialectKeywords("oracle"), nullptr);
  EXPECT_EQ(DialectKeywords("Postgres"), nullptr);
  // Each dialect has a table of its own.
  EXPECT_NE(pg, sf);
}

TEST(Tables, ProcedureSet) {
  const WordSet& p = SQLServerProcedures();
  // Counts distinct names: a name listed twice would add nothing.
  EXPECT_EQ(p.size(), 97u);
  for (const char* n : {"sp_executesql", "sp_configure", "sp_delete_database_firewall_rule", "sp_xp_cmdshell_proxy_account"})
    EXPECT_TRUE(p.count(n)) << n;
  EXPECT_FALSE(p.count("SP_EXECUTESQL"));
  EXPECT_FALSE(p.count("sp_help"));
  // Searching backwards from position 0 can match only at the start, so this is a prefix test.
  for (const auto& n : p) EXPECT_EQ(n.rfind("sp_", 0), 0u) << n;
}

TEST(Tables, WithoutRemovesEveryOccurrence) {
  EXPECT_EQ(without({"A", "B", "A", "C"}, "A"), (std::vector<std::string>{"B", "C"}));
  EXPECT_EQ(without({"A"}, "Z"), (std::vector<std::string>{"A"}));
}

TEST(Tables, NumericLiteral) {
  for (const char* ok : {"42", "-0.5", ".5", "5.", "+1e10", "6.02E-23", "0"})
    EXPECT_TRUE(RE2::FullMatch(ok, NumericLiteral())) << ok;
  // Near misses: an exponent without digits, a sign or dot alone, hex, a thousands comma, and
  // blanks at either end.
  for (const char* bad : {"1e", "e5", "0x1F", "1,000", "", ".", "+", "1e+", " 1", "1 "})
    EXPECT_FALSE(RE2::FullMatch(bad, NumericLiteral())) << bad;
}

TEST(Tables, CodedErrors) {
  struct Case {
    const base::Error* err;
    const char* prefix;
  } cases[] = {
      {&ErrMultipleStatements, "the query holds more than one statement; Plovara runs exactly one"},
      {&ErrNULByte, "the query contains a NUL character (byte 0)"},
      {&ErrUnterminated, "the query has an unterminated string"},
      {&ErrCarriageReturnInLineComment, "the query has a line comment with a carriage return (byte 0x0D)"},
      {&ErrCommentAfterExponentOrCurrency, "the query has a line comment right after a number's exponent marker"},
  };
  for (const auto& c : cases) {
    // The pointer is null when the error holds no CodedError, so the assertion must come before
    // the code is read.
    const auto* coded = base::As<CodedError>(*c.err);
    ASSERT_NE(coded, nullptr);
    EXPECT_EQ(coded->code, "trv_multi_statement");
    EXPECT_EQ(c.err->message().rfind(c.prefix, 0), 0u) << c.err->message();
  }
  EXPECT_EQ(ErrMultipleStatements.message(), "the query holds more than one statement; Plovara runs exactly one");
}

}  // namespace
}  // namespace wendrel::trvsql
