#!/bin/sh
# Peak memory and time of one download check on each of: a plain 128 MiB archive; one whose stored
# entry holds about 2.2 million byte runs shaped like central-directory records; and a 518-byte
# archive whose bzip2 model declares 40,000 bytes and inflates to 512 MiB of zeros.
#   bench/sketchfab/archive_check.sh [build/bench/bench/sketchfab/archive_check_bench]
set -eu
root=$(cd "$(dirname "$0")/../.." && pwd)
bench=${1:-$root/build/bench/bench/sketchfab/archive_check_bench}
folder=$(mktemp -d)
trap 'rm -rf "$folder"' EXIT
"$bench" make "$folder"
cp "$root/tests/sketchfab/archives/bzip2-past-declared-size.zip" "$folder/"
for archive in plain records-in-data bzip2-past-declared-size; do
  /usr/bin/time -v "$bench" check "$folder/$archive.zip" 2> "$folder/time.txt"
  grep -E "Maximum resident set size|Elapsed \(wall clock\)" "$folder/time.txt"
done
