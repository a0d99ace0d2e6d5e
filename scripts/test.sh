#!/usr/bin/env bash
# Installs what is missing, builds, starts the loopback test peers and runs
# every test: the dev build, the asan build, the tsan build of the
# concurrency-heavy packages and a short smoke run of each fuzz target.
# A failing test is retried; the tests that passed only on a retry are
# listed at the very end of the output.
# Usage: scripts/test.sh [dev|asan|tsan|fuzz|all]   (default: all)
set -euo pipefail
cd "$(dirname "$0")/.."
what=${1:-all}
jobs=$(nproc)

bash scripts/install.sh

build() {  # build PRESET
  cmake --preset "$1" >/dev/null
  cmake --build --preset "$1" -j "$jobs"
}

peers_dir=$(mktemp -d /tmp/wendrel-peers.XXXXXX)
# "<preset>: <test>" for every test that passed only on a retry.
retried="$peers_dir/retried"
: > "$retried"
report_retried() {
  echo "=== tests that passed only on a retry ==="
  if [[ -s $retried ]]; then cat "$retried"; else echo "none"; fi
}
cleanup() {
  local status=$?
  if [[ -f tests/peers/peers.sh ]]; then bash tests/peers/peers.sh stop "$peers_dir" || true; fi
  report_retried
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
  ctest --test-dir "build/$p" --output-on-failure -j "$jobs" --timeout 300 --repeat until-pass:3 "$@" 2>&1 \
    | tee "$log" || status=$?
  awk -f scripts/retried_tests.awk "$log" | sed "s/^/$p: /" >> "$retried"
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
    run_ctest asan -L unit -LE noasan
fi
if [[ $what == tsan || $what == all ]]; then
  build tsan
  TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 run_ctest tsan -L tsan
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
