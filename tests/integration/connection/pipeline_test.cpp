// Table passes, the deletion drain and the preset cycle against the MariaDB fixture and devdash.
#include <gtest/gtest.h>

#include <filesystem>

#include "activity/logger.h"
#include "cloud/base.h"
#include "cloud/transport.h"
#include "connection/deletion_drain.h"
#include "connection/preset_sync.h"
#include "connection/table_sync.h"
#include "connection/watermark.h"
#include "platform/sql/local_db.h"
#include "support/devdash.h"
#include "support/mariadb.h"
#include "support/process.h"

namespace fs = std::filesystem;
using namespace zs;
using namespace zs::connection;

namespace {

// Runs real table passes from a scratch MariaDB database to the shared dashboard. Each pass writes
// its watermark into a fresh local database in a temporary directory. The activity log's messages
// are the main thing checked.
class Pipeline : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The backoff base is set to 1ms, so retry schedules complete quickly while keeping their
    // attempt counts.
    cloud::setBackoffBase(std::chrono::milliseconds(1));
    // Kept as a raw static pointer and not a unique_ptr so that the dash reference member can bind
    // to it. This works only because gtest runs SetUpTestSuite before constructing any fixture.
    dashPtr = new test::Devdash();
  }
  static void TearDownTestSuite() {
    delete dashPtr;
    dashPtr = nullptr;
  }

  void SetUp() override {
    ASSERT_TRUE(dash.running()) << dash.error();
    ASSERT_TRUE(src.ok()) << src.error();
    dash.reset();
    cloud::SetCloudAPIBase(dash.apiBase());
    // mkdtemp overwrites the XXXXXX in place, so the template must be a writable array and not a
    // string literal.
    char tmpl[] = "/tmp/zs-pipe-XXXXXX";
    dir = mkdtemp(tmpl);
    auto l = sql::OpenLocalDB(dir + "/connections.db");
    ASSERT_TRUE(l.ok()) << l.error().text();
    local = *l;
    // The watermark tables must exist before any pass reads or writes a watermark.
    ASSERT_TRUE(ensureWatermarkSchema(*local).ok());
    conn.ID = "c1";
    conn.Name = "loja";
    conn.APIKey = test::Devdash::kKey;
    conn.Database = src.name();
    Server s;
    auto st = testsupport::mariadbSettings();
    s.Type = "mysql";
    s.Host = st.host;
    s.Port = st.port;
    s.Username = st.user;
    s.Password = st.password;
    conn.Server = s;
    // The source table is recreated for every test, so rows and timestamps from earlier tests
    // cannot reach the first full pass.
    exec("DROP TABLE IF EXISTS vendas");
    exec("CREATE TABLE vendas (id INT PRIMARY KEY, total DECIMAL(10,2), nome VARCHAR(40), "
         "atualizado DATETIME NOT NULL)");
  }
  void TearDown() override {
    if (local) local->close();
    fs::remove_all(dir);
  }

  void exec(const std::string& q) {
    auto r = src.db().exec(Context::background(), q);
    ASSERT_TRUE(r.ok()) << q << ": " << r.error().text();
  }
  // Rows id 1..n, one second apart, all in the past.
  void fill(int from, int to) {
    // seq_<from>_to_<to> is a MariaDB sequence table that yields the integers in that range. Row n
    // gets total n*1.5 and a timestamp n seconds after a fixed base.
    exec(fmt::format("INSERT INTO vendas SELECT seq, seq * 1.5, CONCAT('cliente ', seq), "
                     "TIMESTAMP('2024-01-01') + INTERVAL seq SECOND FROM seq_{}_to_{}",
                     from, to));
  }

  profile::TableMapping mapping(const std::string& incr = "atualizado") {
    profile::TableMapping m;
    m.Source = "vendas";
    m.Target = "vendas";
    m.IncrementalColumn = incr;
    return m;
  }

  // Builds a TableSyncInput that points at this fixture's members and runs one pass. A zero limit
  // is passed as-is to syncOneTable. The 60-second client lives only for the duration of the call.
  TableSyncResult pass(const profile::TableMapping& m, const std::string& version = "1.0",
                       std::chrono::nanoseconds limit = std::chrono::nanoseconds(0)) {
    http::Client client(std::chrono::seconds(60));
    TableSyncInput in;
    in.local = local.get();
    in.source = &src.db();
    in.conn = &conn;
    in.mapping = &m;
    in.batchURL = dash.apiBase() + "/sync/batch";
    in.client = &client;
    in.log = &log;
    in.presetVersion = version;
    in.timeLimit = limit;
    return syncOneTable(in);
  }

  // Sums the record counts of every dashboard table entry named table.
  int64_t dashCount(const std::string& table) {
    int64_t n = 0;
    for (auto& t : dash.admin("GET", "/tables"))
      if (t["table"] == table) n += t["records"].get<int64_t>();
    return n;
  }
  // Searches every log entry kept so far, so a message from any earlier pass in the same test also
  // matches.
  bool logged(const std::string& text) {
    for (auto& e : log.GetEntries(0))
      if (e.Message.find(text) != std::string::npos) return true;
    return false;
  }
  Watermark wm(const std::string& target = "vendas") { return GetWatermark(*local, conn.ID, target).value(); }

  inline static test::Devdash* dashPtr = nullptr;
  // Bound at fixture construction from the suite-wide pointer, so it is valid only after
  // SetUpTestSuite.
  test::Devdash& dash = *dashPtr;
  // Each fixture instance has its own source database, and SetUp fails if it could not be opened.
  testsupport::ScratchDatabase src{"zs_pipeline"};
  std::string dir;
  std::shared_ptr<sql::DB> local;
  Connection conn;
  activity::Logger log;
};

}  // namespace

