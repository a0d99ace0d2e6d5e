# Reads ctest's Testing/Temporary/LastTest.log and prints, one a line,
# "<test>: <reason>" for every test whose last run was skipped, in the order
# the log first names them. The reason is what the test printed after
# GoogleTest's "<file>:<line>: Skipped" (several lines joined with " / "),
# or "(no reason printed)".
function finish() {
  if (name == "") return
  if (!(name in seen)) { seen[name] = 1; order[++n] = name }
  skipped[name] = skip
  why[name] = reason
  name = ""
}
/^[0-9]+\/[0-9]+ Test: / {
  finish()
  name = $0
  sub(/^[0-9]+\/[0-9]+ Test: /, "", name)
  skip = 0; reason = ""; inreason = 0
  next
}
name == "" { next }
inreason && (/^\[  SKIPPED \]/ || /^<end of output>$/ || /^$/ || /^\[ +[A-Z]+ +\]/) { inreason = 0 }
inreason {
  reason = reason (reason == "" ? "" : " / ") $0
  next
}
/: Skipped$/ { inreason = 1; next }
/^Skip regular expression found in output/ || /^Test Skipped/ { skip = 1 }
/^"[^"]+" end time: / { finish() }
END {
  finish()
  for (i = 1; i <= n; i++)
    if (skipped[order[i]]) print order[i] ": " (why[order[i]] == "" ? "(no reason printed)" : why[order[i]])
}
