#!/usr/bin/env bash
# The agent end to end on this machine: a generated ERP database on the throwaway MariaDB, the
# development dashboard, and the agent registering it over its own HTTP API and syncing it.
# Runs until Ctrl+C, which stops everything it started.
# Settings: ZS_DEMO_PORT (agent API, 18282), ZS_DEMO_DIR (work folder, a new temp folder),
# ZS_DEMO_ROWS (sales, 5000).
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
cd "$ROOT"

AGENT_PORT="${ZS_DEMO_PORT:-18282}"
ROWS="${ZS_DEMO_ROWS:-5000}"
WORK="${ZS_DEMO_DIR:-$(mktemp -d /tmp/zs-demo-XXXXXX)}"
DBNAME="quelvar_demo"
API_KEY="demo-$(head -c 12 /dev/urandom | od -An -tx1 | tr -d ' \n')"
MYSQL_HOST="${ZS_TEST_MYSQL_HOST:-127.0.0.1}"
MYSQL_PORT="${ZS_TEST_MYSQL_PORT:-33306}"
MYSQL_USER="${ZS_TEST_MYSQL_USER:-root}"
MYSQL_PASSWORD="${ZS_TEST_MYSQL_PASSWORD-zs-test-root}"

[[ "$ROWS" =~ ^[0-9]+$ ]] && [ "$ROWS" -ge 10 ] && [ "$ROWS" -le 1000000 ] || { echo "demo: ZS_DEMO_ROWS must be 10..1000000" >&2; exit 2; }
[[ "$AGENT_PORT" =~ ^[0-9]+$ ]] || { echo "demo: ZS_DEMO_PORT must be a number" >&2; exit 2; }

say() { printf '\n== %s\n' "$*"; }
die() { printf 'demo: %s\n' "$*" >&2; exit 1; }