TEST_F(Pipeline, FirstPassReadsAllThenOnlyChangesAndWatermarkFollowsTheSourceClock) {
  fill(1, 1250);
  auto r = pass(mapping());
  EXPECT_FALSE(r.err) << r.err->text();
  // 1250 rows arrive in 3 batches.
  EXPECT_EQ(r.sent, 1250);
  EXPECT_EQ(r.failed, 0);
  auto batches = dash.requests("/api/v1/sync/batch");
  ASSERT_EQ(batches.size(), 3u);
  EXPECT_EQ(dashCount("vendas"), 1250);
  EXPECT_TRUE(logged("[loja/vendas] SELECT full (fonte=vendas, primeiro ciclo ou sem watermark)"));
  EXPECT_TRUE(logged("[loja/vendas] 3 batches | lidos=1250, sent=1250, rejected=0, failed=0, scan_failed=0"));
  auto w = wm();
  ASSERT_NE(w.LastSyncAt, SysTime{});
  EXPECT_EQ(w.ProfileVersion, "1.0");

  // Two rows change now (source clock); the next pass reads only those.
  exec("UPDATE vendas SET atualizado = NOW(), nome = 'mudou' WHERE id IN (7, 8)");
  // Only the two rows moved to the source's current time are read; the older rows stay below the
  // watermark.
  auto r2 = pass(mapping());
  EXPECT_EQ(r2.sent, 2);
  EXPECT_TRUE(logged("[loja/vendas] SELECT incremental (fonte=vendas, since="));
  EXPECT_GE(wm().LastSyncAt, w.LastSyncAt);

  // Nothing new: at most the rows of the watermark's own second are read again.
  auto r3 = pass(mapping());
  // The incremental read is inclusive at the watermark, so rows sharing its second can be sent
  // again; here that is at most the two changed rows.
  EXPECT_LE(r3.sent, 2);

  // A preset version change forces a full pass.
  auto r4 = pass(mapping(), "2.0");
  EXPECT_EQ(r4.sent, 1250);
  EXPECT_TRUE(logged("Versão do preset mudou (1.0 → 2.0) — full re-sync desta tabela"));

  // Without an incremental column: always full, never a watermark row.
  auto plain = mapping("");
  plain.Target = "vendas_plain";
  EXPECT_EQ(pass(plain).sent, 1250);
  EXPECT_EQ(wm("vendas_plain").LastSyncAt, SysTime{});
}

