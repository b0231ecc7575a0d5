#!/usr/bin/env bash
# Benchmarks of a build made with -DORBA_BENCH=ON: the library paths (Google Benchmark binaries of
# bench/), the enclosure list's enumeration and cache on the fake expanders in the system tests'
# sandbox, the disk enumeration live and from the detail list on such a topology, then an ordinary
# upgrade end to end in that sandbox against the same raw work done by a script, and the updater's
# peak memory for a small and a large system archive. Needs root (loop devices, bubblewrap). The
# archives are made once and kept in BUILD/bench-data.
set -euo pipefail

BUILD=${1:-build-bench}
cd "$(dirname "$0")/.."
BUILD=$(cd "$BUILD" && pwd)

shopt -s nullglob
benches=("$BUILD"/bench/bench_*)
if [ ${#benches[@]} -eq 0 ]; then
    echo "bench.sh: no benchmark binaries in $BUILD/bench; configure with -DORBA_BENCH=ON" >&2
    exit 1
fi
for bench in "${benches[@]}"; do
    [ -x "$bench" ] || continue
    "$bench" --benchmark_min_time=0.2
done

/usr/bin/python3 bench/enclosure_bench.py "$BUILD"
/usr/bin/python3 bench/disk_enum_bench.py "$BUILD"
exec /usr/bin/python3 bench/upgrade_bench.py "$BUILD"
