#!/usr/bin/env bash
# Starts and stops Debian's smbd on loopback for the SMB tests.
#
#   smbd.sh start DIR   two smbd instances on free ports of 127.0.0.1, files
#                       under DIR/smbd; prints KEY=VALUE lines on stdout
#   smbd.sh stop DIR    stops them and removes the test user
#
# A Unix user made now (no home, no shell; removed by stop) with a password
# made now, one share "share" per instance, writable by that user only, no
# guest access. The second instance requires signing. The third maps a
# wrong password to the guest account and serves "guest", a share open to
# guests, besides "share".
# A third instance serves DFS. Clients ask a DFS root for its referrals on
# port 445 whatever port they were told, and smbd binds only addresses of
# the host's interfaces, so it listens on 127.0.0.1:445; besides "share" it
# serves "dfs", a DFS root with the links
#   near  -> share on 127.0.0.1
#   named -> share on the host name localhost
#   away  -> share on a loopback address picked at random in 127.64.0.0/10,
#            where no smbd runs
# When port 445 is taken (another run's DFS instance), it is left out and
# its variables are not printed: the DFS tests then skip.
# Variables: WENDREL_SMBD_HOST, WENDREL_SMBD_PORT, WENDREL_SMBD_SIGNING_PORT,
# WENDREL_SMBD_GUEST_PORT,
# WENDREL_SMBD_USER, WENDREL_SMBD_PASSWORD, WENDREL_SMBD_DIR (holds
# main/share and signing/share), WENDREL_SMBD_DFS_HOST (the DFS instance's
# address; port 445), WENDREL_SMBD_DFS_AWAY (the address the "away" link names).
set -euo pipefail

. "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

# smbd_instance DIR ADDR PORT USER PASSWORD EXTRA [SHARES]: one smbd on
# ADDR:PORT serving DIR/share, and the share sections SHARES.
smbd_instance() {
  local d=$1 addr=$2 port=$3 user=$4 pass=$5 extra=$6 shares=${7:-} s
  mkdir -p "$d" && chmod 755 "$d"   # smbd works as USER: it must reach DIR/share
  for s in private lock state cache pid ncalrpc bind-dns share; do mkdir -p "$d/$s"; done
  chmod 700 "$d/private"
  chown "$user" "$d/share"
  cat >"$d/smb.conf" <<CONF
[global]
  server role = standalone server
  smb ports = $port
  interfaces = $addr
  bind interfaces only = yes
  disable netbios = yes
  private dir = $d/private
  lock directory = $d/lock
  state directory = $d/state
  cache directory = $d/cache
  pid directory = $d/pid
  ncalrpc dir = $d/ncalrpc
  binddns dir = $d/bind-dns
  passdb backend = tdbsam:$d/private/passdb.tdb
  map to guest = never
  ntlm auth = ntlmv2-only
  server min protocol = SMB2_10
  load printers = no
  printing = bsd
  printcap name = /dev/null
  disable spoolss = yes
$extra
[share]
  path = $d/share
  read only = no
  guest ok = no
  valid users = $user
$shares
CONF
  testparm -s "$d/smb.conf" >"$d/testparm.out" 2>&1 || { cat "$d/testparm.out" >&2; return 1; }
  printf '%s\n%s\n' "$pass" "$pass" | smbpasswd -c "$d/smb.conf" -s -a "$user" >"$d/smbpasswd.out" 2>&1 ||
    { cat "$d/smbpasswd.out" >&2; return 1; }
  # smbd calls setsid() and on exit signals its own process group only.
  /usr/sbin/smbd --foreground --debug-stdout -s "$d/smb.conf" </dev/null >"$d/smbd.out" 2>&1 &
  echo $! >"$d/run.pid"
  peer_wait_port "$port" $! 20 || { cat "$d/smbd.out" >&2; return 1; }
}

# smbd_dfs DIR USER PASSWORD: the DFS instance; prints its two variables.
smbd_dfs() {
  local d=$1 user=$2 pass=$3 addr=127.0.0.1 away
  away=127.$((64 + RANDOM % 64)).$((RANDOM % 256)).$((1 + RANDOM % 254))
  if [ -n "$(ss -Htln "sport = :445")" ]; then
    echo "smbd.sh: port 445 is taken; the DFS tests will skip" >&2
    return 0
  fi
  mkdir -p "$d/dfs"
  ln -sfn "msdfs:$addr\\share" "$d/dfs/near"
  ln -sfn "msdfs:$away\\share" "$d/dfs/away"
  ln -sfn 'msdfs:localhost\share' "$d/dfs/named"
  smbd_instance "$d" "$addr" 445 "$user" "$pass" "  host msdfs = yes" "[dfs]
  path = $d/dfs
  msdfs root = yes
  read only = no
  guest ok = no
  valid users = $user" || { echo "smbd.sh: the DFS instance did not start; the DFS tests will skip" >&2; return 0; }
  echo "WENDREL_SMBD_DFS_HOST=$addr"
  echo "WENDREL_SMBD_DFS_AWAY=$away"
}

smbd_start() {
  local d=$1/smbd user pass port sport
  if [ ! -x /usr/sbin/smbd ]; then
    echo "smbd.sh: smbd is not installed" >&2
    return 1
  fi
  mkdir -p "$d" && chmod 755 "$1" "$d"
  user=wsm$(openssl rand -hex 4)
  useradd -M -s /usr/sbin/nologin "$user"
  echo "$user" >"$d/user"
  pass="Pw-$(openssl rand -hex 12)"
  read -r port sport gport < <(peer_free_ports 3)
  smbd_instance "$d/main" 127.0.0.1 "$port" "$user" "$pass" ""
  smbd_instance "$d/signing" 127.0.0.1 "$sport" "$user" "$pass" "  server signing = mandatory"
  smbd_instance "$d/guest" 127.0.0.1 "$gport" "$user" "$pass" "  map to guest = bad password" "[guest]
  path = $d/guest/share
  read only = no
  guest ok = yes"
  smbd_dfs "$d/dfs" "$user" "$pass"
  echo "WENDREL_SMBD_HOST=127.0.0.1"
  echo "WENDREL_SMBD_PORT=$port"
  echo "WENDREL_SMBD_SIGNING_PORT=$sport"
  echo "WENDREL_SMBD_GUEST_PORT=$gport"
  echo "WENDREL_SMBD_USER=$user"
  echo "WENDREL_SMBD_PASSWORD=$pass"
  echo "WENDREL_SMBD_DIR=$d"
}

smbd_stop() {
  local d=$1/smbd f user
  for f in "$d"/*/run.pid; do [ -e "$f" ] && peer_stop "$f"; done
  if user=$(cat "$d/user" 2>/dev/null) && [ -n "$user" ]; then
    userdel -f "$user" >/dev/null 2>&1 || true
    rm -f "$d/user"
  fi
  return 0
}

[ $# -eq 2 ] || { echo "usage: $0 start|stop DIR" >&2; exit 2; }
case $1 in
  start) smbd_start "$2" ;;
  stop) smbd_stop "$2" ;;
  *) echo "usage: $0 start|stop DIR" >&2; exit 2 ;;
esac
