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
  softflowd nfdump python3-scapy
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

# samba is a test peer (the SMB probe's tests start their own smbd in their own
# namespace). Its package would start and enable the machine's smbd/nmbd: a
# policy-rc.d that refuses every start is put in place for the install, only
# when the machine has none of its own, and removed afterwards.
if ! dpkg-query -W -f='${Status}' samba 2>/dev/null | grep -q "install ok installed"; then
  export DEBIAN_FRONTEND=noninteractive
  policy=/usr/sbin/policy-rc.d
  own_policy=""
  if [ ! -e "$policy" ]; then
    own_policy=yes
    printf '#!/bin/sh\nexit 101\n' | $SUDO tee "$policy" >/dev/null
    $SUDO chmod 755 "$policy"
  fi
  status=0
  $SUDO apt-get update -q && $SUDO apt-get install -y -q --no-install-recommends samba || status=$?
  if [ -n "$own_policy" ]; then $SUDO rm -f "$policy"; fi
  # The machine-wide daemons stay off at boot too (where systemd runs).
  if [ -d /run/systemd/system ]; then $SUDO systemctl disable --now smbd nmbd samba-ad-dc 2>/dev/null || true; fi
  [ "$status" -eq 0 ]
fi
