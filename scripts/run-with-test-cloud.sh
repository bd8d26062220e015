#!/bin/sh
# Runs the collector's two services against the test cloud on loopback, as
# an installed collector runs them, without building anything: the agent in
# the foreground and its watchdog beside it, each watching the other through
# the service records an installer would have written:
#
#   sh scripts/run-with-test-cloud.sh <KestoService program> <cloudsim program>
#
# The test cloud serves TLS with a throwaway CA that only this run trusts
# (SSL_CERT_FILE); its tenant secret is made up for the run. Everything the
# collector keeps (registry, log, run and state files) goes to a fresh folder
# under $TMPDIR (/tmp), printed at the start and removed at the end; a folder
# named by $KESTO_RUN_HOME is used and kept instead. The run keeps a 1 MiB
# disk reserve for upgrades, not an installed collector's 100 MiB. The
# machine's /var/lib/kesto and /run/kesto are not touched. The test cloud's lines and
# the agent's log appear on the terminal (the watchdog's log is in the run's
# log folder): the watchdog's recovery-script fetch (the test cloud publishes
# none) and its machine-diagnostics upload show as the test cloud's lines.
# Ctrl-C (or SIGTERM) stops the watchdog first, so it does not start the
# agent again, then the agent cleanly, then any service process the two
# started for each other during the run (its pid is printed), then the test
# cloud.
#
# Where snmpd is installed, a private one answers on 127.0.0.1 (a free
# unprivileged port, its own configuration and state under the run's folder,
# community "public"), and the test cloud asks the collector for a walk of its
# system group once the collector is in service, then prints the rows.
# KESTO_RUN_SNMPD=0 leaves it out. It is stopped by its pid with the rest.
set -eu
if [ "$#" -ne 2 ]; then
  echo "Usage: sh scripts/run-with-test-cloud.sh <KestoService program> <cloudsim program>" >&2
  echo "Runs the collector in the foreground against the test cloud on loopback (see the top of this script);" >&2
  echo "sh scripts/run.sh builds both programs and runs this." >&2
  exit 2
fi
SERVICE=$(realpath "$1")
CLOUDSIM=$(realpath "$2")
KEEP_HOME=${KESTO_RUN_HOME:+1}
HOME_DIR=${KESTO_RUN_HOME:-$(mktemp -d "${TMPDIR:-/tmp}/kesto-run-XXXXXX")}
mkdir -p "$HOME_DIR/install" "$HOME_DIR/log" "$HOME_DIR/run" "$HOME_DIR/state"
chmod 755 "$HOME_DIR/install" "$HOME_DIR/log" "$HOME_DIR/run"
# The installed name decides the role.
ln -sf "$SERVICE" "$HOME_DIR/install/KestoAgentService"
ln -sf "$SERVICE" "$HOME_DIR/install/KestoWatchdogService"
# The two service records, as the installer writes them for the process
# service manager (a private state folder never uses systemd's).
mkdir -p "$HOME_DIR/state/services"
write_record() {
  printf 'BinaryPath=%s\nDisplayName=%s\nDescription=%s\nStartType=2\n' "$HOME_DIR/install/$2" "$3" "$4" \
    > "$HOME_DIR/state/services/$1.service"
}
write_record KestoAgent KestoAgentService "Kesto Agent" "Connects your network to the Kesto Cloud"
write_record KestoWatchdog KestoWatchdogService "Kesto Watchdog" "Ensures that the Kesto Agent service is always running"

