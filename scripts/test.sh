#!/bin/sh
# Installs what is needed, builds a Debug build with AddressSanitizer and
# UndefinedBehaviorSanitizer, and runs every test with ctest.
set -eu
cd "$(dirname "$0")/.."
sh scripts/install-deps.sh
BUILD=${KESTO_TEST_BUILD_DIR:-build/asan}
# Cache hits across checkouts in other folders (ccache is installed above).
export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$PWD}"
# Debug builds otherwise hash the working folder, so another checkout of the
# same sources would miss every cached object.
export CCACHE_NOHASHDIR="${CCACHE_NOHASHDIR:-1}"
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKESTO_SANITIZE=ON \
  -DKESTO_PUBKEY_DIR="$PWD/tests/fixtures/keys"
cmake --build "$BUILD" -j "$(nproc)"
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
# Short libFuzzer runs over the readers of outside bytes (clang build of its
# own); before ctest, so the test summary closes the output.
sh scripts/fuzz-smoke.sh
ctest --test-dir "$BUILD" --output-on-failure -j "$(nproc)" --timeout 600
# The threaded layers once more under ThreadSanitizer (its own build): the
# actor runtime, the sockets, the cloud link and the proxies. The whole suite
# under it would take CI's two cores past half an hour; scripts/tsan.sh
# without KESTO_TSAN_SUITES runs it.
KESTO_DEPS_INSTALLED=1 KESTO_TSAN_SUITES="${KESTO_TSAN_SUITES-actor net cloud proxy}" sh scripts/tsan.sh
