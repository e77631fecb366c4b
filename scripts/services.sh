#!/usr/bin/env bash
# Starts/stops the services the integration tests share: a throwaway MariaDB on loopback.
# Test programs that need a dashboard start their own devdash on a free port.
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
cmd="${1:-}"
case "$cmd" in
  start)
    if [ -f "$ROOT/scripts/mariadb-fixture.sh" ]; then bash "$ROOT/scripts/mariadb-fixture.sh" start; fi
    ;;
  stop)
    if [ -f "$ROOT/scripts/mariadb-fixture.sh" ]; then bash "$ROOT/scripts/mariadb-fixture.sh" stop; fi
    ;;
  *) echo "usage: $0 start|stop" >&2; exit 2 ;;
esac
