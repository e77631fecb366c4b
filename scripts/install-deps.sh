#!/usr/bin/env bash
# Installs every Debian package the build, tests, benchmarks and demo need. Idempotent.
set -euo pipefail
PKGS=(
  build-essential cmake pkg-config git ca-certificates curl
  libmariadb-dev libpq-dev libsqlite3-dev libboost1.81-dev libcurl4-openssl-dev
  nlohmann-json3-dev libyaml-cpp-dev libssl-dev libdeflate-dev libfmt-dev libre2-dev
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  mariadb-server mariadb-client postgresql sqlite3 python3 wrk
)
missing=()
for p in "${PKGS[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "install-deps: installing ${missing[*]}"
  SUDO=""; [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
# The packaged MariaDB and PostgreSQL services are not used: tests and the demo start their own throwaway servers.