// A refused record is isolated by repeated halving of its batch. The other 599 records are
// delivered, the pass reports no error, and the watermark stays unset, so the next pass reads
// everything again.
TEST_F(Pipeline, ToxicRecordIsIsolatedAndHoldsTheWatermark) {
  fill(1, 600);
  dash.admin("POST", "/rules", {{"table", "vendas"}, {"key", "377"}, {"action", "refuse"}, {"status", 422}});
  auto r = pass(mapping());
  EXPECT_FALSE(r.err);
  EXPECT_EQ(r.sent, 599);
  EXPECT_EQ(r.failed, 1);
  EXPECT_EQ(dashCount("vendas"), 599);
  EXPECT_TRUE(logged("REGISTRO TÓXICO ISOLADO (split-depth=9, id=377): HTTP 422"));
  // The isolated record's full payload is logged with its fields in sorted order.
  EXPECT_TRUE(logged("payload completo: {\"atualizado\":\"2024-01-01T00:06:17Z\",\"id\":\"377\""));
  EXPECT_TRUE(logged("motivo: failed=1 (rede/HTTP esgotaram retry"));
  EXPECT_EQ(wm().LastSyncAt, SysTime{});

  // A record the dashboard keeps but reports as rejected also holds the watermark.
  dash.reset();
  dash.admin("POST", "/rules", {{"table", "vendas"}, {"key", "12"}, {"action", "reject"}, {"status", 422}});
  auto r2 = pass(mapping());
  // With reject, all 600 records are stored and counted as sent, but the one rejection still
  // counts as failed and holds the watermark.
  EXPECT_EQ(r2.sent, 600);
  EXPECT_EQ(r2.failed, 1);
  EXPECT_TRUE(logged("servidor rejeitou 1 (ver ingest_rejections)"));
  EXPECT_TRUE(logged("motivo: rejected=1"));
  EXPECT_EQ(wm().LastSyncAt, SysTime{});
}

TEST_F(Pipeline, PassCutByTheTimeLimitResumesFromItsProgressAndConverges) {
  // Every batch is delayed by 500ms, and the 1200ms limit ends the pass while the read is still
  // running.
  fill(1, 30000);  // more than the socket buffers hold, so the limit cuts the read
  // A slow dashboard: the reading stalls behind the two queued batches until the limit ends it.
  dash.admin("POST", "/faults", {{"path", "/api/v1/sync/batch"}, {"delayMs", 500}, {"count", 100}});
  auto cut = pass(mapping(), "1.0", std::chrono::milliseconds(1200));
  // A cut pass returns an error but does not set LastSyncAt. It saves ResumeAt instead, so the
  // next pass continues from there rather than starting over.
  ASSERT_TRUE(cut.err);
  EXPECT_NE(cut.err->text().find("rows.Err após "), std::string::npos) << cut.err->text();
  EXPECT_GT(cut.sent, 0);
  EXPECT_LT(cut.sent, 30000);
  auto w = wm();
  EXPECT_EQ(w.LastSyncAt, SysTime{});
  ASSERT_NE(w.ResumeAt, SysTime{}) << "progress saved as a resume point";
  EXPECT_TRUE(logged("mas o progresso foi salvo: próximo ciclo RETOMA de"));

  dash.admin("DELETE", "/faults");
  auto rest = pass(mapping());
  EXPECT_FALSE(rest.err);
  EXPECT_TRUE(logged("SELECT RETOMANDO varredura interrompida (fonte=vendas, de="));
  EXPECT_EQ(dashCount("vendas"), 30000);
  // Resuming with an inclusive bound can send the boundary row twice, so the two passes together
  // may exceed 30000 by at most 1.
  EXPECT_LE(cut.sent + rest.sent, 30000 + 1) << "resuming with >= repeats at most the boundary row";
  EXPECT_NE(wm().LastSyncAt, SysTime{});
  EXPECT_EQ(wm().ResumeAt, SysTime{});
}

