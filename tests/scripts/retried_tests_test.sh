#!/usr/bin/env bash
# The flaky-test listing of scripts/test.sh: from a ctest run with retries,
# exactly the tests that failed an attempt and then passed, in the order of
# their first failure.
set -euo pipefail
awk_file=$1
out=$(awk -f "$awk_file" <<'LOG'
    Start 1: Flaky.Failed
1/6 Test #1: Flaky.Failed ............................***Failed    0.01 sec
    Start 1: Flaky.Failed
    Test #1: Flaky.Failed ............................   Passed    0.00 sec
2/6 Test #3: Skip.Me .................................***Skipped   0.01 sec
3/6 Test #4: Broken.Crash ............................***Exception: SegFault  0.01 sec
    Test #4: Broken.Crash ............................***Exception: SegFault  0.00 sec
    Test #4: Broken.Crash ............................***Exception: SegFault  0.00 sec
4/6 Test #2: Flaky.Timeout ...........................***Timeout   1.01 sec
    Test #2: Flaky.Timeout ...........................***Failed    0.02 sec
    Test #2: Flaky.Timeout ...........................   Passed    0.01 sec
5/6 Test #5: Steady.Passed ...........................   Passed    0.01 sec
6/6 Test #6: Broken.Always ...........................***Failed    0.01 sec
    Test #6: Broken.Always ...........................***Failed    0.01 sec
    Test #6: Broken.Always ...........................***Failed    0.01 sec
LOG
)
want=$'Flaky.Failed\nFlaky.Timeout'
if [[ $out != "$want" ]]; then
  printf 'flaky listing:\n%s\nwant:\n%s\n' "$out" "$want" >&2
  exit 1
fi
# A run where everything passed at once lists nothing.
quiet=$(printf '1/2 Test #1: A.B ....   Passed    0.01 sec\n2/2 Test #2: A.C ....   Passed    0.01 sec\n' | awk -f "$awk_file")
if [[ -n $quiet ]]; then
  printf 'a quiet run listed: %s\n' "$quiet" >&2
  exit 1
fi
