#!/bin/sh
# File throughput of the asset server next to nginx serving the same folder, both measured with
# wrk on loopback in the same run: (a) a 50 MB model in MB/s, (b) a 4 KB file in requests/s.
#   bench/asset_server/run.sh [build-dir]      (default build/bench, configured with -DQM_BENCH=ON)
# Environment: THREADS (server threads and nginx workers, default 4), DURATION (10s),
# WRK_THREADS (4), LARGE_CONNECTIONS (8), SMALL_CONNECTIONS (64).
set -eu
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build=${1:-$root/build/bench}
threads=${THREADS:-4}
duration=${DURATION:-10s}
wrk_threads=${WRK_THREADS:-4}
large_connections=${LARGE_CONNECTIONS:-8}
small_connections=${SMALL_CONNECTIONS:-64}

command -v wrk >/dev/null || { echo "wrk is not installed" >&2; exit 1; }
nginx_bin=$(command -v nginx || echo /usr/sbin/nginx)
[ -x "$nginx_bin" ] || { echo "nginx is not installed" >&2; exit 1; }

if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQM_BENCH=ON -DQM_TESTS=OFF >/dev/null
fi
cmake --build "$build" --target asset_server_bench -j3 >/dev/null
server_bin=$(find "$build" -name asset_server_bench -type f | head -n 1)

tmp=$(mktemp -d)
server_pid=
nginx_pid=
cleanup() {
  # Both run in the foreground as children of this shell, so waiting reaps them: no daemon is left
  # behind, not even as a zombie in a container without an init that reaps.
  for pid in $server_pid $nginx_pid; do kill "$pid" 2>/dev/null || true; done
  for pid in $server_pid $nginx_pid; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$tmp"
}
trap cleanup EXIT INT TERM

# The served folder: one 50 MB model in assets/ and a hundred 4 KB files.
www="$tmp/www"
mkdir -p "$www/assets" "$www/small" "$tmp/logs"
# nginx workers run as an unprivileged user: the folder must be readable to them.
chmod 755 "$tmp"
head -c 52428800 /dev/urandom >"$www/assets/model.glb"
i=0
while [ $i -lt 100 ]; do head -c 4096 /dev/urandom >"$www/small/f$i.bin"; i=$((i + 1)); done

"$server_bin" "$www" 0 "$threads" >"$tmp/server.out" 2>&1 &
server_pid=$!
i=0
while [ ! -s "$tmp/server.out" ] && [ $i -lt 200 ]; do sleep 0.05; i=$((i + 1)); done
server_port=$(head -n 1 "$tmp/server.out")

nginx_port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()')
cat >"$tmp/nginx.conf" <<CONF
daemon off;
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
    root $www;
    location / { default_type application/octet-stream; add_header cache-control no-store; }
  }
}
CONF
"$nginx_bin" -p "$tmp" -c "$tmp/nginx.conf" &
nginx_pid=$!
i=0
while [ ! -s "$tmp/nginx.pid" ] && [ $i -lt 100 ]; do sleep 0.05; i=$((i + 1)); done

# Both must answer 200 with the file's bytes before anything is measured.
check_answer() {
  status=$(curl -s -o "$tmp/answer" -w '%{http_code}' "http://127.0.0.1:$1$2" || true)
  if [ "$status" != 200 ] || ! cmp -s "$tmp/answer" "$www$2"; then
    echo "port $1 answered $2 with $status, not 200 and the file's bytes; not measuring" >&2
    exit 1
  fi
}
for port in "$server_port" "$nginx_port"; do
  check_answer "$port" /assets/model.glb
  check_answer "$port" /small/f7.bin
done
rm -f "$tmp/answer"

. "$root/bench/wrk_run.sh"
# wrk prints "Transfer/sec: 1.23GB"; turn it into MB/s.
mb_per_s() {
  run_wrk "$large_connections" "$1"
  awk '/Transfer\/sec/ {
    v = $2; u = v; sub(/[0-9.]+/, "", u); sub(/[A-Za-z]+/, "", v);
    f = (u == "GB") ? 1024 : (u == "MB") ? 1 : (u == "KB") ? 1 / 1024 : 1 / 1048576;
    printf "%.1f", v * f }' "$tmp/wrk.out"
}
requests_per_s() {
  run_wrk "$small_connections" "$1"
  awk '/Requests\/sec/ { print $2 }' "$tmp/wrk.out"
}

for port in "$server_port" "$nginx_port"; do
  wrk -t1 -c2 -d1s "http://127.0.0.1:$port/assets/model.glb" >/dev/null
  wrk -t1 -c4 -d1s "http://127.0.0.1:$port/small/f7.bin" >/dev/null
done
ours_large=$(mb_per_s "http://127.0.0.1:$server_port/assets/model.glb")
theirs_large=$(mb_per_s "http://127.0.0.1:$nginx_port/assets/model.glb")
ours_small=$(requests_per_s "http://127.0.0.1:$server_port/small/f7.bin")
theirs_small=$(requests_per_s "http://127.0.0.1:$nginx_port/small/f7.bin")

echo "threads=$threads duration=$duration wrk_threads=$wrk_threads connections large=$large_connections small=$small_connections"
echo "50 MB model, asset server:  $ours_large MB/s"
echo "50 MB model, nginx:         $theirs_large MB/s"
awk -v a="$ours_large" -v b="$theirs_large" 'BEGIN { printf "ratio large (ours/nginx):   %.2f  (target >= 0.80)\n", a / b }'
echo "4 KB file, asset server:    $ours_small requests/s"
echo "4 KB file, nginx:           $theirs_small requests/s"
awk -v a="$ours_small" -v b="$theirs_small" 'BEGIN { printf "ratio small (ours/nginx):   %.2f  (target >= 0.70)\n", a / b }'
