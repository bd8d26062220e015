#!/bin/sh
# Installs the peer actor runtime the side-by-side benchmark compares against
# (Debian's C++ Actor Framework). Only the benchmark needs it: configure the
# benchmark build with -DKESTO_BENCH_CAF=ON after running this.
set -eu
export DEBIAN_FRONTEND=noninteractive
apt-get install -y --no-install-recommends libcaf-dev
