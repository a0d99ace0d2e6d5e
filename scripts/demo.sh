#!/usr/bin/env bash
# Local demo: installs what is missing, builds the runner and a development
# stand-in of the service, starts both on loopback, lets the runner claim and
# run three sealed jobs (a local script whose secret is masked in its run log,
# an outbound call to a local endpoint, a test job), prints their results and
# run logs, and stops everything.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install.sh
cmake --preset dev >/dev/null
cmake --build --preset dev --target wendrel demo_service -j "$(nproc)"

bin=build/dev/src/cmd/wendrel/wendrel
standin=build/dev/tests/demo/demo_service
work=$(mktemp -d /tmp/wendrel-demo.XXXXXX)
service_pid=""
runner_pid=""

stop() {  # stop PID: SIGTERM, then SIGKILL after 20 s
  local pid=$1
  [[ -n $pid ]] && kill -0 "$pid" 2>/dev/null || return 0
  kill -TERM "$pid" 2>/dev/null || true
  for _ in $(seq 200); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  kill -KILL "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
}
cleanup() {
  stop "$runner_pid"
  stop "$service_pid"
  rm -rf "$work"
}
trap cleanup EXIT

echo "== starting the stand-in service"
"$standin" "$work/url" "$work/done" &
service_pid=$!
for _ in $(seq 100); do [[ -s $work/url ]] && break; sleep 0.1; done
[[ -s $work/url ]] || { echo "the stand-in service did not start" >&2; exit 1; }
url=$(head -n1 "$work/url")

echo "== starting the runner (process log: below, after the results)"
env -i PATH="$PATH" HOME="${HOME:-/tmp}" TMPDIR="${TMPDIR:-/tmp}" \
  PLV_RUNNER_SERVER_URL="$url" \
  PLV_RUNNER_KEY="plvr_demo_$(head -c 16 /dev/urandom | od -An -tx1 | tr -d ' \n')" \
  PLV_RUNNER_ALLOW_INSECURE=true \
  PLV_RUNNER_POLL_INTERVAL=1 \
  PLV_RUNNER_CONCURRENCY=4 \
  PLV_RUNNER_HEARTBEAT_INTERVAL=5 \
  PLV_RUNNER_HTTP_ADDR=127.0.0.1:0 \
  PLV_RUNNER_SENTRY=off \
  PLV_NETGUARD_ALLOW_CIDRS=127.0.0.1/32 \
  "$bin" > "$work/runner.log" 2>&1 &
runner_pid=$!

# The stand-in writes its verdict once every result is in (or it gave up).
for _ in $(seq 900); do
  [[ -s $work/done ]] && break
  kill -0 "$service_pid" 2>/dev/null || break
  sleep 0.1
done
status=$(head -n1 "$work/done" 2>/dev/null || echo 1)
stop "$runner_pid"
runner_pid=""
stop "$service_pid"
service_pid=""

echo
echo "== runner process log"
cat "$work/runner.log"
exit "$status"
