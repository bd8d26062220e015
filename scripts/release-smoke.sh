#!/bin/sh
# Builds the whole tree in Release (programs, tests and benchmarks, warnings
# as errors) and runs each benchmark program once at its smallest size, so a
# broken harness shows here and never in a figure. Nothing else of the tree
# runs: the tests run in the sanitizer builds.
set -eu
cd "$(dirname "$0")/.."
[ "${KESTO_DEPS_INSTALLED:-0}" = 1 ] || sh scripts/install-deps.sh
export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$PWD}"
export KESTO_JOBS="${KESTO_JOBS:-$(nproc)}"
. scripts/build-steps.sh
BUILD=${KESTO_RELEASE_BUILD_DIR:-build/release}
configure_and_build "$BUILD" -DCMAKE_BUILD_TYPE=Release -DKESTO_BENCH=ON
status=0
for program in "$BUILD"/bench/bench_*; do
  [ -x "$program" ] || continue
  name=$(basename "$program")
  log="$BUILD/bench/$name.smoke.log"
  # Drivers of their own take a number of runs; Google Benchmark programs
  # (they call the library's Initialize, whose flags live in the shared
  # library, not in the program) run each case for one short round.
  if grep -q benchmark10Initialize "$program"; then
    set -- --benchmark_min_time=0.001
  else
    set -- 1
  fi
  if timeout 600 "$program" "$@" >"$log" 2>&1; then
    echo "  $name: ran"
  else
    echo "  $name: FAILED (exit $?)"
    tail -n 40 "$log"
    status=1
  fi
done
exit "$status"
