#!/usr/bin/env bash
# Runs every libFuzzer target of a fuzz build for a while against a copy of its seed corpus:
#     scripts/fuzz.sh <build-dir> <seconds per target>
# The seed corpora in tests/fuzz/corpus stay as they are; new inputs collect in the copy. An input
# that crashes a target is kept under <build-dir>/fuzz-artifacts/<name>/; add it to the seed
# corpus with the fix, so every ctest run replays it. Exit status 1 when any target failed.
set -uo pipefail

if [ $# -ne 2 ]; then
    echo "usage: $0 <build-dir> <seconds>" >&2
    exit 2
fi
build=$(cd "$1" && pwd) || exit 2
seconds=$2
case "$seconds" in
    '' | *[!0-9]*) echo "fuzz.sh: seconds must be a whole number: $seconds" >&2; exit 2 ;;
esac
source_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

shopt -s nullglob
targets=("$build"/tests/fuzz/fuzz_*)
if [ ${#targets[@]} -eq 0 ]; then
    echo "fuzz.sh: no fuzz targets in $build/tests/fuzz (configure with -DORBA_FUZZ=ON)" >&2
    exit 1
fi

failed=()
for target in "${targets[@]}"; do
    [ -f "$target" ] && [ -x "$target" ] || continue
    name=${target##*/fuzz_}
    corpus="$build/fuzz-corpus/$name"
    artifacts="$build/fuzz-artifacts/$name"
    scratch="$build/fuzz-tmp/$name"
    rm -rf "$corpus" "$scratch"
    mkdir -p "$corpus" "$artifacts" "$scratch"
    if [ -d "$source_dir/tests/fuzz/corpus/$name" ]; then
        cp -R "$source_dir/tests/fuzz/corpus/$name/." "$corpus/"
    fi
    echo "fuzz.sh: $name for ${seconds}s"
    if TMPDIR="$scratch" "$target" -max_total_time="$seconds" -timeout=10 -print_final_stats=1 \
        -artifact_prefix="$artifacts/" "$corpus" >"$build/fuzz-$name.log" 2>&1; then
        echo "fuzz.sh: $name: $(grep -c . <(ls "$corpus")) inputs, no failure"
    else
        echo "fuzz.sh: $name FAILED, see $build/fuzz-$name.log and $artifacts/" >&2
        tail -n 30 "$build/fuzz-$name.log" >&2
        failed+=("$name")
    fi
    rm -rf "$scratch"
done

if [ ${#failed[@]} -ne 0 ]; then
    echo "fuzz.sh: failed targets: ${failed[*]}" >&2
    exit 1
fi
echo "fuzz.sh: all targets ran ${seconds}s without failure"
