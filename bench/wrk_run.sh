# Sourced by the wrk benchmarks. run_wrk CONNECTIONS URL runs wrk with $wrk_threads threads for
# $duration into $tmp/wrk.out, refusing a run in which any answer was not 2xx (a comparison of
# error pages measures nothing); socket errors are shown.
run_wrk() {
  wrk -t"$wrk_threads" -c"$1" -d"$duration" "$2" >"$tmp/wrk.out"
  if grep -q 'Non-2xx' "$tmp/wrk.out"; then
    echo "wrk against $2 saw answers other than 2xx:" >&2
    cat "$tmp/wrk.out" >&2
    exit 1
  fi
  grep 'Socket errors' "$tmp/wrk.out" | sed "s|^|$2: |" >&2 || true
}
