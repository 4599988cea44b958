#!/usr/bin/env bash
# Sets up, builds and runs every test (host unit tests, peer checks, QEMU boots, modules).
set -euo pipefail
top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
"$top/scripts/setup.sh"
"$top/scripts/build.sh"
cd "$top/build"
ctest --output-on-failure -j"$(nproc)" --timeout 600
