/*
 * Builds the fixed tables and error values behind the single-statement check, and hands the tables
 * out through small lookup functions. The errors, the pattern, the procedure names and the dialect
 * map are made during static initialisation, in the order written here, so another file's static
 * initialiser must not rely on them. The tables are allocated once and never freed, which keeps
 * references and pointers to them valid until the process ends.
 */
#include "trvsql/tables.h"

namespace wendrel::trvsql {

// Each text goes through Errorf as a fmt format string, so a literal brace in it would have to be
// doubled. The five errors share one code, so only the text or the error object tells them apart.
const base::Error ErrMultipleStatements =
    Errorf(std::string(kMultiStatementCode), "the query holds more than one statement; Plovara runs exactly one");
const base::Error ErrNULByte = Errorf(std::string(kMultiStatementCode),
                                      "the query contains a NUL character (byte 0), which databases read "
                                      "inconsistently, so it cannot be confirmed to be a single statement");
const base::Error ErrUnterminated = Errorf(std::string(kMultiStatementCode),
                                           "the query has an unterminated string, quoted identifier or comment, "
                                           "so it cannot be confirmed to be a single statement");
// With "-- a", a carriage return and "DELETE FROM t", one database sees a single comment and
// another sees a DELETE after it.
const base::Error ErrCarriageReturnInLineComment = Errorf(
    std::string(kMultiStatementCode),
    "the query has a line comment with a carriage return (byte 0x0D) followed by more text before the next line "
    "feed; databases disagree on whether a carriage return ends the comment, so the query cannot be confirmed to "
    "be a single statement; end each line with a line feed");
// In 1e--2 the dashes can open a comment, or be the exponent's sign followed by -2.
const base::Error ErrCommentAfterExponentOrCurrency = Errorf(
    std::string(kMultiStatementCode),
    "the query has a line comment right after a number's exponent marker or a currency sign; SQL Server reads its "
    "first dash as the number's sign and the rest of the line as code, so the query cannot be confirmed to be a "
    "single statement; complete the number or remove the comment");

namespace {

// The first branch takes 5. and the second .5, while a lone dot fits neither. An exponent needs a
// digit, so 1e fails. Both ends are anchored, so even a partial match must cover the whole text.
const RE2* const numericLiteral = new RE2(R"(^[+-]?([0-9]+(\.[0-9]*)?|\.[0-9]+)([eE][+-]?[0-9]+)?$)");

// Matching is exact, so a name must be lower-cased before it is looked up.
const WordSet* const procedures = new WordSet(wordSet({
    "sp_executesql", "sp_execute", "sp_sqlexec", "sp_unprepare", "sp_execute_external_script",
    "sp_invoke_external_rest_endpoint", "sp_execute_remote", "sp_addscriptexec", "sp_register_custom_scripting",
    "sp_send_dbmail", "sp_notify_operator", "sp_start_job", "sp_stop_job", "sp_add_job", "sp_add_jobstep",
    "sp_add_jobserver", "sp_add_jobschedule", "sp_update_job", "sp_update_jobstep", "sp_delete_job",
    "sp_attach_schedule", "sp_update_schedule", "sp_update_jobschedule", "sp_add_alert", "sp_update_alert",
    "sp_apply_job_to_targets", "sp_post_msx_operation", "sp_configure", "sp_serveroption", "sp_procoption",
    "sp_cycle_errorlog", "sp_dboption", "sp_addlinkedserver", "sp_addlinkedsrvlogin", "sp_droplinkedsrvlogin",
    "sp_addserver", "sp_dropserver", "sp_addremotelogin", "sp_remoteoption", "sp_setnetname", "sp_addlogin",
    "sp_droplogin", "sp_grantlogin", "sp_revokelogin", "sp_denylogin", "sp_adduser", "sp_dropuser",
    "sp_grantdbaccess", "sp_revokedbaccess", "sp_password", "sp_defaultdb", "sp_addrole", "sp_droprole",
    "sp_addrolemember", "sp_droprolemember", "sp_addsrvrolemember", "sp_dropsrvrolemember", "sp_addapprole",
    "sp_dropapprole", "sp_approlepassword", "sp_setapprole", "sp_unsetapprole", "sp_change_users_login",
    "sp_changedbowner", "sp_changeobjectowner", "sp_xp_cmdshell_proxy_account", "sp_set_session_context",
    "sp_addextendedproc", "sp_dropextendedproc", "sp_attach_db", "sp_attach_single_file_db", "sp_detach_db",
    "sp_addumpdevice", "sp_dropdevice", "sp_rename", "sp_renamedb", "sp_addmessage", "sp_dropmessage",
    "sp_altermessage", "sp_addtype", "sp_droptype", "sp_recompile", "sp_refreshview", "sp_refreshsqlmodule",
    "sp_createstats", "sp_updatestats", "sp_autostats", "sp_tableoption", "sp_bindrule", "sp_unbindrule",
    "sp_bindefault", "sp_unbindefault", "sp_dbcmptlevel", "sp_set_firewall_rule", "sp_delete_firewall_rule",
    "sp_set_database_firewall_rule", "sp_delete_database_firewall_rule",
}));

std::map<std::string, WordSet, std::less<>> buildDialects() {
  const std::vector<std::string> base = {"INSERT", "UPDATE", "DELETE", "MERGE",  "CREATE", "ALTER",
                                         "DROP",   "TRUNCATE", "GRANT", "REVOKE", "INTO"};
  std::vector<std::string> mysql = base;
  mysql.push_back("LOCK");
  // SQL Server starts from the shared eleven less MERGE, 10 words, and the 47 below bring it to
  // 57.
  std::vector<std::string> sqlserver = without(base, "MERGE");
  for (const char* w :
       {"ADD",       "BACKUP",   "BEGIN",      "BREAK",    "BULK",        "CHECKPOINT", "CLOSE",       "COMMIT",
        "CONTINUE",  "CONVERSATION", "DBCC",   "DEALLOCATE", "DECLARE",   "DENY",       "DISK",        "DUMP",
        "EXEC",      "EXECUTE",  "GOTO",       "IF",       "KILL",        "LOAD",       "OPEN",        "OPENDATASOURCE",
        "OPENQUERY", "OPENROWSET", "PRINT",    "RAISERROR", "READTEXT",   "RECEIVE",    "RECONFIGURE", "RESTORE",
        "RETURN",    "REVERT",   "ROLLBACK",   "SAVE",     "SET",         "SETUSER",    "SHUTDOWN",    "TRAN",
        "TRANSACTION", "TRIGGER", "UPDATETEXT", "USE",     "WAITFOR",     "WHILE",      "WRITETEXT"})
    sqlserver.push_back(w);
  std::map<std::string, WordSet, std::less<>> m;
  m.emplace("postgres", wordSet(base));
  m.emplace("mysql", wordSet(mysql));
  m.emplace("snowflake", wordSet(base));
  m.emplace("sqlserver", wordSet(sqlserver));
  return m;
}

const auto* const dialects = new std::map<std::string, WordSet, std::less<>>(buildDialects());

}  // namespace

WordSet wordSet(const std::vector<std::string>& words) { return WordSet(words.begin(), words.end()); }

// Works on its own copy of the list, so the caller's stays whole: buildDialects still uses base
// for postgres after taking MERGE out for sqlserver.
std::vector<std::string> without(std::vector<std::string> words, std::string_view word) {
  std::erase(words, std::string(word));
  return words;
}

const RE2& NumericLiteral() { return *numericLiteral; }

const WordSet& SQLServerProcedures() { return *procedures; }

const WordSet* DialectKeywords(std::string_view dialect) {
  // The transparent comparator lets the view be looked up without building a string. The match is
  // case-sensitive, so "Postgres" finds nothing and yields nullptr, which callers must test for.
  auto it = dialects->find(dialect);
  return it == dialects->end() ? nullptr : &it->second;
}

}  // namespace wendrel::trvsql
