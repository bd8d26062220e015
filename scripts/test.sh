#!/bin/sh
# Installs what is needed, then builds and runs every check CI runs:
#   1. a Debug build (clang) with AddressSanitizer and UndefinedBehaviorSanitizer, and
#      every test under it;
#   2. short libFuzzer runs over the readers of outside bytes (clang);
#   3. every suite once more under ThreadSanitizer (its own build, clang);
#   4. the whole tree in Release (g++) with the benchmarks (warnings as errors) and
#      a smoke run of each benchmark program (scripts/release-smoke.sh).
# Compiler and test output go to log files in the build folders; the terminal
# gets one line per test program and the failures in full. Every stage runs
# even when an earlier one failed, so one run shows everything that is wrong.
set -eu
cd "$(dirname "$0")/.."
sh scripts/install-deps.sh
export KESTO_DEPS_INSTALLED=1
# Cache hits across checkouts in other folders (ccache is installed above).
export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$PWD}"
# Debug builds otherwise hash the working folder, so another checkout of the
# same sources would miss every cached object.
export CCACHE_NOHASHDIR="${CCACHE_NOHASHDIR:-1}"
# Four trees share the cache: the default 5 GB would evict one for another.
export CCACHE_MAXSIZE="${CCACHE_MAXSIZE:-30G}"
export KESTO_JOBS="${KESTO_JOBS:-$(nproc)}"
. scripts/build-steps.sh

failed=""
start=$(date +%s)

# cpu_now (build-steps.sh) writes its figure through this file.
cpu_file=$(mktemp)
trap 'rm -f "$cpu_file"' EXIT

stage() {
  name=$1
  shift
  stage_start=$(date +%s)
  cpu_now
  stage_cpu=$cpu
  if "$@"; then
    verdict="passed in"
  else
    verdict="FAILED after"
    failed="$failed $name"
  fi
  cpu_now
  echo "   $name: $verdict $(( $(date +%s) - stage_start )) s ($(( cpu - stage_cpu )) CPU-s)"
}

asan_stage() {
  BUILD=${KESTO_TEST_BUILD_DIR:-build/asan}
  # shellcheck disable=SC2086
  configure_and_build "$BUILD" $KESTO_CLANG -DCMAKE_BUILD_TYPE=Debug -DKESTO_SANITIZE=ON || return 1
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=0:$KESTO_SYMBOLIZER \
    UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1:$KESTO_SYMBOLIZER \
    run_tests "$BUILD" "AddressSanitizer + UndefinedBehaviorSanitizer"
}

stage "asan-ubsan" asan_stage
stage "fuzz" sh scripts/fuzz-smoke.sh
stage "tsan" sh scripts/tsan.sh
stage "release" sh scripts/release-smoke.sh

cpu_now
echo "== all stages: $(( $(date +%s) - start )) s, $cpu CPU-s on $KESTO_JOBS jobs"
if [ -n "$failed" ]; then
  echo "FAILED:$failed"
  exit 1
fi
