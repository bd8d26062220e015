#!/bin/sh
# Builds the whole tree in Release (programs, tests and benchmarks, warnings
# as errors) and runs each benchmark program once at its smoke size
# (KESTO_BENCH_SMOKE=1: every step of its harness, seconds long), so a broken
# harness shows here and never in a figure. Nothing else of the tree runs:
# the tests run in the sanitizer builds.
# The programs run side by side, KESTO_SMOKE_JOBS at a time (default: half
# of KESTO_JOBS, so the peers they start and the threads they pin get cores),
# the longest of the last run first. They bind port 0 or work in network
# namespaces of their own, so they meet nowhere. One line per program; the
# output of each is <build>/bench/<program>.smoke.log, shown in full when it
# failed.
set -eu
cd "$(dirname "$0")/.."
[ "${KESTO_DEPS_INSTALLED:-0}" = 1 ] || sh scripts/install-deps.sh
export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$PWD}"
export KESTO_JOBS="${KESTO_JOBS:-$(nproc)}"
. scripts/build-steps.sh
# Built with the test keys: a folder of its own, never the run command's.
BUILD=${KESTO_RELEASE_BUILD_DIR:-build/release-bench}

# Wall and CPU time of each half, as the test command gives for its stages.
cpu_file=$(mktemp)
list=$(mktemp)
trap 'rm -f "$cpu_file" "$list"' EXIT

start=$(date +%s)
cpu_now
start_cpu=$cpu
configure_and_build "$BUILD" -DCMAKE_BUILD_TYPE=Release -DKESTO_BENCH=ON
cpu_now
echo "  Release tree built in $(( $(date +%s) - start )) s ($(( cpu - start_cpu )) CPU-s)"

export KESTO_BENCH_SMOKE=1
export KESTO_SMOKE_TIMEOUT="${KESTO_SMOKE_TIMEOUT:-300}"
jobs=${KESTO_SMOKE_JOBS:-$(( KESTO_JOBS / 2 ))}
[ "$jobs" -ge 1 ] || jobs=1
# Longest first by the last run's times; a program not timed yet counts as
# long, so it starts early too.
for program in "$BUILD"/bench/bench_*; do
  case "$program" in *.smoke.*) continue ;; esac
  [ -f "$program" ] && [ -x "$program" ] || continue
  seconds=$(cat "$program.smoke.seconds" 2>/dev/null || echo 1000)
  echo "$seconds $program"
done | sort -rn | cut -d' ' -f2- >"$list"
count=$(wc -l <"$list")
start=$(date +%s)
start_cpu=$cpu
xargs -P "$jobs" -n 1 sh scripts/bench-smoke-one.sh <"$list"
cpu_now
status=0
while read -r program; do
  [ -f "$program.smoke.failed" ] || continue
  status=1
  echo "---- $(basename "$program"): $(cat "$program.smoke.failed"); its output:"
  cat "$program.smoke.log"
done <"$list"
echo "  smoke run of $count programs, $jobs at a time: $(( $(date +%s) - start )) s ($(( cpu - start_cpu )) CPU-s)"
exit "$status"
