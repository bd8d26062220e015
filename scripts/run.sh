#!/bin/sh
# Installs what is needed, builds a Release build, starts the test cloud on
# loopback and runs the collector against it in the foreground (see
# scripts/run-with-test-cloud.sh). Ctrl-C stops both.
set -eu
cd "$(dirname "$0")/.."
sh scripts/install-deps.sh
BUILD=${KESTO_BUILD_DIR:-build/release}
echo "run: building the collector and the test cloud in $BUILD: a first build takes a while (the README gives the time); later runs rebuild only what changed"
# Never the test keys, even in a folder a test build configured once: CMake
# would keep the cached key folder when the option is not given.
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKESTO_PUBKEY_DIR=
cmake --build "$BUILD" -j "$(nproc)" --target KestoService cloudsim
exec sh scripts/run-with-test-cloud.sh "$BUILD/src/KestoService" "$BUILD/tests/cloudsim/cloudsim"
