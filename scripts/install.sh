#!/usr/bin/env bash
# Installs every Debian package that wendrel needs to build, test and run its
# peers. Idempotent: packages already present are left as they are.
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build pkg-config clang libclang-rt-14-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  libcurl4-openssl-dev libboost1.81-dev libsodium-dev libssl-dev
  nlohmann-json3-dev libssh-dev librdkafka-dev libsmbclient-dev libre2-dev
  libpugixml-dev zlib1g-dev libutf8proc-dev libfmt-dev libcpp-httplib-dev
  openssh-server openssh-client sshpass openssl curl ca-certificates procps iproute2 python3
  samba smbclient
  # independent reference libraries that test fixtures check our cloud protocols with
  python3-botocore python3-google-auth python3-azure-storage python3-msal python3-cryptography
  # syslog collector with its OpenSSL TLS driver, a loopback peer of the syslog sink
  rsyslog rsyslog-openssl
)
# Node for Azurite, the Azure Blob stand-in that tests/peers/azurite.sh installs
# with npm; a machine whose Node already brings its own npm keeps it (Debian's
# npm package conflicts with such a Node).
command -v npm >/dev/null 2>&1 || PACKAGES+=(nodejs npm)

missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  SUDO=""; [[ $(id -u) -ne 0 ]] && SUDO="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -q
  $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
