#!/bin/sh
# Runs the HTTP proxy benchmarks side by side with wrk against one nginx on
# loopback (its own prefix and configuration), alternating, ROUNDS rounds
# (default 5), then prints the medians and their ratios. With BEFORE set to
# another build of the benchmark program (an older commit's), every round
# runs that one too, in turns first and second, for before-and-after figures
# taken under the same load.
# Usage: [ROUNDS=n] [BEFORE=path/bench_proxy_http_proxy] bench/proxy/run.sh [build/bench]
set -e
BUILD=${1:-build/bench}
ROUNDS=${ROUNDS:-5}
HERE=$(cd "$(dirname "$0")" && pwd)
"$HERE/setup.sh"
PREFIX=$(mktemp -d)
trap 'kill "$NGINX_PID" 2>/dev/null || true; rm -rf "$PREFIX"' EXIT
LOG="$PREFIX/rounds.log"
mkdir -p "$PREFIX/logs" "$PREFIX/html"
# nginx's workers run as its own user: without this they answer 403 to
# everything (and wrk counts those as requests).
chmod 755 "$PREFIX" "$PREFIX/html"
head -c 1024 /dev/zero | tr '\0' 'k' > "$PREFIX/html/1k"
head -c 10485760 /dev/zero | tr '\0' 'm' > "$PREFIX/html/10m"
chmod 644 "$PREFIX/html/1k" "$PREFIX/html/10m"
# An ephemeral port the kernel handed out a moment ago.
PORT=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
cat > "$PREFIX/nginx.conf" <<CONF
daemon off;
worker_processes 2;
pid $PREFIX/nginx.pid;
error_log $PREFIX/logs/error.log;
events { worker_connections 4096; }
http {
    access_log off;
    keepalive_requests 1000000;
    server {
        listen 127.0.0.1:$PORT;
        root $PREFIX/html;
    }
}
CONF
nginx -p "$PREFIX" -c "$PREFIX/nginx.conf" &
NGINX_PID=$!
until python3 -c "import socket; socket.create_connection(('127.0.0.1',$PORT))" 2>/dev/null; do :; done
echo "cores: $(nproc)"
before() {
    NGINX_PORT=$PORT "$BEFORE" --benchmark_format=console 2>&1 | grep -E "^BM_|failure" | sed 's/^/before /'
}
for round in $(seq "$ROUNDS"); do
    {
    echo "== round $round, load $(cut -d' ' -f1-3 /proc/loadavg)"
    echo "wrk-c100-close $(wrk -t4 -c100 -d5s -H "Connection: close" "http://127.0.0.1:$PORT/1k" | grep -E "Requests/sec|Non-2xx" | tr '\n' ' ')"
    echo "wrk-c1 $(wrk -t1 -c1 -d5s "http://127.0.0.1:$PORT/1k" | grep -E "Requests/sec|Non-2xx" | tr '\n' ' ')"
    # What loopback and nginx give 100 readers of the large file.
    echo "wrk-10m $(wrk -t4 -c100 -d5s "http://127.0.0.1:$PORT/10m" | grep -E "Transfer/sec|Non-2xx" | tr '\n' ' ')"
    if [ -n "$BEFORE" ] && [ $((round % 2)) -eq 1 ]; then before; fi
    NGINX_PORT=$PORT "$BUILD/bench/bench_proxy_http_proxy" --benchmark_format=console 2>&1 | grep -E "^BM_|failure"
    if [ -n "$BEFORE" ] && [ $((round % 2)) -eq 0 ]; then before; fi
    } | tee -a "$LOG"
done
python3 "$HERE/medians.py" < "$LOG"
