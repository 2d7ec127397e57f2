#!/bin/sh
# File throughput of the service's asset listener next to nginx serving the same folder, measured
# with wrk on loopback: (a) a 50 MB model in MB/s, (b) one 4 KB file in requests/s, (c) fifty 4 KB
# files in rotation in requests/s. The service binary runs as shipped (one thread per core) and
# nginx gets one worker per core. The two servers are measured in alternation, ROUNDS times, and
# the medians are compared, so a burst of load from elsewhere on the machine skews one round, not
# the result. For the small files it also reports the CPU time (user and system, all threads and
# workers) each answer cost, which load from elsewhere skews far less than requests per second.
#   bench/asset_server/run.sh [build-dir]      (default build/bench, a Release build)
# Environment: ROUNDS (5), DURATION (5s), WRK_THREADS (4), LARGE_CONNECTIONS (8),
# SMALL_CONNECTIONS (64), SERVICE_BIN (a service binary to measure instead of building one).
set -eu
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build=${1:-$root/build/bench}
rounds=${ROUNDS:-5}
duration=${DURATION:-5s}
wrk_threads=${WRK_THREADS:-4}
large_connections=${LARGE_CONNECTIONS:-8}
small_connections=${SMALL_CONNECTIONS:-64}
# The service runs one thread per online processor; nginx gets as many workers.
threads=$(getconf _NPROCESSORS_ONLN)

command -v wrk >/dev/null || { echo "wrk is not installed (scripts/install-deps --bench)" >&2; exit 1; }
nginx_bin=$(command -v nginx || echo /usr/sbin/nginx)
[ -x "$nginx_bin" ] || { echo "nginx is not installed (scripts/install-deps --bench)" >&2; exit 1; }

if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQM_BENCH=ON -DQM_TESTS=OFF >/dev/null
fi
service_bin=${SERVICE_BIN:-}
if [ -z "$service_bin" ]; then
  cmake --build "$build" --target quillmere-service -j3 >/dev/null
  service_bin="$build/src/quillmere-service"
fi

tmp=$(mktemp -d)
service_pid=
nginx_pid=
cleanup() {
  # Both run in the foreground as children of this shell, so waiting reaps them: no daemon is left
  # behind, not even as a zombie in a container without an init that reaps.
  for pid in $service_pid $nginx_pid; do kill "$pid" 2>/dev/null || true; done
  for pid in $service_pid $nginx_pid; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$tmp"
}
trap cleanup EXIT INT TERM

# The served folder: one 50 MB model in assets/ and fifty 4 KB files.
www="$tmp/www"
mkdir -p "$www/assets" "$www/small" "$tmp/logs" "$tmp/authoring" "$tmp/data"
# nginx workers run as an unprivileged user: the folder must be readable to them.
chmod 755 "$tmp"
head -c 52428800 /dev/urandom >"$www/assets/model.glb"
i=0
while [ $i -lt 50 ]; do head -c 4096 /dev/urandom >"$www/small/f$i.bin"; i=$((i + 1)); done

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()'
}

service_port=$(free_port)
"$service_bin" --bind 127.0.0.1 --port 0 --asset-bind 127.0.0.1 --asset-port "$service_port" \
  --authoring-dir "$tmp/authoring" --player-asset-root "$www" --data-dir "$tmp/data" \
  >"$tmp/service.out" 2>&1 &
service_pid=$!

nginx_port=$(free_port)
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

# Both must answer 200 with the file's bytes before anything is measured.
check_answer() {
  status=$(curl -s -o "$tmp/answer" -w '%{http_code}' "http://127.0.0.1:$1$2" || true)
  [ "$status" = 200 ] && cmp -s "$tmp/answer" "$www$2"
}
for port in "$service_port" "$nginx_port"; do
  for path in /assets/model.glb /small/f7.bin; do
    i=0
    until check_answer "$port" "$path"; do
      i=$((i + 1))
      if [ $i -ge 100 ]; then
        echo "port $port does not answer $path with 200 and the file's bytes; not measuring" >&2
        cat "$tmp/service.out" >&2
        exit 1
      fi
      sleep 0.1
    done
  done
