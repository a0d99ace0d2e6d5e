#!/usr/bin/env bash
# Starts and stops the cloud stand-ins that tests talk to on loopback.
#
#   cloud.sh moto-start DIR   start moto_server (AWS) on a free port of
#                             127.0.0.1 with SigV4 checks switched on; prints
#                             the port; DIR/aws.env holds the access key pair
#                             moto accepts (AWS_ACCESS_KEY_ID=...,
#                             AWS_SECRET_ACCESS_KEY=...)
#   cloud.sh moto-stop DIR    stop the moto_server started under DIR
#   cloud.sh pubsub-start DIR start the Pub/Sub emulator (REST, no auth) on a
#                             free port of 127.0.0.1; prints the port
#   cloud.sh pubsub-stop DIR  stop the emulator started under DIR
#
# moto_server and the Pub/Sub emulator come with this machine's image only:
# the start commands fail with "... is not installed" where they are
# missing, and tests skip.
set -euo pipefail

. "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

# moto accepts anything until told otherwise: an IAM user with an allow-all
# policy is made while checks are off, then /moto-api/reset-auth switches
# them on, so every later request must carry a valid SigV4 signature.
moto_try() {
  local d=$1 port
  port=$(peer_free_ports 1)
  setsid moto_server -H 127.0.0.1 -p "$port" </dev/null >"$d/moto.log" 2>&1 &
  echo $! >"$d/moto.pid"
  peer_wait_http "http://127.0.0.1:$port/moto-api/" $! || { echo "moto failed, see $d/moto.log" >&2; return 1; }
  local iam=(curl -sf --noproxy '*' --aws-sigv4 aws:amz:us-east-1:iam -u boot:boot "http://127.0.0.1:$port/"
             -d Version=2010-05-08 -d UserName=ci)
  "${iam[@]}" -d Action=CreateUser >/dev/null || return 1
  "${iam[@]}" -d Action=PutUserPolicy -d PolicyName=all --data-urlencode \
    'PolicyDocument={"Version":"2012-10-17","Statement":[{"Effect":"Allow","Action":"*","Resource":"*"}]}' >/dev/null ||
    return 1
  "${iam[@]}" -d Action=CreateAccessKey | grep -o '<\(AccessKeyId\|SecretAccessKey\)>[^<]*' |
    sed 's/<AccessKeyId>/AWS_ACCESS_KEY_ID=/; s/<SecretAccessKey>/AWS_SECRET_ACCESS_KEY=/' >"$d/aws.env" || return 1
  [ "$(wc -l <"$d/aws.env")" = 2 ] || { echo "moto made no access key" >&2; return 1; }
  curl -sf --noproxy '*' -H 'Content-Type: text/plain' --data 0 "http://127.0.0.1:$port/moto-api/reset-auth" \
    >/dev/null || return 1
  echo "$port"
}

# moto_start DIR: up to three tries, each on a fresh port (a busy machine can
# lose the port between its choice and moto's bind, or answer the set-up late).
moto_start() {
  local d=$1 i
  command -v moto_server >/dev/null || { echo "moto_server is not installed" >&2; return 1; }
  mkdir -p "$d"
  for i in 1 2 3; do
    moto_try "$d" && return 0
    peer_stop "$d/moto.pid"
    echo "moto start-up attempt $i failed" >&2
  done
  return 1
}

PUBSUB_JAR_DIR=/usr/lib/google-cloud-sdk/platform/pubsub-emulator/lib
pubsub_start() {
  local d=$1 port jar
  jar=$(ls "$PUBSUB_JAR_DIR"/cloud-pubsub-emulator-*.jar 2>/dev/null | head -1)
  [ -n "$jar" ] && command -v java >/dev/null || { echo "the Pub/Sub emulator is not installed" >&2; return 1; }
  mkdir -p "$d"
  port=$(peer_free_ports 1)
  # -Xmx: without it the emulator's heap grows to several hundred MB.
  setsid java -Xmx256m -jar "$jar" --host=127.0.0.1 --port="$port" </dev/null >"$d/pubsub.log" 2>&1 &
  echo $! >"$d/pubsub.pid"
  peer_wait_http "http://127.0.0.1:$port/" $! 60 || { echo "pubsub failed, see $d/pubsub.log" >&2; return 1; }
  echo "$port"
}

case "${1:-}" in
  moto-start) moto_start "$2" ;;
  moto-stop) peer_stop "$2/moto.pid" ;;
  pubsub-start) pubsub_start "$2" ;;
  pubsub-stop) peer_stop "$2/pubsub.pid" ;;
  *) echo "usage: $0 moto-start|moto-stop|pubsub-start|pubsub-stop DIR" >&2; exit 2 ;;
esac
