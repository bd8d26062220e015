#!/bin/sh
# Installs what is needed, builds a Release build and starts the collector.
set -eu
cd "$(dirname "$0")/.."
sh scripts/install-deps.sh
BUILD=${KESTO_BUILD_DIR:-build/release}
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKESTO_TESTS=OFF
cmake --build "$BUILD" -j "$(nproc)"
if [ -x "$BUILD/src/KestoService" ]; then
  exec "$BUILD/src/KestoService" "$@"
fi
echo "Built. The service host is not there yet, so there is nothing to start."
