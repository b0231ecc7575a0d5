#!/usr/bin/env bash
# Installs the Debian packages that building and testing need, when some are missing. Quiet when all are there.
set -euo pipefail

packages=(
    cmake ninja-build g++ pkg-config make
    libicu-dev libxml2-dev libjson-c-dev libsodium-dev libsgutils2-dev smp-utils
    libgtest-dev libgmock-dev libbenchmark-dev
    bubblewrap e2fsprogs util-linux mount xz-utils python3 python3-pytest python3-pytest-xdist
    strace                  # the fault tests catch the updater's own mount calls
    clang libclang-rt-dev   # make fuzz: libFuzzer and the sanitizers' runtimes come with compiler-rt
)

missing=()
for p in "${packages[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
        missing+=("$p")
    fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -ne 0 ]; then
    echo "deps.sh: missing packages (${missing[*]}); run as root to install them" >&2
    exit 1
fi
echo "deps.sh: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
apt-get update -q >/dev/null || true
apt-get install -y -q --no-install-recommends "${missing[@]}" >/dev/null