done
rm -f "$tmp/answer"

# Each wrk thread walks the fifty files in turn.
cat >"$tmp/rotate.lua" <<'LUA'
local i = 0
request = function()
  local path = "/small/f" .. i .. ".bin"
  i = (i + 1) % 50
  return wrk.format("GET", path)
end
LUA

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
  run_wrk "$small_connections" "$@"
  awk '/Requests\/sec/ { print $2 }' "$tmp/wrk.out"
}
# CPU clock ticks (user and system) used so far by the given processes.
cpu_ticks() {
  for pid in "$@"; do cat "/proc/$pid/stat" 2>/dev/null; done | awk '{ sub(/^.*\) /, ""); t += $12 + $13 } END { print t }'
}
hz=$(getconf CLK_TCK)
# Runs one small-file measurement (requests_per_s arguments) and appends the CPU microseconds per
# answer of the processes in $pids to the file $1; prints the requests per second.
measured() {
  measured_file=$1
  shift
  measured_before=$(cpu_ticks $pids)
  measured_rate=$(requests_per_s "$@")
  measured_after=$(cpu_ticks $pids)
  awk -v a="$measured_before" -v b="$measured_after" -v hz="$hz" \
    '/requests in/ { printf "%.2f\n", (b - a) * 1000000 / hz / $1 }' "$tmp/wrk.out" >>"$measured_file"
  echo "$measured_rate"
}
median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

for port in "$service_port" "$nginx_port"; do
  wrk -t1 -c2 -d1s "http://127.0.0.1:$port/assets/model.glb" >/dev/null
  wrk -t1 -c4 -d1s "http://127.0.0.1:$port/small/f7.bin" >/dev/null
done

echo "threads=$threads rounds=$rounds duration=$duration wrk_threads=$wrk_threads connections large=$large_connections small=$small_connections"
round=1
while [ $round -le "$rounds" ]; do
  for server in service nginx; do
    if [ $server = service ]; then
      port=$service_port
      pids=$service_pid
    else
      port=$nginx_port
      pids="$nginx_pid $(pgrep -P "$nginx_pid" | tr '\n' ' ')"
    fi
    large=$(mb_per_s "http://127.0.0.1:$port/assets/model.glb")
    one=$(measured "$tmp/$server.one_cpu" "http://127.0.0.1:$port/small/f7.bin")
    many=$(measured "$tmp/$server.many_cpu" "http://127.0.0.1:$port/small/f0.bin" -s "$tmp/rotate.lua")
    echo "$large" >>"$tmp/$server.large"
    echo "$one" >>"$tmp/$server.one"
    echo "$many" >>"$tmp/$server.many"
    echo "round $round $server: large $large MB/s, one file $one req/s, fifty files $many req/s"
  done
  round=$((round + 1))
done

report() {
  ours=$(median <"$tmp/service.$1")
  theirs=$(median <"$tmp/nginx.$1")
  awk -v n="$2" -v u="$3" -v a="$ours" -v b="$theirs" -v t="$4" \
    'BEGIN { printf "%-18s service %10.1f %s, nginx %10.1f %s, ratio %.2f (target >= %.2f)\n", n, a, u, b, u, a / b, t }'
}
echo "medians:"
report large "50 MB model" "MB/s" 0.80
report one "4 KB, one file" "req/s" 0.80
report many "4 KB, fifty files" "req/s" 0.80
cpu_report() {
  ours=$(median <"$tmp/service.$1_cpu")
  theirs=$(median <"$tmp/nginx.$1_cpu")
  awk -v n="$2" -v a="$ours" -v b="$theirs" \
    'BEGIN { printf "%-18s service %6.2f us, nginx %6.2f us of CPU per answer, ratio %.2f\n", n, a, b, a / b }'
}
cpu_report one "4 KB, one file"
cpu_report many "4 KB, fifty files"
