#!/bin/sh
# The shell's snmpwalk of a whole snmpd tree, process start included,
# side by side with net-snmp's own snmpwalk of the same tree: one private
# snmpd on loopback (its own configuration and state), the two walks
# alternating for ROUNDS rounds (default 7), then the medians and their
# ratio. Also times `-cmd help` from start to exit.
# Usage: [ROUNDS=n] bench/shell/snmpwalk.sh [build/release/src/KestoService]
set -e
PROGRAM=$(realpath "${1:-build/release/src/KestoService}")
ROUNDS=${ROUNDS:-7}
WORK=$(mktemp -d)
SNMPD_PID=
trap 'if [ -n "$SNMPD_PID" ]; then kill "$SNMPD_PID" 2>/dev/null || true; wait "$SNMPD_PID" 2>/dev/null || true; fi; rm -rf "$WORK"' EXIT
mkdir -p "$WORK/install" "$WORK/log" "$WORK/persist"
export KESTO_REGISTRY_ROOT="$WORK/registry"
"$PROGRAM" -dir "$WORK/install" -logdir "$WORK/log" >/dev/null
# An ephemeral port the kernel handed out a moment ago.
PORT=$(python3 -c 'import socket; s=socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
cat > "$WORK/snmpd.conf" <<CONF
agentaddress udp:127.0.0.1:$PORT
rocommunity public 127.0.0.1
dontLogTCPWrappersConnects yes
CONF
SNMP_PERSISTENT_DIR="$WORK/persist" snmpd -f -Lo -C -c "$WORK/snmpd.conf" > "$WORK/snmpd.out" 2>&1 &
SNMPD_PID=$!
# Until snmpd answers.
i=0
until snmpget -v2c -c public -t 1 -r 0 "127.0.0.1:$PORT" 1.3.6.1.2.1.1.1.0 >/dev/null 2>&1; do
  i=$((i + 1)); [ $i -lt 30 ] || { cat "$WORK/snmpd.out"; exit 1; }
done
ms() { python3 -c 'import time; print(int(time.monotonic()*1000))'; }
: > "$WORK/ours"; : > "$WORK/peer"; : > "$WORK/help"
r=0
while [ $r -lt "$ROUNDS" ]; do
  t0=$(ms); "$PROGRAM" -cmd "snmpwalk -ascii 127.0.0.1:$PORT 1.3.6.1" 2> "$WORK/ours.out" >/dev/null; t1=$(ms)
  echo $((t1 - t0)) >> "$WORK/ours"
  t0=$(ms); snmpwalk -v2c -c public -On "127.0.0.1:$PORT" .1.3.6.1 > "$WORK/peer.out"; t1=$(ms)
  echo $((t1 - t0)) >> "$WORK/peer"
  t0=$(ms); "$PROGRAM" -cmd help > /dev/null 2>&1; t1=$(ms)
  echo $((t1 - t0)) >> "$WORK/help"
  r=$((r + 1))
done
python3 - "$WORK" <<'PY'
import statistics, sys
work = sys.argv[1]
def median(name):
    return statistics.median(int(x) for x in open(f"{work}/{name}"))
ours, peer, helpms = median("ours"), median("peer"), median("help")
rows_ours = sum(1 for line in open(f"{work}/ours.out", errors="replace") if line.startswith("[1."))
rows_peer = sum(1 for line in open(f"{work}/peer.out", errors="replace") if line.startswith(".1."))
print(f"shell snmpwalk: {ours:.0f} ms ({rows_ours} rows); net-snmp snmpwalk: {peer:.0f} ms ({rows_peer} rows); "
      f"ratio {ours / peer:.2f}; -cmd help: {helpms:.0f} ms")
PY
