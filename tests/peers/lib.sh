# Shell helpers shared by the peer start-up scripts; sourced, never run.

# peer_free_ports N: N distinct free TCP ports on 127.0.0.1 (kernel-chosen).
peer_free_ports() {
  python3 -c 'import socket,sys; s=[socket.socket() for _ in range(int(sys.argv[1]))]
[x.bind(("127.0.0.1",0)) for x in s]; print(*[x.getsockname()[1] for x in s])' "${1:-1}"
}
# peer_alive PID: the process exists and is not a zombie.
peer_alive() { [ -e "/proc/$1" ] && ! grep -q '^State:.*Z' "/proc/$1/status" 2>/dev/null; }
# peer_wait_port PORT PID [SECONDS]: until PORT listens; fails early if PID died.
peer_wait_port() {
  local i; for ((i = 0; i < ${3:-10} * 20; i++)); do
    [ -n "$(ss -Htln "sport = :$1")" ] && return 0; peer_alive "$2" || return 1; sleep 0.05
  done; return 1
}
# peer_wait_http URL PID [SECONDS]: until URL answers with any HTTP status
# (a test certificate is accepted); fails early if PID died.
peer_wait_http() {
  local i; for ((i = 0; i < ${3:-30} * 10; i++)); do
    curl -sk -o /dev/null -m 1 --noproxy '*' "$1" && return 0; peer_alive "$2" || return 1; sleep 0.1
  done; return 1
}
# peer_stop PIDFILE: SIGTERM, SIGKILL after 5 s.
peer_stop() {
  local pid i; pid=$(cat "$1" 2>/dev/null) || return 0
  kill -TERM "$pid" 2>/dev/null || return 0
  for ((i = 0; i < 100; i++)); do peer_alive "$pid" || break; sleep 0.05; done
  kill -KILL "$pid" 2>/dev/null || true
}