PIDS=()
cleanup() {
  trap - EXIT INT TERM
  printf '\ndemo: stopping...\n'
  for ((i = ${#PIDS[@]} - 1; i >= 0; i--)); do
    kill "${PIDS[$i]}" 2>/dev/null || true
    wait "${PIDS[$i]}" 2>/dev/null || true
  done
  # A fixture that was already running belongs to someone else (tests): leave it up.
  [ "${STARTED_FIXTURE:-0}" = 1 ] && bash scripts/mariadb-fixture.sh stop >/dev/null 2>&1 || true
  printf 'demo: stopped (files kept in %s)\n' "$WORK"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

say "Dependências"
bash scripts/install-deps.sh

say "Compilação"
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "${ZS_BUILD_JOBS:-$(nproc)}" --target zeltopanel-sync devdash

say "MariaDB de teste"
export MYSQL_PWD="$MYSQL_PASSWORD"
sqlc() { mariadb -h "$MYSQL_HOST" -P "$MYSQL_PORT" -u "$MYSQL_USER" --batch --skip-column-names "$@"; }
if ! sqlc -e 'SELECT 1' >/dev/null 2>&1; then
  STARTED_FIXTURE=1
  bash scripts/mariadb-fixture.sh start
fi

say "Banco ERP gerado ($DBNAME)"
sqlc <<SQL
SET SESSION sql_mode = '';
DROP DATABASE IF EXISTS \`$DBNAME\`;
CREATE DATABASE \`$DBNAME\` CHARACTER SET utf8mb4 COLLATE utf8mb4_unicode_ci;
USE \`$DBNAME\`;

CREATE TABLE correntista (
  id INT PRIMARY KEY, nome VARCHAR(120) NOT NULL, cpf_cnpj VARCHAR(20) NOT NULL,
  email VARCHAR(120) NULL, telefone VARCHAR(20) NULL, celular VARCHAR(20) NULL,
  endereco VARCHAR(120) NULL, numero VARCHAR(10) NULL, bairro VARCHAR(60) NULL,
  cidade VARCHAR(60) NULL, uf CHAR(2) NULL, cep VARCHAR(9) NULL, data_cadastro DATETIME NULL,
  sync_timestamp DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP ON UPDATE CURRENT_TIMESTAMP
) ENGINE=InnoDB;
CREATE TABLE orcamento (
  id INT PRIMARY KEY, data DATETIME NOT NULL, total DECIMAL(12,2) NOT NULL, cliente_id INT NOT NULL,
  status VARCHAR(2) NOT NULL, observacao VARCHAR(255) NULL, desconto DECIMAL(12,2) NULL,
  acrescimo DECIMAL(12,2) NULL,
  sync_timestamp DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP ON UPDATE CURRENT_TIMESTAMP
) ENGINE=InnoDB;
CREATE TABLE venda_item (
  id INT PRIMARY KEY, orcamento_id INT NOT NULL, produto_id INT NOT NULL, quantidade DECIMAL(12,3) NOT NULL,
  valor_unitario DECIMAL(12,2) NOT NULL, valor_total DECIMAL(12,2) NULL, desconto DECIMAL(12,2) NULL,
  sync_timestamp DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP ON UPDATE CURRENT_TIMESTAMP,
  KEY idx_venda_item_orc (orcamento_id)
) ENGINE=InnoDB;
CREATE TABLE venda_pag (
  id INT PRIMARY KEY, orcamento_id INT NOT NULL, forma_pag VARCHAR(20) NOT NULL, valor DECIMAL(12,2) NOT NULL,
  data_pag DATETIME NULL, parcela INT NULL,
  sync_timestamp DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP ON UPDATE CURRENT_TIMESTAMP,
  KEY idx_venda_pag_orc (orcamento_id)
) ENGINE=InnoDB;

SET @clientes = GREATEST(100, $ROWS DIV 2);
INSERT INTO correntista
SELECT s.seq,
  CONCAT(ELT(1 + s.seq % 16, 'Ana', 'João', 'Maria', 'José', 'Francisca', 'Antônio', 'Adriana', 'Carlos',
             'Juliana', 'Paulo', 'Márcia', 'Luiz', 'Fernanda', 'Sebastião', 'Patrícia', 'Raimundo'), ' ',
         ELT(1 + (s.seq DIV 16) % 12, 'da Silva', 'dos Santos', 'Oliveira', 'Souza', 'Rodrigues', 'Ferreira',
             'Alves', 'Pereira', 'Lima', 'Gomes', 'Conceição', 'Araújo')),
  IF(s.seq % 7 = 0,
     CONCAT(LPAD(s.seq % 100, 2, '0'), '.', LPAD(s.seq % 1000, 3, '0'), '.', LPAD((s.seq * 7) % 1000, 3, '0'), '/0001-', LPAD(s.seq % 100, 2, '0')),
     CONCAT(LPAD(s.seq % 1000, 3, '0'), '.', LPAD((s.seq * 3) % 1000, 3, '0'), '.', LPAD((s.seq * 11) % 1000, 3, '0'), '-', LPAD(s.seq % 100, 2, '0'))),
  IF(s.seq % 5 = 0, NULL, CONCAT('cliente', s.seq, '@', ELT(1 + s.seq % 4, 'gmail.com', 'hotmail.com', 'uol.com.br', 'bol.com.br'))),
  CONCAT('(', ELT(1 + s.seq % 6, '11', '21', '31', '41', '51', '71'), ') 3', LPAD(s.seq % 1000, 3, '0'), '-', LPAD((s.seq * 13) % 10000, 4, '0')),
  IF(s.seq % 3 = 0, NULL, CONCAT('(', ELT(1 + s.seq % 6, '11', '21', '31', '41', '51', '71'), ') 9', LPAD((s.seq * 17) % 10000, 4, '0'), '-', LPAD((s.seq * 19) % 10000, 4, '0'))),
  CONCAT(ELT(1 + s.seq % 6, 'Rua das Flores', 'Av. Brasil', 'Rua XV de Novembro', 'Av. Paulista', 'Rua da Conceição', 'Travessa São João')),
  CAST(1 + s.seq % 2000 AS CHAR),
  ELT(1 + s.seq % 6, 'Centro', 'Jardim América', 'Vila Nova', 'Boa Vista', 'Santa Cecília', 'Liberdade'),
  ELT(1 + s.seq % 6, 'São Paulo', 'Rio de Janeiro', 'Belo Horizonte', 'Curitiba', 'Porto Alegre', 'Salvador'),
  ELT(1 + s.seq % 6, 'SP', 'RJ', 'MG', 'PR', 'RS', 'BA'),
  CONCAT(LPAD((s.seq * 37) % 100000, 5, '0'), '-', LPAD(s.seq % 1000, 3, '0')),
  CASE WHEN s.seq % 97 = 0 THEN '0000-00-00 00:00:00' WHEN s.seq % 11 = 0 THEN NULL
       ELSE TIMESTAMP('2022-01-01') + INTERVAL (s.seq * 7919) % (3 * 365 * 86400) SECOND END,
  NOW()
FROM seq_1_to_1000000 s WHERE s.seq <= @clientes;

INSERT INTO orcamento
SELECT s.seq, TIMESTAMP('2024-01-01') + INTERVAL (s.seq * 104729) % (700 * 86400) SECOND,
  0, 1 + (s.seq * 31) % @clientes,
  ELT(1 + s.seq % 10, 'F', 'FP', 'F', 'FP', 'F', 'FP', 'F', 'FP', 'C', 'A'),
  IF(s.seq % 4 = 0, NULL, ELT(1 + s.seq % 4, '', 'Entregar no período da manhã', 'Cliente retira na loja', 'Pagamento na entrega')),
  IF(s.seq % 6 = 0, NULL, ROUND((s.seq % 50) * 0.5, 2)), IF(s.seq % 9 = 0, ROUND((s.seq % 20) * 0.25, 2), NULL), NOW()
FROM seq_1_to_1000000 s WHERE s.seq <= $ROWS;

INSERT INTO venda_item
SELECT (o.id - 1) * 3 + k.seq, o.id, 1000 + (o.id * k.seq * 17) % 800, 1 + (o.id + k.seq) % 5,
  ROUND(4.9 + ((o.id * 7 + k.seq * 13) % 4000) / 10, 2), 0,
  IF((o.id + k.seq) % 8 = 0, NULL, ROUND(((o.id + k.seq) % 5) * 0.5, 2)), NOW()
FROM orcamento o JOIN seq_1_to_3 k ON k.seq <= 1 + o.id % 3;
UPDATE venda_item SET valor_total = ROUND(quantidade * valor_unitario - COALESCE(desconto, 0), 2);
UPDATE orcamento o JOIN (SELECT orcamento_id, SUM(valor_total) t FROM venda_item GROUP BY orcamento_id) i
  ON i.orcamento_id = o.id SET o.total = i.t;

INSERT INTO venda_pag
SELECT (o.id - 1) * 2 + k.seq, o.id,
  ELT(1 + (o.id + k.seq) % 5, 'PIX', 'DINHEIRO', 'CARTAO_CREDITO', 'CARTAO_DEBITO', 'BOLETO'),
  IF(o.id % 4 = 0, ROUND(o.total / 2, 2), o.total),
  CASE WHEN o.id % 211 = 0 THEN '0000-00-00 00:00:00' WHEN o.id % 13 = 0 THEN NULL ELSE o.data + INTERVAL k.seq DAY END,
  IF(o.id % 4 = 0, k.seq, NULL), NOW()
FROM orcamento o JOIN seq_1_to_2 k ON k.seq <= IF(o.id % 4 = 0, 2, 1);

CREATE TABLE IF NOT EXISTS _zelto_deletion_log (
  id BIGINT AUTO_INCREMENT PRIMARY KEY, source_table VARCHAR(64) NOT NULL, external_id VARCHAR(128) NOT NULL,
  deleted_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
  INDEX idx_source_table (source_table), INDEX idx_deleted_at (deleted_at)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;
DROP TRIGGER IF EXISTS \`trg_venda_item_zelto_delete\`;
CREATE TRIGGER \`trg_venda_item_zelto_delete\` AFTER DELETE ON \`venda_item\` FOR EACH ROW
  INSERT INTO \`_zelto_deletion_log\` (source_table, external_id) VALUES ('venda_item', OLD.\`id\`);
SQL

declare -A SOURCE_SQL=(
  [vendas]="SELECT COUNT(*) FROM orcamento"  # the preset path sends every row; `filter` is not part of its query
  [sale_items]="SELECT COUNT(*) FROM venda_item"
  [sale_payments]="SELECT COUNT(*) FROM venda_pag"
  [customers]="SELECT COUNT(*) FROM correntista"
)
TARGETS=(vendas sale_items sale_payments customers)
for t in "${TARGETS[@]}"; do printf '  %-14s %s linhas\n' "$t" "$(sqlc "$DBNAME" -e "${SOURCE_SQL[$t]}")"; done

say "Preset e dashboard de desenvolvimento"
mkdir -p "$WORK/devdash-data" "$WORK/profiles" "$WORK/agent"
cat >"$WORK/profiles/zelto-quelvar-v1.json" <<'JSON'
{
  "id": "zelto-quelvar-v1",
  "name": "Zelto Quelvar (demo)",
  "version": "1.0.0",
  "vendor": "Zelto Tecnologia",
  "description": "Preset de demonstração: colunas incrementais e exclusões por trigger_log em venda_item",
  "database": {"type": "mysql", "min_version": ">=5.7", "hosts": ["localhost", "127.0.0.1"], "ports": [3306]},
  "tables": [
    {"source": "orcamento", "target": "vendas", "primary_key": "id", "sync_mode": "timestamp",
     "incremental_column": "sync_timestamp", "filter": "status IN ('F', 'FP')",
     "required_columns": ["id", "data", "total", "cliente_id", "status"],
     "columns": [
       {"source": "id", "target": "sale_id", "type": "int", "required": true},
       {"source": "data", "target": "sale_date", "type": "datetime", "required": true},
       {"source": "total", "target": "amount", "type": "decimal", "required": true},
       {"source": "cliente_id", "target": "customer_id", "type": "int", "required": true},
       {"source": "status", "target": "status", "type": "string", "required": true},
       {"source": "observacao", "target": "notes", "type": "string"},
       {"source": "desconto", "target": "discount", "type": "decimal"},
       {"source": "acrescimo", "target": "addition", "type": "decimal"},
       {"source": "sync_timestamp", "target": "synced_at", "type": "datetime"}]},
    {"source": "venda_item", "target": "sale_items", "primary_key": "id", "sync_mode": "timestamp",
     "incremental_column": "sync_timestamp", "parent_table": "orcamento", "foreign_key": "orcamento_id",
     "deletion_mode": "trigger_log", "deletion_key": "id",
     "required_columns": ["id", "orcamento_id", "produto_id", "quantidade", "valor_unitario"],
     "columns": [
       {"source": "id", "target": "item_id", "type": "int", "required": true},
       {"source": "orcamento_id", "target": "sale_id", "type": "int", "required": true},
       {"source": "produto_id", "target": "product_id", "type": "int", "required": true},
       {"source": "quantidade", "target": "quantity", "type": "decimal", "required": true},
       {"source": "valor_unitario", "target": "unit_price", "type": "decimal", "required": true},
       {"source": "valor_total", "target": "total_price", "type": "decimal"},
       {"source": "desconto", "target": "discount", "type": "decimal"}]},
    {"source": "venda_pag", "target": "sale_payments", "primary_key": "id", "sync_mode": "timestamp",
     "incremental_column": "sync_timestamp", "parent_table": "orcamento", "foreign_key": "orcamento_id",
     "required_columns": ["id", "orcamento_id", "forma_pag", "valor"],
     "columns": [
       {"source": "id", "target": "payment_id", "type": "int", "required": true},
       {"source": "orcamento_id", "target": "sale_id", "type": "int", "required": true},
       {"source": "forma_pag", "target": "payment_method", "type": "string", "required": true},
       {"source": "valor", "target": "amount", "type": "decimal", "required": true},
       {"source": "data_pag", "target": "payment_date", "type": "datetime"},
       {"source": "parcela", "target": "installment", "type": "int"}]},
    {"source": "correntista", "target": "customers", "primary_key": "id", "sync_mode": "timestamp",
     "incremental_column": "sync_timestamp",
     "required_columns": ["id", "nome", "cpf_cnpj"],
     "columns": [
       {"source": "id", "target": "customer_id", "type": "int", "required": true},
       {"source": "nome", "target": "name", "type": "string", "required": true},
       {"source": "cpf_cnpj", "target": "document", "type": "string", "required": true},
       {"source": "email", "target": "email", "type": "string"},
       {"source": "telefone", "target": "phone", "type": "string"},
       {"source": "celular", "target": "mobile", "type": "string"},
       {"source": "endereco", "target": "address", "type": "string"},
       {"source": "numero", "target": "address_number", "type": "string"},
       {"source": "bairro", "target": "neighborhood", "type": "string"},
       {"source": "cidade", "target": "city", "type": "string"},
       {"source": "uf", "target": "state", "type": "string"},
       {"source": "cep", "target": "zipcode", "type": "string"},
       {"source": "data_cadastro", "target": "created_at", "type": "datetime"}]}
  ]
}
JSON
cat >"$WORK/keys.json" <<JSON
[{"apiKey": "$API_KEY",
  "company": {"id": 42, "name": "Comercial Exemplo Ltda", "document": "12.345.678/0001-90",
              "documentDigits": "12345678000190", "syncPurgedAt": "", "apiKeyName": "demo"},
  "account": {"id": 4200, "slug": "comercial-exemplo", "name": "Comercial Exemplo"},
  "databaseName": "$DBNAME", "profile": "zelto-quelvar-v1", "active": true}]
JSON
ADMIN_TOKEN="$(head -c 16 /dev/urandom | od -An -tx1 | tr -d ' \n')"
(umask 077 && printf '%s\n' "$ADMIN_TOKEN" >"$WORK/devdash.admin-token")
build/tools/devdash/devdash --listen 127.0.0.1:0 --data "$WORK/devdash-data" --profiles "$WORK/profiles" \
  --keys "$WORK/keys.json" --port-file "$WORK/devdash.port" --admin-token "$ADMIN_TOKEN" \
  >"$WORK/devdash.log" 2>&1 &
PIDS+=($!)
for _ in $(seq 100); do [ -s "$WORK/devdash.port" ] && break; sleep 0.1; done
[ -s "$WORK/devdash.port" ] || die "devdash did not start (see $WORK/devdash.log)"
DASH="http://127.0.0.1:$(cat "$WORK/devdash.port")"
echo "  devdash em $DASH"

say "Agente"
cp build/zeltopanel-sync "$WORK/agent/"
cat >"$WORK/agent/config.yaml" <<YAML
client:
    name: Demo Quelvar
    auto_start: false
server:
    api_url: $DASH/api/v1
    timeout: 30
    retry_attempts: 3
    batch_size: 500
scheduler:
    enabled: false
    sync_interval_minutes: 30
    max_parallel_jobs: 2
YAML
(cd "$WORK/agent" && exec ./zeltopanel-sync --mode desktop --port "$AGENT_PORT") >"$WORK/agent.log" 2>&1 &
PIDS+=($!)
API="http://127.0.0.1:$AGENT_PORT/api/v1"
for _ in $(seq 150); do curl -sf "$API/health" >/dev/null 2>&1 && break; sleep 0.2; done
curl -sf "$API/health" >/dev/null || die "the agent did not answer on $API (see $WORK/agent.log)"
TOKEN_HEADER=()
[ -s "$WORK/agent/api_token" ] && TOKEN_HEADER=(-H "Authorization: Bearer $(cat "$WORK/agent/api_token")")

# call METHOD PATH [BODY]: the reply body; fails on an HTTP error.
call() {
  local out code
  out="$(curl -s -w '\n%{http_code}' -X "$1" "${TOKEN_HEADER[@]}" -H 'Content-Type: application/json' \
    ${3:+--data-binary "$3"} "$API$2")"
  code="${out##*$'\n'}"
  out="${out%$'\n'*}"
  [[ "$code" =~ ^2 ]] || die "$1 $2 -> HTTP $code: $out"
  printf '%s' "$out"
}
jget() { python3 -c 'import json,sys; d=json.load(sys.stdin); print(d'"$1"')'; }

say "Servidor e conexão via API"
SERVER_BODY="$(python3 - "$MYSQL_HOST" "$MYSQL_PORT" "$MYSQL_USER" "$MYSQL_PASSWORD" <<'PY'
import json, sys
print(json.dumps({"name": "MariaDB demo", "type": "mysql", "host": sys.argv[1], "port": int(sys.argv[2]),
                  "username": sys.argv[3], "password": sys.argv[4]}))
PY
)"
SERVER_ID="$(call POST /servers "$SERVER_BODY" | jget '["id"]')"
echo "  servidor $SERVER_ID"
CONN_BODY="$(python3 - "$SERVER_ID" "$DBNAME" "$API_KEY" "$WORK/profiles/zelto-quelvar-v1.json" <<'PY'
import json, sys
print(json.dumps({"name": "Loja Demo", "server_id": sys.argv[1], "database": sys.argv[2], "api_key": sys.argv[3],
                  "profile_id": "zelto-quelvar-v1", "sync_mode": "auto",
                  "profile_json": open(sys.argv[4], encoding="utf-8").read()}))
PY
)"
CONN="$(call POST /connections "$CONN_BODY")"
CONN_ID="$(printf '%s' "$CONN" | jget '["id"]')"
echo "  conexão $CONN_ID (modo $(printf '%s' "$CONN" | jget '["sync_mode"]'), $(printf '%s' "$CONN" | jget '["db_version"]'))"
call POST "/connections/$CONN_ID/start" >/dev/null
echo "  worker: $(call GET "/connections/$CONN_ID/stats" | jget '["current_mode"]')"

last_sync() { call GET "/connections/$CONN_ID" | jget '["last_sync"]'; }
# The cycle writes the connection's last_sync when it ends.
run_sync() {
  local before
  before="$(last_sync)"
  call POST /sync/start >/dev/null
  for _ in $(seq 600); do
    sleep 1
    [ "$(call GET /sync/status | jget '["running"]')" = "False" ] || continue
    # Finished: the connection's stamp moved, or nothing has run for a while (a failed cycle).
    [ "$(last_sync)" != "$before" ] && return 0
    idle=$((${idle:-0} + 1))
    [ "$idle" -ge 10 ] && { idle=0; return 0; }
  done
  die "the sync did not finish in 10 minutes (see $WORK/agent.log)"
}

report() {
  local tables
  tables="$(curl -sf -H "X-Admin-Token: $ADMIN_TOKEN" "$DASH/admin/tables")"
  printf '  %-14s %10s %10s\n' tabela origem dashboard
  local all=0
  for t in "${TARGETS[@]}"; do
    local src dst
    src="$(sqlc "$DBNAME" -e "${SOURCE_SQL[$t]}")"
    dst="$(printf '%s' "$tables" | python3 -c 'import json,sys; print(sum(r["records"] for r in json.load(sys.stdin) if r["table"] == sys.argv[1]))' "$t")"
    printf '  %-14s %10s %10s %s\n' "$t" "$src" "$dst" "$([ "$src" = "$dst" ] && echo ok || echo DIFERENTE)"
    [ "$src" = "$dst" ] || all=1
  done
  return $all
}

say "Sincronização"
run_sync
report || echo "  (contagens diferentes: veja $WORK/agent.log)"

say "Exclusões (trigger_log em venda_item)"
sqlc "$DBNAME" -e "DELETE FROM venda_item WHERE id % 500 = 0"
echo "  $(sqlc "$DBNAME" -e "SELECT COUNT(*) FROM _zelto_deletion_log") exclusões registradas; nova sincronização"
run_sync
report || echo "  (contagens diferentes: veja $WORK/agent.log)"

say "Pronto"
echo "  console:  http://127.0.0.1:$AGENT_PORT/"
echo "  devdash:  $DASH (X-Admin-Token em $WORK/devdash.admin-token; logs em $WORK/*.log)"
echo "  Ctrl+C encerra tudo."
wait "${PIDS[@]}"
