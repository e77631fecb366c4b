#!/usr/bin/env bash
# Installs what is missing, builds, starts the services the tests need, runs every test
# (a normal build, then an ASan+UBSan build of the unit and integration tests), stops the services.
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
cd "$ROOT"
bash scripts/install-deps.sh

JOBS="${JOBS:-$(nproc)}"
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$JOBS"

services_up=0
cleanup() {
  if [ "$services_up" = 1 ]; then bash scripts/services.sh stop || true; fi
}
trap cleanup EXIT
if [ -x scripts/services.sh ] || [ -f scripts/services.sh ]; then
  bash scripts/services.sh start
  services_up=1
fi

status=0
ctest --test-dir build --output-on-failure || status=1

if [ "${ZS_SKIP_SANITIZE:-0}" != 1 ]; then
  cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DZS_SANITIZE=ON >/dev/null
  cmake --build build-asan -j "$JOBS"
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1 \
    ctest --test-dir build-asan --output-on-failure -L 'unit|integration' || status=1
fi
exit $status
