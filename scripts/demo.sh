#!/usr/bin/env bash
# The agent's main job on this machine: installs what is missing, builds, and runs the agent in
# desktop mode from the build folder until Ctrl+C.
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
cd "$ROOT"
bash scripts/install-deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$(nproc)" --target zeltopanel-sync
exec build/zeltopanel-sync --mode desktop "$@"
