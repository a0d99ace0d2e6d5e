#!/usr/bin/env bash
# Starts and stops Debian's rsyslogd as a syslog-over-TLS collector on
# loopback, with its OpenSSL stream driver and a test PKI made now.
#
#   rsyslog.sh start DIR   prints KEY=VALUE lines:
#     WENDREL_RSYSLOG_PORT       TLS port that asks for no client certificate
#     WENDREL_RSYSLOG_CERT_PORT  TLS port that requires a client certificate
#                                signed by the test CA (x509/certvalid)
#     WENDREL_RSYSLOG_DIR        DIR: pki/{ca,server,client}.{pem,key} (server:
#                                IP 127.0.0.1, localhost, syslog.test), and the
#                                messages received, messages.log (one line each:
#                                pri|timestamp|host|app|procid|msgid|sd|msg) and
#                                raw.log (as received)
#   rsyslog.sh stop DIR    stops the rsyslogd started under DIR
set -euo pipefail

. "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

# make_test_pki DIR: ca, server and client certificates (EC P-256, 2 days).
make_test_pki() {
  local d=$1 n; mkdir -p "$d"
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj "/CN=Test CA" \
    -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign \
    -keyout "$d/ca.key" -out "$d/ca.pem" 2>/dev/null || return 1
  printf 'subjectAltName=IP:127.0.0.1,DNS:localhost,DNS:syslog.test\nextendedKeyUsage=serverAuth\n' >"$d/server.ext"
  printf 'subjectAltName=DNS:client.test\nextendedKeyUsage=clientAuth\n' >"$d/client.ext"
  for n in server client; do
    openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj "/CN=$n.test" \
      -keyout "$d/$n.key" -out "$d/$n.csr" 2>/dev/null &&
    openssl x509 -req -in "$d/$n.csr" -CA "$d/ca.pem" -CAkey "$d/ca.key" -CAcreateserial -days 2 \
      -extfile "$d/$n.ext" -out "$d/$n.pem" 2>/dev/null || return 1
  done
}

rsyslog_start() {
  local d=$1 pa px p
  if [ ! -x /usr/sbin/rsyslogd ] || [ ! -e /usr/lib/x86_64-linux-gnu/rsyslog/lmnsd_ossl.so ]; then
    echo "rsyslog.sh: rsyslogd with its OpenSSL driver is not installed" >&2; return 1
  fi
  mkdir -p "$d/work"
  make_test_pki "$d/pki"
  read -r pa px < <(peer_free_ports 2)
  cat >"$d/rsyslog.conf" <<EOF
global(workDirectory="$d/work" processInternalMessages="on"
  defaultNetstreamDriver="ossl" defaultNetstreamDriverCAFile="$d/pki/ca.pem"
  defaultNetstreamDriverCertFile="$d/pki/server.pem" defaultNetstreamDriverKeyFile="$d/pki/server.key")
module(load="imtcp" streamDriver.name="ossl" streamDriver.mode="1" streamDriver.authMode="anon")
template(name="fields" type="string" string="%pri%|%timereported:::date-rfc3339%|%hostname%|%app-name%|%procid%|%msgid%|%structured-data%|%msg%\n")
template(name="raw" type="string" string="%rawmsg%\n")
ruleset(name="remote") {
  action(type="omfile" file="$d/messages.log" template="fields")
  action(type="omfile" file="$d/raw.log" template="raw")
}
input(type="imtcp" address="127.0.0.1" port="$pa" ruleset="remote")
input(type="imtcp" address="127.0.0.1" port="$px" ruleset="remote" streamDriver.authMode="x509/certvalid")
action(type="omfile" file="$d/rsyslogd.log")
EOF
  /usr/sbin/rsyslogd -N1 -f "$d/rsyslog.conf" >"$d/check.out" 2>&1 || { cat "$d/check.out" >&2; return 1; }
  setsid /usr/sbin/rsyslogd -n -f "$d/rsyslog.conf" -i "$d/rsyslogd.pid" </dev/null >"$d/rsyslogd.stderr" 2>&1 &
  echo $! >"$d/run.pid"
  for p in $pa $px; do peer_wait_port "$p" "$!" || { cat "$d/rsyslogd.stderr" >&2; return 1; }; done
  echo "WENDREL_RSYSLOG_PORT=$pa"
  echo "WENDREL_RSYSLOG_CERT_PORT=$px"
  echo "WENDREL_RSYSLOG_DIR=$d"
}

case ${1:-} in
  start) [ $# -eq 2 ] && rsyslog_start "$2" ;;
  stop) [ $# -eq 2 ] && peer_stop "$2/run.pid" ;;
  *) echo "usage: $0 start|stop DIR" >&2; exit 2 ;;
esac
