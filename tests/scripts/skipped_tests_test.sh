#!/usr/bin/env bash
# The skipped-test listing of scripts/test.sh: from ctest's LastTest.log,
# every test whose last run was skipped, with the reason it printed; a test
# that failed (a peer missing in CI) or passed on a retry is not listed.
set -euo pipefail
awk_file=$1
log=$(mktemp)
trap 'rm -f "$log"' EXIT
# block NAME RESULT OUTPUT...: one test's entry as ctest writes it
block() {
  local name=$1 result=$2; shift 2
  printf '1/9 Testing: %s\n1/9 Test: %s\nCommand: "x"\nDirectory: /x\n"%s" start time: Dec 18 11:22 UTC\n' \
    "$name" "$name" "$name"
  printf 'Output:\n----------------------------------------------------------\n'
  printf '[ RUN      ] %s\n' "$name"
  printf '%s\n' "$@"
  printf '<end of output>\nTest time =   0.03 sec\n----------------------------------------------------------\n'
  printf '%s\n"%s" end time: Dec 18 11:22 UTC\n"%s" time elapsed: 00:00:00\n' "$result" "$name" "$name"
  printf -- '----------------------------------------------------------\n\n'
}
skip='Test Pass Reason:
Skip regular expression found in output. Regex=[\[  SKIPPED \]]'
{
  printf 'Start testing: Dec 18 11:22 UTC\n----------------------------------------------------------\n'
  block Peer.Rsyslog "$skip" '../../src/a_test.cpp:36: Skipped' 'rsyslogd peer not started' \
    '[  SKIPPED ] Peer.Rsyslog (0 ms)'
  block Steady.Passed 'Test Passed.' '[       OK ] Steady.Passed (0 ms)'
  block Peer.InCI 'Test Failed.' '../../src/b_test.cpp:9: Failure' \
    'missing in CI (CI=true), where scripts/install.sh and tests/peers/peers.sh provide it:' 'sshd missing' \
    '[  FAILED  ] Peer.InCI (0 ms)'
  block Moto.TwoLines "$skip" '../../src/c_test.cpp:12: Skipped' 'moto_server is missing (first line' \
    'second line)' '' '[  SKIPPED ] Moto.TwoLines (0 ms)'
  # Skipped at first, then passed on a retry: its last run counts.
  block Flaky.Peer "$skip" '../../src/d_test.cpp:1: Skipped' 'not yet' '[  SKIPPED ] Flaky.Peer (0 ms)'
  block Flaky.Peer 'Test Passed.' '[       OK ] Flaky.Peer (0 ms)'
  block Silent.Skip "$skip" '[  SKIPPED ] Silent.Skip (0 ms)'
} >"$log"
out=$(awk -f "$awk_file" "$log")
want='Peer.Rsyslog: rsyslogd peer not started
Moto.TwoLines: moto_server is missing (first line / second line)
Silent.Skip: (no reason printed)'
if [[ $out != "$want" ]]; then
  printf 'skipped listing:\n%s\nwant:\n%s\n' "$out" "$want" >&2
  exit 1
fi
# A log without skipped tests lists nothing.
quiet=$(block A.B 'Test Passed.' '[       OK ] A.B (0 ms)' | awk -f "$awk_file")
if [[ -n $quiet ]]; then
  printf 'a run without skips listed: %s\n' "$quiet" >&2
  exit 1
fi
