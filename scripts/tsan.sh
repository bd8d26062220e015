#!/bin/sh
# Installs what is needed, builds every test suite with ThreadSanitizer (its
# own build in build/tsan) and runs it with ctest; a race report fails its
# test. Arguments go to ctest, e.g. `--repeat until-fail:3`.
# KESTO_TSAN_SUITES names the test folders to build and run (e.g.
# "actor net"); empty or unset: all of them.
set -eu
cd "$(dirname "$0")/.."
# The test command has installed them already when it calls this.
[ "${KESTO_DEPS_INSTALLED:-0}" = 1 ] || sh scripts/install-deps.sh
export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$PWD}"
# Debug builds otherwise hash the working folder, so another checkout of the
# same sources would miss every cached object.
export CCACHE_NOHASHDIR="${CCACHE_NOHASHDIR:-1}"
export KESTO_JOBS="${KESTO_JOBS:-$(nproc)}"
. scripts/build-steps.sh
BUILD=${KESTO_TSAN_BUILD_DIR:-build/tsan}
SUITES=${KESTO_TSAN_SUITES:-}
KESTO_BUILD_TARGETS=""
if [ -n "$SUITES" ]; then
  labels=""
  for suite in $SUITES; do
    KESTO_BUILD_TARGETS="$KESTO_BUILD_TARGETS test_$suite"
    labels="$labels|$suite"
  done
  set -- -L "^(${labels#|})\$" "$@"
fi
# shellcheck disable=SC2086
configure_and_build "$BUILD" $KESTO_CLANG -DCMAKE_BUILD_TYPE=Debug -DKESTO_TSAN=ON -DKESTO_SANITIZE=OFF
# Reports go to files: the service programs some tests start have no
# terminal, and without the report only their exit status (66) would show.
case "$BUILD" in
  /*) reports="$BUILD/tsan-reports" ;;
  *) reports="$PWD/$BUILD/tsan-reports" ;;
esac
rm -rf "$reports"
mkdir -p "$reports"
status=0
# Death tests fork a process that inherits the sanitizer's threads, which
# ThreadSanitizer does not support; the ordinary runs cover them.
TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 $KESTO_SYMBOLIZER log_path=$reports/report suppressions=$PWD/scripts/tsan-suppressions.txt ${TSAN_OPTIONS:-}" \
  run_tests "$BUILD" "ThreadSanitizer" -E 'DeathTest' "$@" || status=$?
# A crash (some tests crash a child on purpose) is its test's own verdict;
# a warning (race, leaked thread, lock order, …) fails the stage, also when
# the program that had it was not the one ctest ran.
for report in "$reports"/report.*; do
  grep -q "WARNING: ThreadSanitizer" "$report" 2>/dev/null || continue
  echo "ThreadSanitizer report of process ${report##*.} (a test or a program it started):"
  head -n 80 "$report"
  status=1
done
exit "$status"
