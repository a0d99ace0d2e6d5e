#!/usr/bin/env bash
# Azurite (Azure Blob Storage stand-in, npm) on loopback for tests.
#
#   azurite.sh install                  install Azurite under $AZURITE_PREFIX once
#   azurite.sh start DIR ACCOUNT KEY    start the blob service on a free port of
#                                       127.0.0.1 with one account (KEY: base64),
#                                       data in memory; prints the port. Never
#                                       installs: fails at once when Azurite is
#                                       not installed (tests/peers/peers.sh
#                                       installs it before the tests run)
#   azurite.sh stop DIR                 stop the Azurite started under DIR
#
# With AZURITE_TLS_CERT and AZURITE_TLS_KEY (PEM files) set, the service
# speaks HTTPS with that certificate.
#
# Path-style URLs: http://127.0.0.1:PORT/ACCOUNT/container/blob. Telemetry is
# always off (Azurite otherwise reports usage to an outside endpoint).
#
# azurite/package-lock.json pins Azurite 3.35.0 and its whole dependency
# tree, installed with `npm ci`: a new release of a dependency cannot change
# what runs. The tree runs on Debian 12's Node 18 (and on newer Node): some
# Azure SDK packages in it declare node >= 20, which npm only warns about; the
# blob service does not reach their newer APIs.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
AZURITE_PREFIX=${AZURITE_PREFIX:-/tmp/wendrel-azurite-$(sha256sum "$here/azurite/package-lock.json" | cut -c1-12)}

. "$here/lib.sh"

# azurite_install: `npm ci` into a fresh directory, then moved into place (a
# concurrent or cut install never leaves half a tree). Three attempts, each
# bounded in time, a few seconds apart: a registry hiccup on a fresh machine
# does not lose the Azure tests.
azurite_install() {
  [ -x "$AZURITE_PREFIX/node_modules/.bin/azurite-blob" ] && return 0
  command -v npm >/dev/null || { echo "npm is not installed: Azurite cannot be installed" >&2; return 1; }
  local tmp i
  for i in 1 2 3; do
    tmp=$(mktemp -d "$AZURITE_PREFIX.XXXXXX")
    cp "$here/azurite/package.json" "$here/azurite/package-lock.json" "$tmp/"
    if (cd "$tmp" && timeout 240 npm ci --no-audit --no-fund --loglevel=error --fetch-timeout=30000 \
          --fetch-retries=1 >"$tmp.log" 2>&1); then
      rm -f "$tmp.log"
      mv -T "$tmp" "$AZURITE_PREFIX" 2>/dev/null || rm -rf "$tmp"
      [ -x "$AZURITE_PREFIX/node_modules/.bin/azurite-blob" ] && return 0
    else
      echo "npm could not install Azurite (attempt $i of 3):" >&2
      tail -5 "$tmp.log" >&2
      rm -rf "$tmp" "$tmp.log"
    fi
    [ "$i" = 3 ] || sleep $((5 * i))
  done
  return 1
}

azurite_start() {
  local d=$1 port i scheme=http tls=()
  mkdir -p "$d"
  [ -x "$AZURITE_PREFIX/node_modules/.bin/azurite-blob" ] ||
    { echo "Azurite is not installed (tests/peers/peers.sh or tests/peers/azurite.sh install installs it)" >&2; return 1; }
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
