/*
 * Builds the single built-in profile in code: four table mappings from the ERP's source tables to
 * sync targets, plus a setup script that adds a sync_timestamp column, two triggers and an index
 * to each synced table, and a matching rollback script. The local helper table() fills the
 * defaults shared by every mapping (primary key "id", timestamp sync mode) from compact column
 * rows, and callers then add parent links or filters. Both scripts are generated by looping over
 * one table list, so setup and rollback name the same tables. GetBuiltInProfile is the lookup by
 * id that Manager::GetProfile falls back to after memory and the cache file.
 */
#include <initializer_list>

#include "profile/model.h"

namespace zs::profile {

namespace {

struct Col {
  const char* source;
  const char* target;
  const char* type;
  bool required;
  const char* description;
};

// Every mapping built here gets PrimaryKey "id" and SyncMode "timestamp"; ParentTable, ForeignKey
// and Filter are left for the caller to set. The required list fills RequiredColumns separately
// from each column's own required flag, so the two must be kept in step by hand: orcamento lists
// five names and flags the same five columns true.
TableMapping table(const char* source, const char* target, std::initializer_list<const char*> required,
                   std::initializer_list<Col> cols) {
  TableMapping t;
  t.Source = source;
  t.Target = target;
  t.PrimaryKey = "id";
  t.SyncMode = "timestamp";
  for (const char* r : required) t.RequiredColumns.emplace_back(r);
  for (const auto& c : cols) t.Columns.push_back(ColumnMapping{c.source, c.target, c.type, c.required, c.description});
  return t;
}

// The tables that receive sync_timestamp, its triggers and its index. Each script loops over this
// list, so adding a name here adds it to setup, indexes and rollback together; the names match the
// Source of the four mappings below.
const char* const kSyncTables[] = {"orcamento", "venda_item", "venda_pag", "correntista"};

// Row stamps are set in BEFORE triggers: an AFTER trigger that updates its own table is refused by
// the server (error 1442) and would make every write to the ERP table fail.
std::string preparationScript() {
  // The header is SQL comment lines only, so it has no effect when the script is run.
  std::string s =
      "-- ============================================================\n"
      "-- Zelto Quelvar - Setup Script\n"
      "-- Perfil: zelto-quelvar-v1\n"
      "-- Adiciona a coluna sync_timestamp, triggers e índices de sincronização\n"
      "-- ============================================================\n";
  // Per table: add the column, create both triggers, then backfill. The trigger bodies are wrapped
  // in DELIMITER // so the semicolon inside BEGIN...END does not end the CREATE TRIGGER statement
  // early; DELIMITER ; restores the normal terminator.
  for (const char* t : kSyncTables) {
    const std::string n = t;
    s += "\n-- Tabela: " + n + "\n";
    s += "ALTER TABLE " + n + " ADD COLUMN IF NOT EXISTS sync_timestamp TIMESTAMP NULL DEFAULT NULL;\n\n";
    s += "DELIMITER //\n";
    s += "CREATE TRIGGER IF NOT EXISTS trg_" + n + "_sync_insert\n";
    s += "BEFORE INSERT ON " + n + "\nFOR EACH ROW\nBEGIN\n";
    s += "    SET NEW.sync_timestamp = CURRENT_TIMESTAMP;\nEND//\n\n";
    s += "CREATE TRIGGER IF NOT EXISTS trg_" + n + "_sync_update\n";
    s += "BEFORE UPDATE ON " + n + "\nFOR EACH ROW\nBEGIN\n";
    // The update trigger stamps the row when it had no stamp yet, or when the update left
    // sync_timestamp unchanged (NEW equals OLD); an update that writes a different sync_timestamp
    // explicitly keeps that value.
    s += "    IF OLD.sync_timestamp IS NULL OR NEW.sync_timestamp = OLD.sync_timestamp THEN\n";
    s += "        SET NEW.sync_timestamp = CURRENT_TIMESTAMP;\n    END IF;\nEND//\n";
    s += "DELIMITER ;\n\n";
    // Runs after the triggers exist, giving rows written before setup a stamp so a timestamp-mode
    // sync can see them.
    s += "UPDATE " + n + " SET sync_timestamp = CURRENT_TIMESTAMP WHERE sync_timestamp IS NULL;\n";
  }
  // Indexes come in a second loop, after every table has its sync_timestamp column.
  s += "\n-- Índices\n";
  for (const char* t : kSyncTables) {
    const std::string n = t;
    s += "CREATE INDEX IF NOT EXISTS idx_" + n + "_sync ON " + n + " (sync_timestamp);\n";
  }
  return s;
}

// Drops the triggers first, then the indexes. The column drops are emitted only as commented-out
// lines, so running the script as-is keeps the sync_timestamp data.
std::string rollbackScript() {
  std::string s =
      "-- ============================================================\n"
      "-- Zelto Quelvar - Rollback Script\n"
      "-- Perfil: zelto-quelvar-v1\n"
      "-- ============================================================\n\n";
  for (const char* t : kSyncTables) {
    const std::string n = t;
    s += "DROP TRIGGER IF EXISTS trg_" + n + "_sync_insert;\n";
    s += "DROP TRIGGER IF EXISTS trg_" + n + "_sync_update;\n";
  }
  s += "\n";
  for (const char* t : kSyncTables) {
    const std::string n = t;
    s += "DROP INDEX IF EXISTS idx_" + n + "_sync ON " + n + ";\n";
  }
  s += "\n-- ATENÇÃO: faça backup antes de remover as colunas sync_timestamp.\n";
  for (const char* t : kSyncTables) s += "-- ALTER TABLE " + std::string(t) + " DROP COLUMN sync_timestamp;\n";
  return s;
}

}  // namespace

// Assembles the built-in profile; each call builds a fresh value, so callers may change the result
// without affecting later calls.
Profile GetZeltoQuelvarProfile() {
  Profile p;
  p.ID = std::string(kBuiltInProfileID);
  p.Name = "Zelto Quelvar";
  p.Version = "1.0.0";
  p.Vendor = "Zelto Tecnologia";
  p.Description = "Perfil otimizado para sincronização com Quelvar ERP";
  p.Database = DatabaseConfig{"mysql", ">=5.7", {"localhost", "127.0.0.1"}, {3306}};
  p.Features = profile::Features{false, true, false, true, true};

  auto vendas = table("orcamento", "vendas", {"id", "data", "total", "cliente_id", "status"},
                      {
                          {"id", "sale_id", "int", true, "ID da venda"},
                          {"data", "sale_date", "datetime", true, "Data da venda"},
                          {"total", "amount", "decimal", true, "Valor total"},
                          {"cliente_id", "customer_id", "int", true, "ID do cliente"},
                          {"status", "status", "string", true, "Status da venda (F=Finalizado, FP=Finalizado Pago)"},
                          {"observacao", "notes", "string", false, "Observações da venda"},
                          {"desconto", "discount", "decimal", false, "Valor do desconto"},
                          {"acrescimo", "addition", "decimal", false, "Valor do acréscimo"},
                          {"sync_timestamp", "synced_at", "datetime", false, "Timestamp de sincronização"},
                      });
  // Only sales whose status is F or FP are synced; the status column's description gives the
  // meaning of both codes.
  vendas.Filter = "status IN ('F', 'FP')";

  auto items = table("venda_item", "sale_items", {"id", "orcamento_id", "produto_id", "quantidade", "valor_unitario"},
                     {
                         {"id", "item_id", "int", true, "ID do item"},
                         {"orcamento_id", "sale_id", "int", true, "ID da venda (pai)"},
                         {"produto_id", "product_id", "int", true, "ID do produto"},
                         {"quantidade", "quantity", "decimal", true, "Quantidade"},
                         {"valor_unitario", "unit_price", "decimal", true, "Preço unitário"},
                         {"valor_total", "total_price", "decimal", false, "Preço total"},
                         {"desconto", "discount", "decimal", false, "Desconto no item"},
                     });
  // Items and payments are children of orcamento, joined through orcamento_id; the same pair is
  // set on both child mappings.
  items.ParentTable = "orcamento";
  items.ForeignKey = "orcamento_id";

  auto payments = table("venda_pag", "sale_payments", {"id", "orcamento_id", "forma_pag", "valor", "data_pag"},
                        {
                            {"id", "payment_id", "int", true, "ID do pagamento"},
                            {"orcamento_id", "sale_id", "int", true, "ID da venda (pai)"},
                            {"forma_pag", "payment_method", "string", true, "Forma de pagamento"},
                            {"valor", "amount", "decimal", true, "Valor pago"},
                            {"data_pag", "payment_date", "datetime", false, "Data do pagamento"},
                            {"parcela", "installment", "int", false, "Número da parcela"},
                        });
  payments.ParentTable = "orcamento";
  payments.ForeignKey = "orcamento_id";

  auto customers = table("correntista", "customers", {"id", "nome", "cpf_cnpj", "email", "telefone"},
                         {
                             {"id", "customer_id", "int", true, "ID do cliente"},
                             {"nome", "name", "string", true, "Nome completo"},
                             {"cpf_cnpj", "document", "string", true, "CPF ou CNPJ"},
                             {"email", "email", "string", false, "E-mail"},
                             {"telefone", "phone", "string", false, "Telefone"},
                             {"celular", "mobile", "string", false, "Celular"},
                             {"endereco", "address", "string", false, "Endereço"},
                             {"numero", "address_number", "string", false, "Número"},
                             {"bairro", "neighborhood", "string", false, "Bairro"},
                             {"cidade", "city", "string", false, "Cidade"},
                             {"uf", "state", "string", false, "UF"},
                             {"cep", "zipcode", "string", false, "CEP"},
                             {"data_cadastro", "created_at", "datetime", false, "Data de cadastro"},
                         });

  // Order is parent sales first, then its two child tables, then customers; the writer keeps this
  // order in the "tables" array.
  p.Tables = {std::move(vendas), std::move(items), std::move(payments), std::move(customers)};

  // These cover the statements the preparation script issues: ALTER for the column, TRIGGER and
  // CREATE for the triggers and indexes, UPDATE for the backfill.
  p.Setup.RequiredPermissions = {"SELECT", "INSERT", "UPDATE", "CREATE", "ALTER", "TRIGGER"};
  p.Setup.PreparationScript = preparationScript();
  // Reads orcamento, so it fails when that table is missing or unreadable with the configured
  // account.
  p.Setup.ValidationQuery = "SELECT COUNT(*) FROM orcamento LIMIT 1";
  p.Setup.RollbackScript = rollbackScript();
  p.Setup.EstimatedTime = "5-10 minutos";

  // A fixed stamp parsed from constant text, so created_at and updated_at are equal and identical
  // on every build of the profile.
  const auto stamp = parseRFC3339("2026-02-26T00:00:00Z");
  p.CreatedAt = stamp;
  p.UpdatedAt = stamp;
  return p;
}

// Only kBuiltInProfileID matches; any other id, including an empty one, yields "built-in profile
// not found: <id>".
Result<Profile> GetBuiltInProfile(std::string_view id) {
  if (id == kBuiltInProfileID) return GetZeltoQuelvarProfile();
  return errorf("built-in profile not found: {}", id);
}

}  // namespace zs::profile
