#!/usr/bin/env bash
# Sets up, builds the image with the demo (test) kernel and boots it in QEMU.
set -euo pipefail
top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
"$top/scripts/setup.sh"
"$top/scripts/build.sh"
exec "$top/build/bin/zk-qemu" "$top/build/demo.img" --via entry64 --append "console=ttyS0 demo" "$@"
