# Shared by the test, ThreadSanitizer and Release scripts (sourced, not run).
# Needs KESTO_JOBS.

# The sanitizer and fuzz trees build with clang: it compiles this code in
# little more than half of g++'s time under the sanitizers, and the fuzz
# targets need it anyway. The Release tree, the product's own, stays on g++
# (the distribution's compiler), so both compilers' warnings gate a change.
KESTO_CLANG="-DCMAKE_C_COMPILER=clang-19 -DCMAKE_CXX_COMPILER=clang++-19"
# Their runtime's own symbolizer, by path: the one found on PATH belongs to
# another LLVM release and failed in some test processes, which left reports
# without function names, so suppressions by name could not match them.
KESTO_SYMBOLIZER=external_symbolizer_path=/usr/lib/llvm-19/bin/llvm-symbolizer

# configure_and_build <build folder> <cmake options…>: the compiler's output
# goes to <build folder>/build.log; on a failure its errors are shown.
configure_and_build() {
  build=$1
  shift
  mkdir -p "$build"
  if ! cmake -S . -B "$build" -G Ninja -DKESTO_PUBKEY_DIR="$PWD/tests/fixtures/keys" "$@" \
      >"$build/configure.log" 2>&1; then
    cat "$build/configure.log"
    return 1
  fi
  if ! cmake --build "$build" -j "$KESTO_JOBS" ${KESTO_BUILD_TARGETS:+--target $KESTO_BUILD_TARGETS} \
      >"$build/build.log" 2>&1; then
    grep -E -A12 "error|FAILED:" "$build/build.log" | head -n 200
    echo "build of $build failed; the whole log is $build/build.log"
    return 1
  fi
}

# run_tests <build folder> <title> [ctest options…]: one line per test
# program with its counts of GoogleTest's tests (ctest runs a suite per
# process), the failures in full; ctest's whole output is <build>/ctest.log.
# Most tests wait (on a peer, a time-out, a program they started), so ctest
# runs the tree's KESTO_TEST_SLOTS tests per job at once; a test that keeps a
# core busy holds a whole job's slots (tests/CMakeLists.txt).
run_tests() {
  build=$1
  title=$2
  shift 2
  status=0
  slots=$(sed -n 's/^KESTO_TEST_SLOTS:STRING=//p' "$build/CMakeCache.txt")
  # Each suite's process writes its report here; an earlier run's must not
  # stand in for a process that died before writing its own.
  rm -rf "$build/tests/results"
  ctest --test-dir "$build" --output-on-failure -j "$(( KESTO_JOBS * ${slots:-1} ))" --timeout 600 "$@" \
    >"$build/ctest.log" 2>&1 || status=$?
  python3 scripts/ctest-summary.py "$build" "$build/ctest.log" "$title" || status=1
  return "$status"
}

# cpu_now: user + system CPU-seconds of every finished child so far, into
# $cpu: on a shared or small machine the wall time alone says little about
# what a stage costs. Needs $cpu_file, a scratch file the caller removes.
# `times` runs in the caller's shell (in a command substitution it would
# count the subshell's children only).
cpu_now() {
  times >"$cpu_file"
  cpu=$(awk 'NR == 2 { split($1, u, /[ms]/); split($2, s, /[ms]/);
    printf "%d\n", u[1] * 60 + u[2] + s[1] * 60 + s[2] }' "$cpu_file")
}
