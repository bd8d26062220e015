#!/bin/sh
# What the discovery sweep benchmark needs beyond the build: fping, the
# reference sweeper it is compared with. Run as root.
set -e
apt-get install -y --no-install-recommends fping
