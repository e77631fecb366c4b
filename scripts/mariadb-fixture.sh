#!/usr/bin/env bash
# A throwaway MariaDB for tests, benchmarks and the demo: loopback only, ROW binlog with FULL row
# metadata, root reachable over TCP with a password.
#   start  - initialises the data directory when missing, starts the server, waits until it accepts
#            connections; does nothing when it already runs.
#   stop   - shuts the server down; does nothing when it is not running. Data is kept.
#            The server is shared: stop leaves it running while other clients are connected,
#            or when it was marked with "keep" (ZS_MARIADB_FORCE_STOP=1 overrides both).
#   keep   - start, and mark the server long-lived (several people or runs use it).
#   clean  - stop (forced), then remove the state directory.
#   status - exit 0 when the server answers.
# Settings: ZS_MARIADB_DIR (/tmp/zs-mariadb), ZS_TEST_MYSQL_PORT (33306),
# ZS_TEST_MYSQL_PASSWORD (zs-test-root).
set -euo pipefail

DIR="${ZS_MARIADB_DIR:-/tmp/zs-mariadb}"
PORT="${ZS_TEST_MYSQL_PORT:-33306}"
PASS="${ZS_TEST_MYSQL_PASSWORD:-zs-test-root}"
DATA="$DIR/data"
SOCK="$DIR/mariadb.sock"
PIDF="$DIR/mariadb.pid"
LOG="$DIR/error.log"
READY="$DIR/.bootstrapped"

find_bin() {
  local b
  for b in "$@"; do
    if command -v "$b" >/dev/null 2>&1; then command -v "$b"; return 0; fi
    if [ -x "/usr/sbin/$b" ]; then echo "/usr/sbin/$b"; return 0; fi
  done
  echo "mariadb-fixture: none of $* found (install mariadb-server: scripts/install-deps.sh)" >&2
  return 1
}

