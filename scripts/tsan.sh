#!/bin/sh
# Builds the actor runtime tests with ThreadSanitizer and runs them. The
# runtime is the part where data races would hide; every report fails the run.
set -eu
cd "$(dirname "$0")/.."
BUILD=${KESTO_TSAN_BUILD_DIR:-build/tsan}
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKESTO_TSAN=ON -DKESTO_SANITIZE=OFF \
  -DKESTO_PUBKEY_DIR="$PWD/tests/fixtures/keys"
cmake --build "$BUILD" -j "${KESTO_JOBS:-4}" --target test_actor
# Death tests fork a process that inherits the sanitizer's threads; they are
# covered by the ordinary runs.
TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 ${TSAN_OPTIONS:-}" \
  "$BUILD/tests/test_actor" --gtest_filter='-*DeathTest*' "$@"
