#!/bin/sh
# Builds the JSON benchmark in a Release build and prints how our reader and writer compare.
# Usage: bench/json/run.sh [build-folder]   (default: build/bench, shared with the other benchmarks)
set -eu
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$root/build/bench}
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQM_BENCH=ON -DQM_TESTS=OFF >/dev/null
cmake --build "$build" -j2 --target json_bench >/dev/null
out="$build/json_bench.json"
"$build/bench/json/json_bench" --benchmark_repetitions=3 --benchmark_report_aggregates_only=true \
  --benchmark_out="$out" --benchmark_out_format=json >/dev/null
python3 - "$out" <<'PY'
import json, sys
runs = {b["run_name"]: b["real_time"] for b in json.load(open(sys.argv[1]))["benchmarks"]
        if b.get("aggregate_name") == "median"}
for op in ("Read", "Write"):
    ours = runs[f"BM_{op}Quillmere"]
    rapid = runs[f"BM_{op}RapidJson"]
    nlohmann = runs[f"BM_{op}Nlohmann"]
    print(f"{op:5} 5 MB: ours {ours:.1f} ms, RapidJSON {rapid:.1f} ms, nlohmann-json {nlohmann:.1f} ms")
    print(f"      ratio (their time / ours): RapidJSON {rapid / ours:.2f}, nlohmann-json {nlohmann / ours:.2f}")
ours, slower = runs["BM_ReadQuillmere"], max(runs["BM_ReadRapidJson"], runs["BM_ReadNlohmann"])
reader_ok = ours <= slower
print("reader at least as fast as the slower library:", "yes" if reader_ok else "NO")
# Every answer, event and document goes through the writer.
ours, rapid, nlohmann = runs["BM_WriteQuillmere"], runs["BM_WriteRapidJson"], runs["BM_WriteNlohmann"]
writer_ok = ours <= nlohmann and ours <= 1.5 * rapid
print("writer at least as fast as nlohmann-json and within 1.5x of RapidJSON:", "yes" if writer_ok else "NO")
sys.exit(0 if reader_ok and writer_ok else 1)
PY