server_pid() {
  [ -f "$PIDF" ] || return 1
  local pid
  pid="$(cat "$PIDF" 2>/dev/null || true)"
  [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null || return 1
  # A stale pid file may name some other process now.
  grep -qE 'mariadbd|mysqld' "/proc/$pid/comm" 2>/dev/null || return 1
  echo "$pid"
}

# Admin session over the socket as root; the password is passed through the environment so it
# never shows in the process list.
admin() {
  local pw="$PASS"
  [ -f "$READY" ] || pw=""
  MYSQL_PWD="$pw" "$CLIENT" --no-defaults --protocol=socket -S "$SOCK" -uroot "$@"
}

tcp_ping() {
  # A real login: "ping" also succeeds when the password is refused.
  MYSQL_PWD="$PASS" "$CLIENT" --no-defaults --protocol=tcp -h127.0.0.1 -P"$PORT" -uroot \
    --connect-timeout=2 -e "SELECT 1" >/dev/null 2>&1
}

start() {
  if server_pid >/dev/null && tcp_ping; then
    echo "mariadb-fixture: already running on 127.0.0.1:$PORT"
    return 0
  fi
  local mariadbd install_db
  mariadbd="$(find_bin mariadbd mysqld)"
  install_db="$(find_bin mariadb-install-db mysql_install_db)"
  mkdir -p "$DIR"
  local user_opt=()
  # mariadbd refuses to run as root unless told which account to use.
  if [ "$(id -u)" = 0 ]; then user_opt=(--user=root); fi

  if [ ! -d "$DATA/mysql" ]; then
    rm -rf "$DATA" "$READY"
    mkdir -p "$DATA"
    "$install_db" --no-defaults "${user_opt[@]}" --datadir="$DATA" --auth-root-authentication-method=normal \
      --skip-test-db >"$DIR/install.log" 2>&1 || {
      echo "mariadb-fixture: mariadb-install-db failed:" >&2
      tail -n 30 "$DIR/install.log" >&2
      return 1
    }
  fi

  if ! server_pid >/dev/null; then
    rm -f "$SOCK" "$PIDF"
    setsid "$mariadbd" --no-defaults "${user_opt[@]}" \
      --datadir="$DATA" --socket="$SOCK" --pid-file="$PIDF" --log-error="$LOG" \
      --bind-address=127.0.0.1 --port="$PORT" --skip-name-resolve \
      --log-bin="$DIR/binlog" --binlog-format=ROW --binlog-row-metadata=FULL --server-id=1 \
      --binlog-expire-logs-seconds=86400 --max-binlog-size=256M \
      --character-set-server=utf8mb4 --collation-server=utf8mb4_unicode_ci \
      --innodb-buffer-pool-size=256M --innodb-flush-log-at-trx-commit=2 --sync-binlog=0 \
      --max-connections=500 --tmpdir="$DIR" \
      </dev/null >>"$DIR/stdout.log" 2>&1 9>&- &
  fi

  local i
  for i in $(seq 1 240); do
    if [ -S "$SOCK" ] && admin -e "SELECT 1" >/dev/null 2>&1; then break; fi
    if [ "$i" -gt 20 ] && ! server_pid >/dev/null; then
      echo "mariadb-fixture: server did not start; log:" >&2
      tail -n 30 "$LOG" >&2 || true
      return 1
    fi
    sleep 0.25
  done

  if [ ! -f "$READY" ]; then
    local q="${PASS//\\/\\\\}"
    q="${q//\'/\'\'}"
    admin <<SQL
ALTER USER 'root'@'localhost' IDENTIFIED BY '$q';
CREATE USER IF NOT EXISTS 'root'@'127.0.0.1';
ALTER USER 'root'@'127.0.0.1' IDENTIFIED BY '$q';
GRANT ALL PRIVILEGES ON *.* TO 'root'@'127.0.0.1' WITH GRANT OPTION;
FLUSH PRIVILEGES;
SQL
    touch "$READY"
  fi

  for i in $(seq 1 120); do
    if tcp_ping; then
      echo "mariadb-fixture: running on 127.0.0.1:$PORT (socket $SOCK)"
      return 0
    fi
    sleep 0.25
  done
  echo "mariadb-fixture: server runs but 127.0.0.1:$PORT refuses root with the configured password" >&2
  echo "  (the data directory was set up with another password? run: $0 clean)" >&2
  return 1
}

stop() {
  local pid
  if ! pid="$(server_pid)"; then
    echo "mariadb-fixture: not running"
    return 0
  fi
  if [ "${ZS_MARIADB_FORCE_STOP:-0}" != 1 ]; then
    if [ -f "$DIR/.keep" ]; then
      echo "mariadb-fixture: marked keep; left running (ZS_MARIADB_FORCE_STOP=1 to stop it)"
      return 0
    fi
    local others
    others="$(admin -N -e "SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE COMMAND <> 'Daemon' AND ID <> CONNECTION_ID() AND USER NOT IN ('system user', 'event_scheduler')" 2>/dev/null || echo 0)"
    if [ "${others:-0}" -gt 0 ]; then
      echo "mariadb-fixture: $others other client connection(s) open; left running"
      return 0
    fi
  fi
  admin shutdown >/dev/null 2>&1 || true
  MYSQL_PWD="$PASS" "$ADMIN" --no-defaults --protocol=socket -S "$SOCK" -uroot shutdown >/dev/null 2>&1 ||
    kill -TERM "$pid" 2>/dev/null || true
  local i
  for i in $(seq 1 240); do
    kill -0 "$pid" 2>/dev/null || { echo "mariadb-fixture: stopped"; return 0; }
    sleep 0.25
  done
  kill -KILL "$pid" 2>/dev/null || true
  echo "mariadb-fixture: killed after 60 s"
}

CLIENT="$(find_bin mariadb mysql)"
ADMIN="$(find_bin mariadb-admin mysqladmin)"

# Concurrent starts/stops from several test runs take turns.
lock() {
  mkdir -p "$DIR"
  exec 9>"$DIR/.lock"
  flock 9
}

case "${1:-}" in
  start) lock; start ;;
  stop) [ -d "$DIR" ] || { echo "mariadb-fixture: not running"; exit 0; }; lock; stop ;;
  keep) lock; start; touch "$DIR/.keep" ;;
  clean) if [ -d "$DIR" ]; then lock; ZS_MARIADB_FORCE_STOP=1 stop; fi; rm -rf "$DIR"; echo "mariadb-fixture: removed $DIR" ;;
  status) tcp_ping ;;
  *) echo "usage: $0 start|stop|keep|clean|status" >&2; exit 2 ;;
esac
