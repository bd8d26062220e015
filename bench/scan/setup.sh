#!/bin/sh
# What the scanning benchmarks need beyond the build: fping, the reference
# sweeper the discovery sweep is compared with, and nmap, the reference for
# the TCP port scan. The SMB probe benchmark uses the test peer samba from
# scripts/install-deps.sh. Run as root.
set -e
apt-get install -y --no-install-recommends fping nmap