CLOUD_PID=
TAIL_PID=
AGENT_PID=
WATCHDOG_PID=
SNMPD_PID=
# The pid of the process that holds a service's name in the run folder (its
# pid file, locked for the process's life), when that process is the
# collector; nothing otherwise.
service_holder() {
  pidfile="$HOME_DIR/run/$1.pid"
  [ -f "$pidfile" ] || return 0
  flock -n "$pidfile" true 2>/dev/null && return 0
  pid=$(cat "$pidfile" 2>/dev/null || true)
  case "$pid" in '' | *[!0-9]*) return 0 ;; esac
  exe=$(readlink "/proc/$pid/exe" 2>/dev/null || true)
  # A program rebuilt while it runs shows as deleted; it is still ours.
  [ "${exe% (deleted)}" = "$SERVICE" ] && echo "$pid"
  return 0
}
# Whether a process still runs (a zombie has ended: it only waits for its
# parent, which may not be this script).
process_runs() {
  state=$(sed -n 's/.*) \(.\).*/\1/p' "/proc/$1/stat" 2>/dev/null || true)
  [ -n "$state" ] && [ "$state" != Z ] && [ "$state" != X ]
}
# Each service starts the other again when it finds it stopped, so the
# process holding a name may be one this script never started: one the agent
# started after the watchdog had died, or one a service started while the
# other was being stopped. Whatever holds either name is stopped too, until
# neither name is held. A service waits for a start it began to be claimed
# before it ends, so a process started that late holds its name by the next
# pass.
stop_services() {
  for _ in 1 2 3 4 5 6 7 8 9 10; do
    pids=
    for name in KestoWatchdog KestoAgent; do
      pid=$(service_holder "$name")
      [ -n "$pid" ] || continue
      echo "run: stopping $name (pid $pid), started by its sibling"
      pids="$pids $pid"
    done
    [ -n "$pids" ] || return 0
    for pid in $pids; do kill -TERM "$pid" 2>/dev/null || true; done
    for pid in $pids; do
      tries=0
      while process_runs "$pid" && [ "$tries" -lt 100 ]; do
        tries=$((tries + 1))
        sleep 0.1
      done
      if process_runs "$pid"; then
        echo "run: pid $pid did not stop within 10 s of SIGTERM; killed" >&2
        kill -KILL "$pid" 2>/dev/null || true
      fi
    done
  done
}
stop_all() {
  trap - EXIT INT TERM
  # Without their records neither service starts the other again (it finds
  # its sibling not installed), so the stop below cannot be chased by a
  # restart; each run writes them anew.
  rm -f "$HOME_DIR/state/services/KestoAgent.service" "$HOME_DIR/state/services/KestoWatchdog.service"
  if [ -n "$WATCHDOG_PID" ]; then kill -TERM "$WATCHDOG_PID" 2>/dev/null || true; wait "$WATCHDOG_PID" 2>/dev/null || true; fi
  if [ -n "$AGENT_PID" ]; then kill -TERM "$AGENT_PID" 2>/dev/null || true; wait "$AGENT_PID" 2>/dev/null || true; fi
  stop_services
  if [ -n "$CLOUD_PID" ]; then kill -TERM "$CLOUD_PID" 2>/dev/null || true; wait "$CLOUD_PID" 2>/dev/null || true; fi
  if [ -n "$SNMPD_PID" ]; then kill -TERM "$SNMPD_PID" 2>/dev/null || true; wait "$SNMPD_PID" 2>/dev/null || true; fi
  sleep 0.2
  if [ -n "$TAIL_PID" ]; then kill "$TAIL_PID" 2>/dev/null || true; wait "$TAIL_PID" 2>/dev/null || true; fi
  # A throwaway run leaves nothing behind; a named home is the user's to keep.
  if [ -z "$KEEP_HOME" ]; then
    rm -rf "$HOME_DIR"
    echo "run: removed $HOME_DIR (KESTO_RUN_HOME=<folder> keeps a run's files)"
  fi
}
trap stop_all EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# The private snmpd: a few random ports are tried; one that is taken makes
# snmpd exit at once.
SNMPD=$(command -v snmpd 2>/dev/null || { [ -x /usr/sbin/snmpd ] && echo /usr/sbin/snmpd; } || true)
WALK_ARGS=
if [ -n "$SNMPD" ] && [ "${KESTO_RUN_SNMPD:-1}" != 0 ]; then
  SNMP_DIR="$HOME_DIR/snmpd"
  mkdir -p -m 700 "$SNMP_DIR"
  for attempt in 1 2 3 4 5; do
    PORT=$(( $(od -An -N2 -tu2 /dev/urandom | tr -d ' ') % 30000 + 20000 ))
    printf 'agentaddress udp:127.0.0.1:%s\nrocommunity public 127.0.0.1\n' "$PORT" > "$SNMP_DIR/snmpd.conf"
    rm -rf "$SNMP_DIR/state" && mkdir -p "$SNMP_DIR/state"
    : > "$SNMP_DIR/snmpd.log"
    SNMP_PERSISTENT_DIR="$SNMP_DIR/state" MIBS= "$SNMPD" -f -Lf "$SNMP_DIR/snmpd.log" -C -c "$SNMP_DIR/snmpd.conf" \
      -M /nonexistent -I -smux,mteTrigger,mteTriggerConf > /dev/null 2>&1 &
    SNMPD_PID=$!
    tries=0
    while kill -0 "$SNMPD_PID" 2>/dev/null && ! grep -q 'NET-SNMP version' "$SNMP_DIR/snmpd.log" && [ "$tries" -lt 100 ]; do
      tries=$((tries + 1))
      sleep 0.1
    done
    if kill -0 "$SNMPD_PID" 2>/dev/null && grep -q 'NET-SNMP version' "$SNMP_DIR/snmpd.log"; then
      WALK_ARGS="--snmp-walk 127.0.0.1:$PORT"
      echo "snmpd (pid $SNMPD_PID) on udp 127.0.0.1:$PORT, community public; its log: $SNMP_DIR/snmpd.log"
      break
    fi
    kill -TERM "$SNMPD_PID" 2>/dev/null || true
    wait "$SNMPD_PID" 2>/dev/null || true
    SNMPD_PID=
  done
  [ -n "$WALK_ARGS" ] || echo "run: snmpd did not start (see $SNMP_DIR/snmpd.log); no SNMP walk this run" >&2
