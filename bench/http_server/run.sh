#!/bin/sh
# Requests per second of a trivial keep-alive GET on the server core, next to nginx serving a
# small static file on the same machine in the same run, both measured with wrk on loopback.
#   bench/http_server/run.sh [build-dir]      (default build/bench, configured with -DQM_BENCH=ON)
# Environment: THREADS (server threads and nginx workers, default 4), CONNECTIONS (64),
# DURATION (10s), WRK_THREADS (4).
set -eu
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build=${1:-$root/build/bench}
threads=${THREADS:-4}
connections=${CONNECTIONS:-64}
duration=${DURATION:-10s}
wrk_threads=${WRK_THREADS:-4}

command -v wrk >/dev/null || { echo "wrk is not installed" >&2; exit 1; }
nginx_bin=$(command -v nginx || echo /usr/sbin/nginx)
[ -x "$nginx_bin" ] || { echo "nginx is not installed" >&2; exit 1; }

if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQM_BENCH=ON -DQM_TESTS=OFF >/dev/null
fi
cmake --build "$build" --target http_server_bench -j3 >/dev/null
server_bin=$(find "$build" -name http_server_bench -type f | head -n 1)

tmp=$(mktemp -d)
# mktemp makes the folder 0700; nginx workers run as an unprivileged user and must read the root,
# or they answer 403 pages and the comparison measures error pages.
chmod 755 "$tmp"
server_pid=
nginx_started=
cleanup() {
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null || true
  if [ -n "$nginx_started" ] && [ -f "$tmp/nginx.pid" ]; then kill "$(cat "$tmp/nginx.pid")" 2>/dev/null || true; fi
  sleep 0.2
  rm -rf "$tmp"
}
trap cleanup EXIT INT TERM

# Our server, on a port the system picks.
"$server_bin" 0 "$threads" >"$tmp/server.out" 2>&1 &
server_pid=$!
i=0
while [ ! -s "$tmp/server.out" ] && [ $i -lt 100 ]; do sleep 0.05; i=$((i + 1)); done
server_port=$(head -n 1 "$tmp/server.out")

# nginx with its own temporary configuration, on a free loopback port.
nginx_port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()')
mkdir -p "$tmp/www" "$tmp/logs"
printf 'hello\n' >"$tmp/www/hello"
cat >"$tmp/nginx.conf" <<CONF
daemon on;
worker_processes $threads;
pid $tmp/nginx.pid;
error_log $tmp/logs/error.log;
events { worker_connections 4096; }
http {
  access_log off;
  sendfile on;
  tcp_nopush on;
  client_body_temp_path $tmp/body;
  proxy_temp_path $tmp/proxy;
  fastcgi_temp_path $tmp/fastcgi;
  uwsgi_temp_path $tmp/uwsgi;
  scgi_temp_path $tmp/scgi;
  keepalive_requests 1000000;
  server {
    listen 127.0.0.1:$nginx_port;
    root $tmp/www;
    location / { default_type text/plain; }
  }
}
CONF
"$nginx_bin" -p "$tmp" -c "$tmp/nginx.conf"
nginx_started=1
i=0
while [ ! -s "$tmp/nginx.pid" ] && [ $i -lt 100 ]; do sleep 0.05; i=$((i + 1)); done

# Both must answer 200 with the same body before anything is measured.
check_answer() {
  status=$(curl -s -o "$tmp/answer" -w '%{http_code}' "$1" || true)
  if [ "$status" != 200 ] || [ "$(cat "$tmp/answer")" != hello ]; then
    echo "$1 answered $status, not 200 \"hello\"; not measuring" >&2
    exit 1
  fi
}
check_answer "http://127.0.0.1:$server_port/hello"
check_answer "http://127.0.0.1:$nginx_port/hello"

. "$root/bench/wrk_run.sh"
# Requests per second.
measure() {
  run_wrk "$connections" "$1"
  awk '/Requests\/sec/ { print $2 }' "$tmp/wrk.out"
}
# Warm both up briefly, then measure.
wrk -t1 -c4 -d1s "http://127.0.0.1:$server_port/hello" >/dev/null
wrk -t1 -c4 -d1s "http://127.0.0.1:$nginx_port/hello" >/dev/null
ours=$(measure "http://127.0.0.1:$server_port/hello")
theirs=$(measure "http://127.0.0.1:$nginx_port/hello")

echo "threads=$threads connections=$connections duration=$duration wrk_threads=$wrk_threads"
echo "server core, trivial GET:   $ours requests/s"
echo "nginx, small static file:   $theirs requests/s"
awk -v a="$ours" -v b="$theirs" 'BEGIN { r = a / b; printf "ratio (server/nginx):       %.2f  (target >= 0.70)\n", r }'
