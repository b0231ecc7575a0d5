#!/bin/sh
# The shipped program links no fake and keeps the HA route registration:
#   shipped_links.sh <updater binary> <fakes library archive>
# Fails when a symbol that the fakes library defines (its own, not the weak copies of inline code
# that every object carries) is defined in the program, or when the HA library's registration object
# is missing from it.
set -eu
program=$1
fakes=$2

strong() { nm --defined-only -g "$1" 2>/dev/null | awk 'NF == 3 && $2 ~ /^[TDBR]$/ { print $3 }' | sort -u; }

strong "$fakes" >"${TMPDIR:-/tmp}/shipped_links.$$.fakes"
strong "$program" >"${TMPDIR:-/tmp}/shipped_links.$$.program"
trap 'rm -f "${TMPDIR:-/tmp}/shipped_links.$$".*' EXIT

if [ ! -s "${TMPDIR:-/tmp}/shipped_links.$$.fakes" ]; then
    echo "no symbols read from $fakes" >&2
    exit 1
fi
found=$(comm -12 "${TMPDIR:-/tmp}/shipped_links.$$.fakes" "${TMPDIR:-/tmp}/shipped_links.$$.program")
if [ -n "$found" ]; then
    echo "$program links the fakes library; it defines:" >&2
    echo "$found" | c++filt >&2
    exit 1
fi
if ! grep -qx HARouteRegistration "${TMPDIR:-/tmp}/shipped_links.$$.program"; then
    echo "$program lacks the HA route registration (HARouteRegistration)" >&2
    exit 1
fi
echo "$program: no fake linked, HA route registered"