fi

SECRET=$(od -An -N16 -tx1 /dev/urandom | tr -d ' \n')
# shellcheck disable=SC2086 # WALK_ARGS is empty or two words
"$CLOUDSIM" --tls --gate --secret "$SECRET" $WALK_ARGS > "$HOME_DIR/cloud.out" 2>&1 &
CLOUD_PID=$!
tries=0
until grep -q '^CA certificate' "$HOME_DIR/cloud.out" 2>/dev/null; do
  tries=$((tries + 1))
  if [ "$tries" -gt 300 ] || ! kill -0 "$CLOUD_PID" 2>/dev/null; then
    cat "$HOME_DIR/cloud.out" >&2
    echo "run: the test cloud did not start" >&2
    exit 1
  fi
  sleep 0.1
done
URL=$(sed -n 1p "$HOME_DIR/cloud.out")
CA=$(sed -n 's/^CA certificate (valid while cloudsim runs): //p' "$HOME_DIR/cloud.out")

# The collector's registry key, as the installer would leave it: the typed
# store's file format (one "type<TAB>name<TAB>data" line per value).
KEY="$HOME_DIR/registry"
mkdir -p -m 700 "$KEY"
for part in HKEY_LOCAL_MACHINE Software Kesto Agent 1.0; do
  lower=$(printf '%s' "$part" | tr 'A-Z' 'a-z')
  KEY="$KEY/$lower"
  mkdir -p -m 700 "$KEY"
  [ -f "$KEY/.name" ] || printf '%s' "$part" > "$KEY/.name"
done
if [ ! -f "$KEY/.values" ]; then
  printf '#kesto-registry v1\nsz\tinstall-dir\t%s\nsz\tlog-dir\t%s\n' "$HOME_DIR/install" "$HOME_DIR/log" > "$KEY/.values"
fi
# The tenant of this run (replacing one from an earlier run in the same
# home). The agent-control and health channels would go to port 443 of the
# tenant's host, and the watchdog would fetch its recovery script from the
# public download site; the overrides send them to the test cloud too. The
# watchdog's machine diagnostics go every minute (the shortest interval it
# takes), so that the first upload shows within the first 36 s of a run
# rather than up to 9 minutes.
grep -v -e '^sz	tenant-url	' -e '^sz	tenant-secret	' -e '^sz	AgentControl.override-url	' \
  -e '^sz	HealthServer.override-url	' -e '^sz	WindowsService.sky-hook-prefix	' \
  -e '^dword	agent-machine-ping-interval	' "$KEY/.values" > "$KEY/.values.new" || true
printf 'sz\ttenant-url\t%s\nsz\ttenant-secret\t%s\nsz\tAgentControl.override-url\t%s\nsz\tHealthServer.override-url\t%s\n' \
  "$URL" "$SECRET" "$URL" "$URL" >> "$KEY/.values.new"
printf 'sz\tWindowsService.sky-hook-prefix\t%s\ndword\tagent-machine-ping-interval\t60000\n' \
  "$URL/recovery/KestoService-" >> "$KEY/.values.new"
# A small disk reserve, unless the home already says otherwise: a run makes
# no upgrade that needs the installed collector's 100 MiB of room.
grep -q '^dword	DiskReserve.max-bytes	' "$KEY/.values.new" ||
  printf 'dword\tDiskReserve.max-bytes\t1048576\n' >> "$KEY/.values.new"
chmod 600 "$KEY/.values.new"
mv "$KEY/.values.new" "$KEY/.values"

echo "Collector home: $HOME_DIR (registry, log, run and state files)"
echo "Test cloud: $URL"
: > "$HOME_DIR/log/KestoAgent.log"
tail -n +1 -f "$HOME_DIR/cloud.out" "$HOME_DIR/log/KestoAgent.log" &
TAIL_PID=$!

export KESTO_REGISTRY_ROOT="$HOME_DIR/registry" KESTO_RUN_DIR="$HOME_DIR/run" KESTO_STATE_DIR="$HOME_DIR/state" \
  SSL_CERT_FILE="$CA"
KESTO_SERVICE_NAME=KestoAgent "$HOME_DIR/install/KestoAgentService" &
AGENT_PID=$!
KESTO_SERVICE_NAME=KestoWatchdog "$HOME_DIR/install/KestoWatchdogService" &
WATCHDOG_PID=$!
# A signal to this script ends the wait; the EXIT trap stops the agent first.
status=0
wait "$AGENT_PID" || status=$?
AGENT_PID=
exit "$status"
