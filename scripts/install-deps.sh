#!/bin/sh
# Installs every Debian 12 package the build, the tests and the test peers need.
# Safe to run again: apt-get skips what is already there.
set -eu

PACKAGES="
  build-essential cmake ninja-build ccache pkg-config git
  libpoco-dev libprotobuf-dev protobuf-compiler zlib1g-dev
  libssl-dev libssh2-1-dev libsnmp-dev
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  clang-14 libclang-rt-14-dev
  ca-certificates openssl
  snmpd snmp openssh-server openssh-client curl lftp procps iproute2
"

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

missing=""
for p in $PACKAGES; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing="$missing $p"
  fi
done

if [ -n "$missing" ]; then
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -q
  # shellcheck disable=SC2086
  $SUDO apt-get install -y -q --no-install-recommends $missing
fi
