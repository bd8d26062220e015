#!/bin/sh
# Reference peers of the footprint benchmark (never needed by the tests):
# Debian's Zabbix proxy (SQLite) and collectd, run idle beside the agent.
set -e
if ! command -v zabbix_proxy >/dev/null 2>&1 || ! dpkg -s collectd >/dev/null 2>&1; then
    apt-get -o DPkg::Lock::Timeout=600 update
    DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600 install -y --no-install-recommends \
        zabbix-proxy-sqlite3 collectd
fi
