#!/usr/bin/env bash
# Starts and stops the loopback peers that the tests talk to.
#
#   peers.sh start DIR   start every peer, keeping its files under DIR; prints
#                        KEY=VALUE lines (ports, user, key paths) on stdout for
#                        scripts/test.sh to put into the environment of ctest
#   peers.sh stop DIR    stop every peer started under DIR
#
# What it starts (as root; not root: only Azurite is installed):
#   Azurite     installed once (azurite.sh install); each Azure test program
#               starts its own instance
#   sshd        three instances, below
#   rsyslogd    a syslog-over-TLS collector, see rsyslog.sh
#   smbd        three instances (plain, signing required, DFS root), see smbd.sh
# Every variable they print is printed here too.
# In CI (CI=true) a peer that cannot be installed or started fails the start:
# the tests that need it would fail anyway, and this says why first.
#
# sshd (Debian's OpenSSH, as root): three instances on free ports of 127.0.0.1
# with host keys made now, a test user made now (removed by stop) with a
# password made now, and
# authorised client keys of ed25519, ecdsa and RSA.
#   main instance  password, keyboard-interactive (PAM) and public key;
#                  AcceptEnv LANG LC_* only; ed25519, ecdsa and RSA host keys
#   kbdint instance keyboard-interactive and public key only (no password
#                  method); accepts no environment variable at all; only the
#                  ed25519 host key
#   keyonly instance public key only; only the ed25519 host key
# Every instance serves SFTP (internal-sftp).
# Variables: WENDREL_SSHD_HOST, WENDREL_SSHD_PORT, WENDREL_SSHD_KBDINT_PORT,
# WENDREL_SSHD_KEYONLY_PORT, WENDREL_SSHD_USER, WENDREL_SSHD_PASSWORD, WENDREL_SSHD_DIR (holds
# id_{ed25519,ecdsa,rsa} and ssh_host_{ed25519,ecdsa,rsa}_key.pub).
set -euo pipefail

. "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

# sshd_instance DIR NAME PORT EXTRA: writes DIR/NAME.conf and starts sshd on it.
sshd_instance() {
  local d=$1 name=$2 port=$3 extra=$4
  cat >"$d/$name.conf" <<EOF
Port $port
ListenAddress 127.0.0.1
PidFile $d/$name.sshd.pid
LogLevel DEBUG2
UsePAM yes
PubkeyAuthentication yes
AuthorizedKeysFile $d/authorized_keys
StrictModes no
PermitRootLogin no
UseDNS no
MaxStartups 200
MaxSessions 50
Subsystem sftp internal-sftp
$extra
EOF
  /usr/sbin/sshd -t -f "$d/$name.conf" || return 1
  /usr/sbin/sshd -D -f "$d/$name.conf" -E "$d/$name.log" </dev/null >/dev/null 2>&1 &
  echo $! >"$d/$name.run.pid"
  peer_wait_port "$port" $! || { echo "sshd $name failed, see $d/$name.log" >&2; return 1; }
}

sshd_start() {
  local d=$1/sshd port kport pass user
  mkdir -p "$d" && chmod 755 "$1" "$d"   # sshd reads AuthorizedKeysFile as the user
  install -d -m 755 /run/sshd            # privilege separation directory
  # A user of its own per start (removed by stop), so that concurrent runs on
  # one machine never reset each other's password.
  user=wsh$(openssl rand -hex 4)
  useradd -m -s /bin/bash "$user"
  echo "$user" >"$d/user"
  pass="Pw-$(openssl rand -hex 12)"
  echo "$user:$pass" | chpasswd
  rm -f "$d"/ssh_host_*_key* "$d"/id_*
  ssh-keygen -q -t ed25519 -N '' -C test-host -f "$d/ssh_host_ed25519_key"
  ssh-keygen -q -t ecdsa -b 256 -N '' -C test-host -f "$d/ssh_host_ecdsa_key"
  ssh-keygen -q -t rsa -b 3072 -N '' -C test-host -f "$d/ssh_host_rsa_key"
  ssh-keygen -q -t ed25519 -N '' -C test-client -f "$d/id_ed25519"
  ssh-keygen -q -t ecdsa -b 256 -N '' -C test-client -f "$d/id_ecdsa"
  ssh-keygen -q -t rsa -b 3072 -N '' -C test-client -f "$d/id_rsa"
  cat "$d"/id_*.pub >"$d/authorized_keys" && chmod 644 "$d/authorized_keys"
  read -r port kport keyport < <(peer_free_ports 3)
  sshd_instance "$d" main "$port" "HostKey $d/ssh_host_ed25519_key
HostKey $d/ssh_host_ecdsa_key
HostKey $d/ssh_host_rsa_key
PasswordAuthentication yes
KbdInteractiveAuthentication yes
AcceptEnv LANG LC_*"
  sshd_instance "$d" kbdint "$kport" "HostKey $d/ssh_host_ed25519_key
PasswordAuthentication no
KbdInteractiveAuthentication yes"
  sshd_instance "$d" keyonly "$keyport" "HostKey $d/ssh_host_ed25519_key
PasswordAuthentication no
KbdInteractiveAuthentication no"
  echo "WENDREL_SSHD_HOST=127.0.0.1"
  echo "WENDREL_SSHD_PORT=$port"
  echo "WENDREL_SSHD_KBDINT_PORT=$kport"
  echo "WENDREL_SSHD_KEYONLY_PORT=$keyport"
  echo "WENDREL_SSHD_USER=$user"
  echo "WENDREL_SSHD_PASSWORD=$pass"
  echo "WENDREL_SSHD_DIR=$d"
}

sshd_stop() {
  local f user
  for f in "$1"/sshd/*.run.pid; do [ -e "$f" ] && peer_stop "$f"; done
  if user=$(cat "$1/sshd/user" 2>/dev/null) && [ -n "$user" ]; then
    # -f: even while a test's leftover (a sleeping background job) still runs
    userdel -f -r "$user" >/dev/null 2>&1 || true
    rm -f "$1/sshd/user"
  fi
  return 0
}

# missing WHAT: a peer could not be provided. In CI that ends the start with
# status 1; elsewhere the tests that need it skip (with this reason printed).
missing() {
  if [ "${CI:-}" = true ] || [ "${CI:-}" = 1 ]; then
    echo "peers.sh: $1 would fail (CI=true)" >&2
    exit 1
  fi
  echo "peers.sh: $1 will skip" >&2
}

usage() { echo "usage: $0 start|stop DIR" >&2; exit 2; }
[ $# -eq 2 ] || usage
case $1 in
  start)
    mkdir -p "$2"
    # Azurite is installed here, before any test runs; the Azure tests start their own instance.
    bash "$(dirname "$0")/azurite.sh" install >&2 || missing "Azurite is not installed; the Azure tests"
    if [ "$(id -u)" -ne 0 ]; then
      missing "not root; sshd, rsyslogd and smbd are not started and their tests"
      exit 0
    fi
    sshd_start "$2"
    bash "$(dirname "$0")/rsyslog.sh" start "$2/rsyslog" || missing "rsyslogd is not started; the syslog collector tests"
    bash "$(dirname "$0")/smbd.sh" start "$2" || missing "smbd is not started; the SMB tests" ;;
  stop) sshd_stop "$2"; bash "$(dirname "$0")/rsyslog.sh" stop "$2/rsyslog"; bash "$(dirname "$0")/smbd.sh" stop "$2" ;;
  *) usage ;;
esac
