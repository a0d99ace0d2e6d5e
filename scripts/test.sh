#!/usr/bin/env bash
# Installs what is missing, builds, starts the loopback test peers and runs
# every test: the dev build, the asan build, the tsan build (every test but
# those labelled notsan, whose reasons cmake/tests.cmake names), a short smoke
# run of each fuzz target, and a build of the release preset (the product
# with its benchmarks; the benchmarks are run by hand, not here).
# A failing test is retried; at the very end of the output come the tests
# that passed only on a retry and the skipped tests with their reasons.
# In CI (CI=true) a peer that scripts/install.sh or tests/peers provides must
# be there: its tests fail instead of skipping.
# Usage: scripts/test.sh [dev|asan|tsan|fuzz|release|all] [ctest args...]
#   (default: all); ctest args narrow the ctest runs, e.g. `-L unit` (the
#   labels are described in cmake/tests.cmake).
set -euo pipefail
cd "$(dirname "$0")/.."
what=${1:-all}
shift || true
ctest_args=("$@")
jobs=$(nproc)

bash scripts/install.sh

build() {  # build PRESET
  cmake --preset "$1" >/dev/null
  cmake --build --preset "$1" -j "$jobs"
}

peers_dir=$(mktemp -d /tmp/wendrel-peers.XXXXXX)
# "<preset>: <test>" for every test that passed only on a retry, and
# "<preset>: <test>: <reason>" for every skipped test.
retried="$peers_dir/retried"
skipped="$peers_dir/skipped"
: > "$retried"
: > "$skipped"
report() {
  echo "=== tests that passed only on a retry ==="
  if [[ -s $retried ]]; then cat "$retried"; else echo "none"; fi
  echo "=== skipped tests, with their reasons ==="
  if [[ -s $skipped ]]; then cat "$skipped"; else echo "none"; fi
}
cleanup() {
  local status=$?
  if [[ -f tests/peers/peers.sh ]]; then bash tests/peers/peers.sh stop "$peers_dir" || true; fi
  report
  rm -rf "$peers_dir"
  exit "$status"
}
trap cleanup EXIT
if [[ -f tests/peers/peers.sh ]]; then
  # Writes KEY=VALUE lines (ports, users, key paths) that the tests read.
  bash tests/peers/peers.sh start "$peers_dir" > "$peers_dir/env"
  set -a; source "$peers_dir/env"; set +a
fi

run_ctest() {  # run_ctest PRESET [ctest args...]
  local p=$1; shift
  # A test that fails is run up to twice more: a timing-sensitive test on a loaded
  # machine must not sink the run, while a real fault fails every time. The
  # ones that needed a retry are collected for the listing at the end.
  local log="$peers_dir/ctest-$p.log" status=0
  local t0=$SECONDS
  ctest --test-dir "build/$p" --output-on-failure -j "$jobs" --timeout 300 --repeat until-pass:3 "$@" \
    ${ctest_args[@]+"${ctest_args[@]}"} 2>&1 | tee "$log" || status=$?
  echo "=== the $p tests took $((SECONDS - t0)) s ==="
  awk -f scripts/retried_tests.awk "$log" | sed "s/^/$p: /" >> "$retried"
  awk -f scripts/skipped_tests.awk "build/$p/Testing/Temporary/LastTest.log" | sed "s/^/$p: /" >> "$skipped"
  if [[ $status -ne 0 ]]; then
    # The full output scrolls far up a long log: repeat what failed at its end.
    echo "=== failures in the $p build ==="
    grep -E -A10 'Failure$|ERROR: AddressSanitizer|WARNING: ThreadSanitizer|runtime error:|^\[  FAILED  \] [^ ]+ \(' \
      "build/$p/Testing/Temporary/LastTest.log" | head -300 || true
    return 1
  fi
}

if [[ $what == dev || $what == all ]]; then
  build dev
  run_ctest dev
fi
if [[ $what == asan || $what == all ]]; then
  build asan
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
    LSAN_OPTIONS=suppressions=$PWD/tests/lsan.supp \
    run_ctest asan
fi
if [[ $what == tsan || $what == all ]]; then
  build tsan
  TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 run_ctest tsan -LE notsan
fi
if [[ $what == release || $what == all ]]; then
  # The product build with the benchmarks: a benchmark that no longer
  # compiles fails the run. Nothing here runs them.
  build release
fi
if [[ $what == fuzz || $what == all ]]; then
  build fuzz
  for f in build/fuzz/src/*/*_fuzz; do
    [[ -x $f ]] || continue
    echo "fuzz smoke: $f"
    # Seeds kept beside the code (src/<package>/testdata/<target>/) start
    # the corpus; the run writes into a copy in the build tree.
    name=$(basename "$f")
    seeds=src/$(basename "$(dirname "$f")")/testdata/$name
    corpus=()
    if [[ -d $seeds ]]; then
      rm -rf "$f.corpus" && mkdir -p "$f.corpus" && cp "$seeds"/* "$f.corpus"/
      corpus=("$f.corpus")
    fi
    "$f" -max_total_time=20 -rss_limit_mb=2048 -print_final_stats=0 "${corpus[@]}" >/dev/null 2>"$f.log" \
      || { tail -50 "$f.log"; exit 1; }
  done
fi
