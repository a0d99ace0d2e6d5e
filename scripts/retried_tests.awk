# Reads the output of `ctest --repeat until-pass:N` and prints, one a line,
# every test that failed an attempt (failure, timeout, crash) and then
# passed: a test that is flaky on this machine. Skipped tests are neither.
/Test +#[0-9]+: / {
  rest = $0
  sub(/^.*Test +#[0-9]+: /, "", rest)
  name = rest
  sub(/ .*$/, "", name)
  if (rest ~ /\*\*\*Skipped/) next
  if (rest ~ /\*\*\*/) {
    if (!(name in failed)) order[++n] = name
    failed[name] = 1
  } else if (rest ~ / Passed +[0-9.]+ sec/) {
    passed[name] = 1
  }
}
END {
  for (i = 1; i <= n; i++)
    if (order[i] in passed) print order[i]
}
