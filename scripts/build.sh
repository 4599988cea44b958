#!/usr/bin/env bash
# Configures and builds everything into build/.
set -euo pipefail
top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$top"
cmake -S . -B build -G Ninja
cmake --build build
