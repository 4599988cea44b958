#!/usr/bin/env bash
# Sets up, builds the image with the demo (test) kernel and boots it in QEMU
# through the test loader's 64-bit entry; the kernel's report appears on the
# terminal and the exit status is the kernel's verdict (0 = ok).
set -euo pipefail
top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
"$top/scripts/setup.sh"
cmake -S "$top" -B "$top/build" -G Ninja
# Only what the demo needs: the image, the loader and zk-qemu.
cmake --build "$top/build" --target zk_demo_image zk_test_loader zk-qemu
exec "$top/build/bin/zk-qemu" "$top/build/demo.img" --via entry64 --append "console=ttyS0 demo" "$@"
