#!/bin/sh
# The agent process at rest beside two idle reference collectors, in one run:
# Debian's Zabbix proxy (SQLite) and collectd, each with a private
# configuration on loopback. For each: resident memory (the sum of the
# proportional set sizes of its processes, so forked workers that share pages
# are not counted twice; the plain RSS sum too) and the CPU time it used over
# the measuring window. Also the agent's time from its start to its first
# connection to the test cloud.
#
# Usage: bench/service/footprint.sh [build dir, default build/bench] [seconds, default 60]
# Needs KestoService and cloudsim built in that dir:
#   cmake --build build/bench --target KestoService cloudsim
# Also prints where the agent's memory goes (smaps_breakdown.py) and how
# often each of its threads was scheduled over the window (an idle thread
# that wakes often shows there before it shows as CPU).
set -eu
BUILD=${1:-build/bench}
WINDOW=${2:-60}
HERE=$(cd "$(dirname "$0")" && pwd)
ROOT=$(cd "$HERE/../.." && pwd)
"$HERE/setup.sh" >/dev/null
WORK=$(mktemp -d /tmp/kesto-footprint-XXXXXX)
PIDS=
cleanup() {
    for pid in $PIDS; do kill -TERM "$pid" 2>/dev/null || true; done
    for pid in $PIDS; do wait "$pid" 2>/dev/null || true; done
    rm -rf "$WORK"
}
trap cleanup EXIT INT TERM

# A loopback port free a moment ago; Zabbix takes only 1024 to 32767.
free_port() {
    python3 -c 'import random, socket
while True:
    port = random.randint(20000, 32767)
    s = socket.socket()
    try:
        s.bind(("127.0.0.1", port))
    except OSError:
        continue
    print(port)
    break'
}

# The process and all its descendants.
tree() {
    echo "$1"
    for child in $(cat /proc/"$1"/task/*/children 2>/dev/null); do tree "$child"; done
}
# kB summed over a process tree: a field of /proc/<pid>/<file> (smaps_rollup
# Pss: the proportional resident size; status VmRSS: the plain one).
mem_kb() {
    total=0
    for pid in $(tree "$1"); do
        kb=$(awk -v field="$3:" '$1 == field {print $2}' /proc/"$pid"/"$2" 2>/dev/null || echo 0)
        total=$((total + ${kb:-0}))
    done
    echo "$total"
}
# Clock ticks of CPU (user + system) used by a process tree so far.
cpu_ticks() {
    total=0
    for pid in $(tree "$1"); do
        t=$(awk '{print $14 + $15}' /proc/"$pid"/stat 2>/dev/null || echo 0)
        total=$((total + ${t:-0}))
    done
    echo "$total"
}

# The agent against the test cloud, as the run command starts it.
mkdir -p "$WORK/agent"
# The agent opens its cloud link a random 1 to 5 s after it starts
# (min-backoff-skew, max-backoff-skew) so that a fleet restarted at once does
# not reach the cloud at once. FOOTPRINT_SKEW_MS=<ms> sets both bounds in the
# run's extra.conf, to measure the rest of the way to association.
if [ -n "${FOOTPRINT_SKEW_MS:-}" ]; then
    mkdir -p "$WORK/agent/log"
    chmod 755 "$WORK/agent/log"
    printf 'min-backoff-skew = %s\nmax-backoff-skew = %s\n' "$FOOTPRINT_SKEW_MS" "$FOOTPRINT_SKEW_MS" > "$WORK/agent/log/extra.conf"
    chmod 644 "$WORK/agent/log/extra.conf"
fi
# The test cloud is built beside the tests, or under bench/ without them.
CLOUDSIM="$BUILD/tests/cloudsim/cloudsim"
[ -x "$CLOUDSIM" ] || CLOUDSIM="$BUILD/bench/cloudsim/cloudsim"
KESTO_RUN_HOME="$WORK/agent" sh "$ROOT/scripts/run-with-test-cloud.sh" \
    "$BUILD/src/KestoService" "$CLOUDSIM" > "$WORK/agent.out" 2>&1 &
SCRIPT_PID=$!
PIDS="$SCRIPT_PID"
# From the agent process's start (the kernel's record of it, in clock ticks
# since boot) to its root actor's start and to its association with the test
# cloud (the gate's negotiation complete); both ends on the boot clock, to
# the clock tick (10 ms).
until [ -s "$WORK/agent/run/KestoAgent.pid" ]; do sleep 0.005; done
AGENT_PID=$(head -n 1 "$WORK/agent/run/KestoAgent.pid")
HZ=$(getconf CLK_TCK)
START_TICKS=$(awk '{sub(/.*\) /, ""); print $20}' /proc/"$AGENT_PID"/stat)
since_start() {  # seconds from the agent's start to now
    awk -v start="$START_TICKS" -v hz="$HZ" '{printf "%.3f", $1 - start / hz}' /proc/uptime
}
LOG="$WORK/agent/log/KestoAgent.log"
until grep -q "Agent system started" "$LOG" 2>/dev/null; do sleep 0.005; done
STARTED_S=$(since_start)
ASSOCIATED_S=
LIMIT=$(( $(date +%s) + 20 ))
while [ "$(date +%s)" -le "$LIMIT" ]; do
    if grep -q "Negotiation with the server is complete" "$LOG" 2>/dev/null; then
        ASSOCIATED_S=$(since_start)
        break
    fi
    sleep 0.005
done

# Zabbix proxy: passive, its own SQLite file, listening on a loopback port;
# its server address names a loopback port nobody serves.
ZPORT=$(free_port)
mkdir -p "$WORK/zabbix"
cat > "$WORK/zabbix/zabbix_proxy.conf" <<CONF
ProxyMode=1
Server=127.0.0.1
Hostname=kesto-bench
ListenIP=127.0.0.1
ListenPort=$ZPORT
DBName=$WORK/zabbix/proxy.db
LogFile=$WORK/zabbix/proxy.log
PidFile=$WORK/zabbix/proxy.pid
SocketDir=$WORK/zabbix
AllowRoot=1
CONF
zabbix_proxy -f -c "$WORK/zabbix/zabbix_proxy.conf" > "$WORK/zabbix/out" 2>&1 &
ZABBIX_PID=$!
PIDS="$PIDS $ZABBIX_PID"

# collectd: its network plugin listening on a loopback port, CPU and memory
# read every 10 s (its default interval), written nowhere but its own log.
CPORT=$(free_port)
mkdir -p "$WORK/collectd"
cat > "$WORK/collectd/collectd.conf" <<CONF
BaseDir "$WORK/collectd"
PIDFile "$WORK/collectd/collectd.pid"
PluginDir "/usr/lib/collectd"
TypesDB "/usr/share/collectd/types.db"
Interval 10
LoadPlugin logfile
<Plugin logfile>
  File "$WORK/collectd/collectd.log"
</Plugin>
LoadPlugin cpu
LoadPlugin memory
LoadPlugin network
<Plugin network>
  Listen "127.0.0.1" "$CPORT"
</Plugin>
CONF
collectd -f -C "$WORK/collectd/collectd.conf" > "$WORK/collectd/out" 2>&1 &
COLLECTD_PID=$!
PIDS="$PIDS $COLLECTD_PID"

sleep 10  # all three settle (the proxy forks its workers)
# Per thread of the agent: name and times scheduled so far (schedstat's
# third field).
thread_runs() {
    for task in /proc/"$1"/task/*; do
        printf '%s %s %s\n' "${task##*/}" "$(awk '{print $3}' "$task/schedstat" 2>/dev/null)" "$(cat "$task/comm" 2>/dev/null)"
    done
}
thread_runs "$AGENT_PID" > "$WORK/runs0"
A0=$(cpu_ticks "$AGENT_PID"); Z0=$(cpu_ticks "$ZABBIX_PID"); C0=$(cpu_ticks "$COLLECTD_PID")
# The clock ticks above count 10 ms each, so 0.1 % of a core over 60 s is six
# of them; where perf can watch the agent, its task clock (to the
# microsecond, threads that retire within the window included) and its
# context switches over the same window say more.
if command -v perf >/dev/null 2>&1 &&
    perf stat -x, -e task-clock,context-switches -o "$WORK/perfstat" -p "$AGENT_PID" -- sleep "$WINDOW" 2>/dev/null; then
    :