TEST_F(Pipeline, InfrastructureFailureDoesNotSplitAndTheNextPassDelivers) {
  fill(1, 700);
  // 700 rows form two batches. Eight 503s exhaust four attempts for each batch and none is halved,
  // because 503 is not splittable.
  dash.fault("/api/v1/sync/batch", 503, 8);
  auto r = pass(mapping());
  EXPECT_EQ(r.sent, 0);
  EXPECT_EQ(r.failed, 700);
  EXPECT_EQ(dash.requests("/api/v1/sync/batch").size(), 8u) << "four attempts per batch, no halves";
  EXPECT_TRUE(logged("falhou por infra (API fora/sobrecarregada) — NÃO subdividindo"));
  EXPECT_EQ(wm().LastSyncAt, SysTime{});
  auto r2 = pass(mapping());
  EXPECT_EQ(r2.sent, 700);
  EXPECT_EQ(dashCount("vendas"), 700);
  EXPECT_NE(wm().LastSyncAt, SysTime{});
}

TEST_F(Pipeline, CustomOrderedSQLWarnsAndUnresolvedPlaceholdersFail) {
  fill(1, 10);
  auto m = mapping();
  // The custom SQL already has ORDER BY, so no checkpoint can be added. The pass still sends all
  // ten rows and only logs warnings.
  m.SQL = "SELECT * FROM vendas ORDER BY id";
  EXPECT_EQ(pass(m).sent, 10);
  EXPECT_TRUE(logged("Checkpoint indisponível (SQL custom do preset já tem ORDER BY/LIMIT)"));
  EXPECT_TRUE(logged("se esta tabela não couber em 1h0m0s, ela não converge"));

  // A {{ company_document }} placeholder that remains in the SQL fails the pass before any query
  // runs, and the message names the variable.
  m.SQL = "SELECT * FROM vendas WHERE nome <> '{{ company_document }}'";
  auto r = pass(m);
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err->text(),
            "SQL de \"vendas\" tem placeholders não resolvidos: [company_document] — verifique o bloco `vars` do preset");

  // An incremental column with a hyphen fails in query building, before the source is read.
  auto bad = mapping("data-hora");
  auto r2 = pass(bad);
  ASSERT_TRUE(r2.err);
  EXPECT_EQ(r2.err->text().rfind("buildPresetQuery: target vendas: incremental_column \"data-hora\" inválido", 0), 0u);

  auto missing = mapping();
  // A source table that does not exist fails at the query, with the "query: " prefix.
  missing.Source = "nao_existe";
  auto r3 = pass(missing);
  ASSERT_TRUE(r3.err);
  EXPECT_EQ(r3.err->text().rfind("query: ", 0), 0u) << r3.err->text();
}

