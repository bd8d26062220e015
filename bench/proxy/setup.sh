#!/bin/sh
# Reference peers of the HTTP proxy benchmarks (never needed by the tests).
set -e
if ! command -v nginx >/dev/null 2>&1 || ! command -v wrk >/dev/null 2>&1; then
    apt-get update
    apt-get install -y --no-install-recommends nginx-light wrk
fi
