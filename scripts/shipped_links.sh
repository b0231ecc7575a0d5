#!/bin/sh
# The shipped program links no fake, names no fixture and keeps the HA route registration; the test
# build, given as a third argument, links the fakes and reads the fixture folder, so the checks are
# seen to find what they look for:
#   shipped_links.sh <updater binary> <fakes library archive> [<updater test build>]
# A symbol counts when the fakes library defines it (its own, not the weak copies of inline code
# that every object carries); the fixture folder is the test build's fixed one.
set -eu
program=$1
fakes=$2
testbuild=${3:-}
fixtures=/.orba/fakes

tmp=${TMPDIR:-/tmp}/shipped_links.$$
trap 'rm -f "$tmp".*' EXIT

strong() { nm --defined-only -g "$1" 2>/dev/null | awk 'NF == 3 && $2 ~ /^[TDBR]$/ { print $3 }' | sort -u; }

strong "$fakes" >"$tmp.fakes"
if [ ! -s "$tmp.fakes" ]; then
    echo "no symbols read from $fakes" >&2
    exit 1
fi

# has_registration <binary>
has_registration() { strong "$1" | grep -qx HARouteRegistration; }

strong "$program" >"$tmp.program"
found=$(comm -12 "$tmp.fakes" "$tmp.program")
if [ -n "$found" ]; then
    echo "$program links the fakes library; it defines:" >&2
    echo "$found" | c++filt >&2
    exit 1
fi
if grep -qaF "$fixtures" "$program"; then
    echo "$program names the fixture folder $fixtures" >&2
    exit 1
fi
if ! has_registration "$program"; then
    echo "$program lacks the HA route registration (HARouteRegistration)" >&2
    exit 1
fi
echo "$program: no fake linked, no fixture named, HA route registered"

if [ -n "$testbuild" ]; then
    strong "$testbuild" >"$tmp.testbuild"
    if ! comm -12 "$tmp.fakes" "$tmp.testbuild" | grep -q ORBASgDevOpsInstall; then
        echo "$testbuild does not link the fakes library" >&2
        exit 1
    fi
    if ! grep -qaF "$fixtures" "$testbuild"; then
        echo "$testbuild does not name the fixture folder $fixtures" >&2
        exit 1
    fi
    if ! has_registration "$testbuild"; then
        echo "$testbuild lacks the HA route registration (HARouteRegistration)" >&2
        exit 1
    fi
    echo "$testbuild: fakes linked, fixture folder named, HA route registered"
fi
