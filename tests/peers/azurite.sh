#!/usr/bin/env bash
# Azurite (Azure Blob Storage stand-in, npm, pinned) on loopback for tests.
#
#   azurite.sh install                  install Azurite under $AZURITE_PREFIX once
#   azurite.sh start DIR ACCOUNT KEY    start the blob service on a free port of
#                                       127.0.0.1 with one account (KEY: base64),
#                                       data in memory; prints the port
#   azurite.sh stop DIR                 stop the Azurite started under DIR
#
# With AZURITE_TLS_CERT and AZURITE_TLS_KEY (PEM files) set, the service
# speaks HTTPS with that certificate.
#
# Path-style URLs: http://127.0.0.1:PORT/ACCOUNT/container/blob. Telemetry is
# always off (Azurite otherwise reports usage to an outside endpoint).
set -euo pipefail

AZURITE_VERSION=3.35.0   # the newest release that runs on Debian 12's Node 20
AZURITE_PREFIX=${AZURITE_PREFIX:-/tmp/azurite-$AZURITE_VERSION}

. "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

azurite_install() {
  [ -x "$AZURITE_PREFIX/node_modules/.bin/azurite-blob" ] && return 0
  command -v npm >/dev/null || { echo "npm is not installed: Azurite cannot be installed" >&2; return 1; }
  # Installed into a fresh directory, then moved: a concurrent or cut install never leaves half a tree in place.
  local tmp; tmp=$(mktemp -d "$AZURITE_PREFIX.XXXXXX")
  npm install --prefix "$tmp" --no-save --no-audit --no-fund --loglevel=error "azurite@$AZURITE_VERSION" >/dev/null ||
    { rm -rf "$tmp"; echo "npm could not install azurite@$AZURITE_VERSION" >&2; return 1; }
  mv -T "$tmp" "$AZURITE_PREFIX" 2>/dev/null || rm -rf "$tmp"
  [ -x "$AZURITE_PREFIX/node_modules/.bin/azurite-blob" ]
}

azurite_start() {
  local d=$1 port i scheme=http tls=()
  mkdir -p "$d"
  azurite_install
  if [ -n "${AZURITE_TLS_CERT:-}" ]; then scheme=https; tls=(--cert "$AZURITE_TLS_CERT" --key "$AZURITE_TLS_KEY"); fi
  for i in 1 2 3; do
    port=$(peer_free_ports 1)
    AZURITE_ACCOUNTS="$2:$3" setsid "$AZURITE_PREFIX/node_modules/.bin/azurite-blob" --blobHost 127.0.0.1 \
      --blobPort "$port" --inMemoryPersistence --extentMemoryLimit 256 --disableTelemetry --silent \
      "${tls[@]}" </dev/null >"$d/azurite.log" 2>&1 &
    echo $! >"$d/azurite.pid"
    if peer_wait_http "$scheme://127.0.0.1:$port/" $!; then echo "$port"; return 0; fi
    peer_stop "$d/azurite.pid"
    echo "azurite start-up attempt $i failed, see $d/azurite.log" >&2
  done
  return 1
}

case "${1:-}" in
  install) azurite_install ;;
  start) azurite_start "$2" "$3" "$4" ;;
  stop) peer_stop "$2/azurite.pid" ;;
  *) echo "usage: $0 install | start DIR ACCOUNT KEY | stop DIR" >&2; exit 2 ;;
esac
