#!/bin/sh
# What an archive may cost: time and peak memory of one download check (and of the optimizer
# program, on the last rows, with the folders it makes) on archives built byte by byte to cost more
# than their size, each beside the same archive without the trick, with the goals they are held to.
# The first rows: a plain 128 MiB archive; one whose stored entry holds about 2.2 million byte runs
# shaped like central-directory records; a 518-byte archive whose bzip2 model declares 40,000 bytes
# and inflates to 512 MiB of zeros.
#   bench/sketchfab/archive_check.sh [BUILD_FOLDER]
#   bench/sketchfab/archive_check.sh BENCH_PROGRAM [OPTIMIZER_PROGRAM]
# BUILD_FOLDER (build/bench by default) is a Release build configured with -DQM_BENCH=ON that holds
# archive_check_bench and quillmere-optimizer. Every run ends after ARCHIVE_CHECK_TIMEOUT seconds
# (150 by default) and shows "over N s" instead of its verdict.
set -eu
root=$(cd "$(dirname "$0")/../.." && pwd)
if [ $# -ge 1 ] && [ -f "$1" ]; then
  bench=$1
  optimizer=${2:-$(dirname "$bench")/../../tools/optimizer/quillmere-optimizer}
else
  build=${1:-$root/build/bench}
  bench=$build/bench/sketchfab/archive_check_bench
  optimizer=$build/tools/optimizer/quillmere-optimizer
fi
limit=${ARCHIVE_CHECK_TIMEOUT:-150}
for program in "$bench" "$optimizer"; do
  [ -x "$program" ] || { echo "not a program: $program" >&2; exit 2; }
done
folder=$(mktemp -d)
trap 'rm -rf "$folder"' EXIT
"$bench" make "$folder"
cp "$root/tests/sketchfab/archives/bzip2-past-declared-size.zip" "$folder/"
printf '%s' '{"profile":"quest3-balanced","maxTextureDimension":2048,"generateLods":true,"maxVisibleTriangles":1000000,"maxTextureBytes":536870912}' \
  > "$folder/config.json"

# After a run: $seconds, $kilobytes and $message.
seconds=0
kilobytes=0
message=
timed() {
  status=0
  message=
  /usr/bin/time -f "%e %M" -o "$folder/time.txt" timeout "$limit" "$@" > "$folder/out.txt" 2>&1 || status=$?
  set -- $(tail -n 1 "$folder/time.txt")
  seconds=$1
  kilobytes=$2
  [ "$status" -ne 124 ] || message="over $limit s"
}

row() {  # label, extra column
  printf '%-52s %8s s %9s MB  %s%s\n' "$1" "$seconds" "$(awk "BEGIN { printf \"%.1f\", $kilobytes / 1024 }")" \
    "$message" "${2:-}"
}

check() {  # label, archive name
  timed "$bench" check "$folder/$2"
  [ "$status" -eq 124 ] || message=$(sed 's/^[^:]*: //; s/, [0-9.]* s$//' "$folder/out.txt")
  row "$1"
}

# The optimizer in a work folder of its own; the folders in it are counted while it runs (it
# removes what it unpacked before it ends), the largest count and disk use seen are shown.
optimize() {  # label, source name
  work=$(mktemp -d "$folder/work.XXXXXX")
  timed_in_background() {
    timed "$optimizer" --source "$folder/$2" --output "$work" --config "$folder/config.json" \
      --metrics "$work/metrics.json"
    echo "$seconds $kilobytes $status" > "$folder/optimizer.txt"
  }
  timed_in_background "$@" &
  running=$!
  folders=0
  disk=0
  while kill -0 "$running" 2>/dev/null; do
    now=$(find "$work" -mindepth 1 -type d 2>/dev/null | wc -l)
    [ "$now" -le "$folders" ] || folders=$now
    now=$(du -sk "$work" 2>/dev/null | cut -f 1)
    [ "${now:-0}" -le "$disk" ] || disk=$now
    sleep 0.2
  done
  wait "$running" || true
  read -r seconds kilobytes status < "$folder/optimizer.txt"
  if [ "$status" -eq 124 ]; then
    message="over $limit s"
  elif [ "$status" -eq 0 ]; then
    message=optimised
  else
    message=$(tail -n 1 "$folder/out.txt" | sed 's/^quillmere-optimizer: //')
  fi
  row "$1" ", $folders folders, $((disk / 1024)) MiB on disk seen"
  rm -rf "$work"
}

# Each trick costs at most three times the same archive without it, plus half a second.
without=0
goal_beside() {
  awk -v trick="$seconds" -v plain="$without" 'BEGIN {
    bound = 3 * plain + 0.5
    printf "  goal: at most 3 x %.2f s + 0.5 s = %.2f s: %s\n", plain, bound, trick <= bound ? "met" : "missed" }'
}

printf '%-52s %10s %12s  %s\n' archive time "peak memory" result
for archive in plain records-in-data bzip2-past-declared-size; do
  check "$archive" "$archive.zip"
done

check "4,000 records" honest-4000.zip
without=$seconds
check "  2,978 end-record copies in the archive comment" end-copies-in-comment.zip
goal_beside
check "1,000 records" honest-1000.zip
without=$seconds
check "  2,978 end-record copies in a record's comment" end-copies-in-record-comment.zip
goal_beside

check "65,535 records and 2,978 end-record copies" many-records-with-end-copies.zip
case $message in
  *"too many entries"*) refused=refused ;;
  *) refused="not refused as too many entries" ;;
esac
awk -v s="$seconds" -v r="$refused" 'BEGIN {
  printf "  goal: refused as too many entries within 2 s: %s\n", (r == "refused" && s < 2) ? "met" : "missed" }'

for archive in shared-header-1m shared-header-4m; do
  check "$archive: records on one local header" "$archive.zip"
  body=$(($(stat -c %s "$folder/$archive.zip") / 1024))
  if [ "$archive" = shared-header-1m ]; then
    awk -v s="$seconds" -v k="$kilobytes" -v b="$body" 'BEGIN {
      bound = 2 * b + 40 * 1024
      printf "  goal: under 1.5 s and within 2 x body + 40 MB = %.1f MB: %s\n", bound / 1024,
        (s < 1.5 && k <= bound) ? "met" : "missed" }'
  fi
done

check "4,000 records" honest-4000.zip
without=$seconds
check "  196,708 records under an end record that counts 100" understated-count.zip
goal_beside

check "3,999 stored entries beside the model" stored-blocks.zip
without=$seconds
check "  3,999 bzip2 entries of one 900 KB block each" bzip2-blocks.zip
goal_beside

optimize "optimizer: 400 empty files side by side" side-by-side.zip
without=$seconds
optimize "  each under its own chain of 510 folders" deep-chains.zip
goal_beside

optimize "optimizer: a GLB with NUL-padded JSON, bare" nul-padded.glb
without=$seconds
optimize "  the same GLB inside a ZIP" nul-padded-in-zip.zip
optimised=$message
goal_beside
echo "  goal: it optimises: $([ "$optimised" = optimised ] && echo met || echo missed)"