TEST_F(Pipeline, TriggerLogDrainDeliversThenRemovesAndKeepsRefusedTargets) {
  exec(deletionLogTableDDL());
  exec("CREATE TABLE clientes (id INT PRIMARY KEY)");
  // 2500 log rows for vendas plus one for a table outside the map. One drain call handles 2000,
  // the next the remaining 500, and the unmapped row stays.
  exec("INSERT INTO _zelto_deletion_log (source_table, external_id) SELECT 'vendas', seq FROM seq_1_to_2500");
  exec("INSERT INTO _zelto_deletion_log (source_table, external_id) VALUES ('outra', 'x')");
  std::map<std::string, std::string> map = {{"vendas", "vendas"}};
  std::vector<std::string> lines;
  DrainLogger dl{"", [&](const std::string& l) { lines.push_back(l); }};
  auto first = DrainDeletionLog(Context::background(), &src.db(), conn.APIKey, map, dl);
  ASSERT_TRUE(first.ok()) << first.error().text();
  EXPECT_EQ(first->Drained, 2000);
  auto second = DrainDeletionLog(Context::background(), &src.db(), conn.APIKey, map, dl);
  EXPECT_EQ(second->Drained, 500);
  auto left = src.db().query(Context::background(), "SELECT COUNT(*) FROM _zelto_deletion_log");
  ASSERT_TRUE(left.ok());
  // next() returns a result whose value() is the has-row flag, so value() asserting true means the
  // COUNT row exists.
  ASSERT_TRUE((*left)->next().value());
  EXPECT_EQ((*left)->row()[0].s, "1") << "rows of tables outside the map stay";
  (*left)->close();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0].rfind("/vendas drained=2000 applied=", 0), 0u) << lines[0];

  // A target the dashboard refuses keeps its rows while the other target drains.
  exec("INSERT INTO _zelto_deletion_log (source_table, external_id) VALUES ('clientes', '1'), ('vendas', '9')");
  dash.fault("/api/v1/sync/deletions", 422, 1);  // groups go in target order: clientes first
  auto third = DrainDeletionLog(Context::background(), &src.db(), conn.APIKey,
                                {{"vendas", "vendas"}, {"clientes", "clientes"}}, dl);
  EXPECT_EQ(third->Drained, 1);
  EXPECT_NE(lines.back().find("/vendas drained=1"), std::string::npos);
  bool kept = false;
  for (auto& l : lines) kept |= l.rfind("/clientes send error (1 ids): HTTP 422", 0) == 0;
  EXPECT_TRUE(kept);

  // Without the log table, or with an empty map, nothing happens.
  exec("DROP TABLE _zelto_deletion_log");
  auto none = DrainDeletionLog(Context::background(), &src.db(), conn.APIKey, map, dl);
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(none->Drained, 0);
  // Both argument errors are returned without touching the log table.
  EXPECT_EQ(DrainDeletionLog(Context::background(), nullptr, "k", map, dl).error().text(), "db não conectado");
  EXPECT_EQ(DrainDeletionLog(Context::background(), &src.db(), "", map, dl).error().text(), "APIKey ausente");
}

TEST_F(Pipeline, PresetCycleResetsOnceOnDashboardPurgeAndDrainsAfterTables) {
  fill(1, 30);
  exec(deletionLogTableDDL());
  exec("INSERT INTO _zelto_deletion_log (source_table, external_id) VALUES ('vendas', '3')");
  profile::Profile p;
  p.ID = "perfil-teste";
  p.Name = "Perfil Teste";
  p.Version = "1.0";
  auto m = mapping();
  // trigger_log makes this table's deletions come from the log table, drained after the table
  // passes.
  m.DeletionMode = "trigger_log";
  auto broken = mapping();
  broken.Source = "nao_existe";
  broken.Target = "quebrada";
  // The broken table comes first, so its failure must not stop the working table or the drain
  // after it.
  p.Tables = {broken, m};
  FullResyncPolicy off{false, 0, 3};

  auto st = RunPresetSyncContext(Context::background(), local.get(), conn, p, off, log);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().text(), "sincronização concluída com 1 falha(s); verifique os logs das tabelas");
  // 30 rows arrived after the failing table, then the drained deletion removed one of them.
  EXPECT_EQ(dashCount("vendas"), 29);
  EXPECT_EQ(dash.admin("GET", "/deletions?table=vendas").size(), 1u);
  EXPECT_TRUE(logged("[loja/quebrada] Erro: query: "));
  EXPECT_TRUE(logged("[loja] Drenagem de exclusões: 1 drenados"));
  EXPECT_TRUE(logged("[loja/trigger-drain]/vendas drained=1"));
  EXPECT_EQ(dash.requests("/api/v1/public/sync/identity").size(), 0u) << "no vars, no identity call";

  // A dashboard purge newer than the local epoch resets once; a profile with vars asks the identity.
  p.Tables = {m};
  p.Vars["empresa"] = profile::ProfileVar{"SELECT '{{ company_id }}'", true, nullptr, "", ""};
  dash.admin("POST", "/purge", {{"companyId", test::Devdash::kCompanyId}, {"at", "2026-01-02T03:04:05Z"}});
  // The purge time is later than the stored local epoch, so this run resets once and stores the
  // purge time as the new epoch. The second run sees equal times and does not reset.
  ASSERT_TRUE(RunPresetSyncContext(Context::background(), local.get(), conn, p, off, log).ok());
  EXPECT_TRUE(logged("[loja] Reset disparado (dashboard rodou 'Limpar e ressincronizar') em 2026-01-02T03:04:05Z"));
  EXPECT_TRUE(logged("[loja] Runtime vars: "));
  EXPECT_EQ(GetPurgeEpochForConnection(*local, conn.ID).value(), *parseRFC3339("2026-01-02T03:04:05Z"));
  log.Clear();
  ASSERT_TRUE(RunPresetSyncContext(Context::background(), local.get(), conn, p, off, log).ok());
  EXPECT_FALSE(logged("Reset disparado"));

  // Checks before anything runs.
  auto noHost = conn;
  // Server is an optional that SetUp filled, so writing through -> is valid on the copy.
  noHost.Server->Host = "";
  EXPECT_EQ(RunPresetSyncContext(Context::background(), local.get(), noHost, p, off, log).error().text(),
            "servidor não configurado");
  auto noKey = conn;
  noKey.APIKey = "";
  EXPECT_EQ(RunPresetSyncContext(Context::background(), local.get(), noKey, p, off, log).error().text(),
            "API key ausente — configure em /connections");
}