else
    rm -f "$WORK/perfstat"
    sleep "$WINDOW"
fi
A1=$(cpu_ticks "$AGENT_PID"); Z1=$(cpu_ticks "$ZABBIX_PID"); C1=$(cpu_ticks "$COLLECTD_PID")
thread_runs "$AGENT_PID" > "$WORK/runs1"

report() {
    # name, pid, ticks used
    awk -v name="$1" -v pss="$(mem_kb "$2" smaps_rollup Pss)" -v rss="$(mem_kb "$2" status VmRSS)" -v n="$(tree "$2" | wc -l)" \
        -v ticks="$3" -v hz="$HZ" -v window="$WINDOW" \
        'BEGIN { printf "%-22s processes %3d  PSS %8.1f MiB  RSS %8.1f MiB  CPU %6.3f%% of a core\n",
                 name, n, pss / 1024, rss / 1024, 100 * ticks / hz / window }'
}
echo "cores: $(nproc)  load average: $(cut -d' ' -f1-3 /proc/loadavg)  window: ${WINDOW} s"
report "kesto agent" "$AGENT_PID" $((A1 - A0))
report "zabbix_proxy (sqlite)" "$ZABBIX_PID" $((Z1 - Z0))
report "collectd" "$COLLECTD_PID" $((C1 - C0))
if [ -s "$WORK/perfstat" ]; then
    awk -F, -v window="$WINDOW" '$3 == "task-clock" { ms = $1 } $3 == "context-switches" { cs = $1 }
        END { printf "kesto agent (perf)     task clock %.1f ms (%.3f%% of a core)  context switches %d (%.1f/s)\n",
              ms, ms / 10 / window, cs, cs / window }' "$WORK/perfstat"
fi
echo "agent start to its root actor started: ${STARTED_S} s"
if [ -n "$ASSOCIATED_S" ]; then
    echo "agent start to associated: ${ASSOCIATED_S} s"
else
    echo "agent start to associated: not reached in 20 s"
fi
echo "agent threads, times scheduled over the window (wake-ups per second):"
awk -v window="$WINDOW" 'NR == FNR { before[$1] = $2; next }
    { runs = $2 - ($1 in before ? before[$1] : 0); name = $3; for (i = 4; i <= NF; ++i) name = name " " $i
      printf "  %-8s %-16s %7d  (%.1f/s)\n", $1, name, runs, runs / window }' "$WORK/runs0" "$WORK/runs1"
echo "where the agent's memory goes:"
python3 "$HERE/smaps_breakdown.py" "$AGENT_PID" | sed 's/^/  /'
