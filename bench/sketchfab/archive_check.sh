#!/bin/sh
# Peak memory and time of one download check on a plain 128 MiB archive and on one whose stored
# entry holds about 2.2 million byte runs shaped like central-directory records.
#   bench/sketchfab/archive_check.sh [build/bench/bench/sketchfab/archive_check_bench]
set -eu
bench=${1:-build/bench/bench/sketchfab/archive_check_bench}
folder=$(mktemp -d)
trap 'rm -rf "$folder"' EXIT
"$bench" make "$folder"
for archive in plain records-in-data; do
  /usr/bin/time -v "$bench" check "$folder/$archive.zip" 2> "$folder/time.txt"
  grep -E "Maximum resident set size|Elapsed \(wall clock\)" "$folder/time.txt"
done