// The child half of the crash test: one pass, killed by the parent mid-way.
TEST(PipelineChild, DISABLED_PassToBeKilled) {
  const char* db = std::getenv("ZS_CHILD_DB");
  const char* base = std::getenv("ZS_CHILD_DASH");
  const char* localPath = std::getenv("ZS_CHILD_LOCAL");
  ASSERT_TRUE(db && base && localPath);
  auto source = sql::open("mysql", testsupport::mysqlDSN(db));
  auto local = sql::OpenLocalDB(localPath);
  ASSERT_TRUE(source.ok() && local.ok());
  Connection conn;
  conn.ID = "c1";
  conn.Name = "loja";
  conn.APIKey = test::Devdash::kKey;
  profile::TableMapping m;
  m.Source = m.Target = "vendas";
  m.IncrementalColumn = "atualizado";
  http::Client client(std::chrono::seconds(60));
  activity::Logger log;
  TableSyncInput in;
  in.local = local->get();
  in.source = source->get();
  in.conn = &conn;
  in.mapping = &m;
  in.batchURL = std::string(base) + "/sync/batch";
  in.client = &client;
  in.log = &log;
  // The result is ignored because the parent kills this process before the pass can finish.
  syncOneTable(in);
}

TEST_F(Pipeline, KilledMidPassLosesNothing) {
  fill(1, 3000);
  // Closed before the child starts, so only the child writes the local database during the pass;
  // it is reopened after the kill.
  local->close();  // the child writes the watermark file
  dash.admin("POST", "/faults", {{"path", "/api/v1/sync/batch"}, {"delayMs", 400}, {"count", 100}});
  auto child = test::spawn(fs::path(ZS_BINARY_DIR) / "tests" / "integration_connection",
                           {"--gtest_also_run_disabled_tests", "--gtest_filter=PipelineChild.*"}, "/",
                           {"ZS_CHILD_DB=" + src.name(), "ZS_CHILD_DASH=" + dash.apiBase(),
                            "ZS_CHILD_LOCAL=" + dir + "/connections.db"});
  // Waits up to 300 rounds of 50ms, about 15 seconds, for at least 500 rows. Together with the
  // slowed batches, this keeps the kill inside the pass.
  for (int i = 0; i < 300 && dashCount("vendas") < 500; i++) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_GE(dashCount("vendas"), 500) << child.stderrText();
  ASSERT_LT(dashCount("vendas"), 3000) << "the pass must still be running when it is killed";
  kill(child.pid, SIGKILL);
  child.wait();
  dash.admin("DELETE", "/faults");

  auto l = sql::OpenLocalDB(dir + "/connections.db");
  ASSERT_TRUE(l.ok());
  local = *l;
  // After a kill with no cleanup, a normal pass must deliver all 3000 rows and set LastSyncAt.
  // Whatever watermark the killed child left must therefore never be past a row the dashboard does
  // not have.
  auto r = pass(mapping());
  EXPECT_FALSE(r.err);
  EXPECT_EQ(dashCount("vendas"), 3000) << "every source row reaches the dashboard after the crash";
  EXPECT_NE(wm().LastSyncAt, SysTime{});
}
