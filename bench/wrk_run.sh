# Sourced by the wrk benchmarks. run_wrk CONNECTIONS URL [WRK OPTIONS] runs wrk with $wrk_threads threads for
# $duration into $tmp/wrk.out, refusing a run in which any answer was not 2xx (a comparison of
# error pages measures nothing); socket errors are shown.
run_wrk() {
  run_wrk_url=$2
  run_wrk_connections=$1
  shift 2
  wrk -t"$wrk_threads" -c"$run_wrk_connections" -d"$duration" "$@" "$run_wrk_url" >"$tmp/wrk.out"
  if grep -q 'Non-2xx' "$tmp/wrk.out"; then
    echo "wrk against $run_wrk_url saw answers other than 2xx:" >&2
    cat "$tmp/wrk.out" >&2
    exit 1
  fi
  grep 'Socket errors' "$tmp/wrk.out" | sed "s|^|$run_wrk_url: |" >&2 || true
}
