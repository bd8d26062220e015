#!/bin/sh
# Installs every Debian 12 package the build, the tests and the test peers need.
# Safe to run again: apt-get skips what is already there.
#
# Several test peers are daemons (snmpd, sshd, smbd, vsftpd, rsyslogd,
# softflowd, nfcapd). The tests start private instances of their own, with
# their own configuration, ports and PID files; the machine's services stay
# as the script found them. A package installed here would start and enable
# its machine-wide daemon, so every start is refused for the install (a
# policy-rc.d, only when the machine has none of its own, removed again on
# any exit: an interrupted install must not keep the machine's daemons from
# starting for good), and the services of the packages this run installed
# are left disabled: stopped and disabled where systemd runs the machine,
# and where it does not, their enable links (systemd's and the init
# scripts' start links) removed, so a later boot under systemd or SysV init
# does not start them either. Services that were there before are never
# touched.
#
# KESTO_DEPS_ROOT (tests only) puts the machine's folders this script changes
# under another folder.
set -eu
ROOT=${KESTO_DEPS_ROOT:-}

PACKAGES="
  build-essential cmake ninja-build ccache mold pkg-config git python3
  libpoco-dev libprotobuf-dev protobuf-compiler zlib1g-dev
  libssl-dev libssh2-1-dev libsnmp-dev
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  clang-19 libclang-rt-19-dev llvm-19
  ca-certificates openssl
  snmpd snmp openssh-server openssh-client curl lftp procps iproute2
  tcpdump net-tools telnet python3-paramiko python3-pexpect
  samba vsftpd
  rsyslog bsdutils libivykis0 libjson-c5 libnet1 libpcre3 libwrap0 libglib2.0-0
  softflowd nfdump python3-scapy
  pmacct tshark
  zip unzip
"

# package: the machine-wide services it brings.
service_units() {
  case "$1" in
    snmpd) echo snmpd ;;
    openssh-server) echo ssh ssh.socket ;;
    samba) echo smbd nmbd samba-ad-dc ;;
    vsftpd) echo vsftpd ;;
    rsyslog) echo rsyslog syslog.socket ;;
    softflowd) echo softflowd ;;
    nfdump) echo nfdump ;;
    pmacct) echo pmacctd nfacctd sfacctd uacctd pmbgpd pmbmpd pmtelemetryd ;;
  esac
}

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

# Disables a unit of a package this run installed while systemd does not run
# the machine: what `systemctl disable` and `update-rc.d disable` leave.
remove_enable_links() {
  case "$1" in
    *.*) unit=$1 ;;
    *) unit=$1.service ;;
  esac
  for link in "$ROOT"/etc/systemd/system/*.wants/"$unit"; do
    if [ -L "$link" ]; then $SUDO rm -f "$link"; fi
  done
  case "$1" in
    *.*) ;;
    *)
      for link in "$ROOT"/etc/rc[2345].d/S[0-9][0-9]"$1"; do
        if [ -L "$link" ]; then $SUDO rm -f "$link"; fi
      done
      ;;
  esac
}

missing=""
for p in $PACKAGES; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing="$missing $p"
  fi
done

if [ -n "$missing" ]; then
  export DEBIAN_FRONTEND=noninteractive
  policy=$ROOT/usr/sbin/policy-rc.d
  own_policy=""
  if [ ! -e "$policy" ]; then
    own_policy=yes
    # Taken down on every way out: the end, a failure, Ctrl-C, a lost terminal.
    trap '$SUDO rm -f "$policy"' EXIT
    trap 'exit 130' INT
    trap 'exit 143' TERM
    trap 'exit 129' HUP
    printf '#!/bin/sh\nexit 101\n' | $SUDO tee "$policy" >/dev/null
    $SUDO chmod 755 "$policy"
  fi
  status=0
  # shellcheck disable=SC2086
  { $SUDO apt-get update -q && $SUDO apt-get install -y -q --no-install-recommends $missing; } || status=$?
  if [ -n "$own_policy" ]; then
    $SUDO rm -f "$policy"
    trap - EXIT INT TERM HUP
  fi
  for p in $missing; do
    for unit in $(service_units "$p"); do
      if [ -d "$ROOT/run/systemd/system" ]; then
        $SUDO systemctl disable --now "$unit" 2>/dev/null || true
      else
        remove_enable_links "$unit"
      fi
    done
  done
  [ "$status" -eq 0 ]
fi

# syslog-ng is the syslog collector's second real sender. Its package
# conflicts with rsyslog (each is the system's log daemon), so it is only
# unpacked, with the libraries above, under /opt/kesto-peers/syslog-ng, where
# the tests look for it; nothing of it runs as a service.
peers=$ROOT/opt/kesto-peers
if [ ! -x "$peers/syslog-ng/usr/sbin/syslog-ng" ]; then
  work=$(mktemp -d)
  (cd "$work" && apt-get download -q syslog-ng-core)
  $SUDO mkdir -p "$peers/syslog-ng"
  $SUDO dpkg-deb -x "$work"/syslog-ng-core_*.deb "$peers/syslog-ng"
  rm -rf "$work"
fi
