// The transport against a real devdash over HTTP; retry waits are recorded instead of slept.
#include <chrono>
#include <ctime>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cloud/base.h"
#include "cloud/identity.h"
#include "cloud/transport.h"
#include "platform/crypto.h"
#include "platform/gzip.h"
#include "profile/model.h"
#include "support/devdash.h"

using namespace zs;
using namespace zs::cloud;
using namespace std::chrono_literals;
using zs::test::Devdash;

namespace {

// Shares one dashboard across the whole suite and clears its state before each test. Retry waits
// go into sleeps instead of being slept, so backoff timing can be compared exactly and without
// delay.
class CloudIT : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Started once per suite. SetCloudAPIBase points the transport helpers that build their own
    // URLs (deletions, reconcile, identity, profiles) at this instance.
    dash = std::make_unique<Devdash>();
    ASSERT_TRUE(dash->running()) << dash->error();
    SetCloudAPIBase(dash->apiBase());
  }
  static void TearDownTestSuite() { dash.reset(); }

  void SetUp() override {
    ASSERT_TRUE(dash->running()) << dash->error();
    // Clears records, faults, rules and the request log, so counts from attempts() cover only the
    // current test.
    dash->reset();
    sleeps.clear();
    // The sleeper can be called from transport threads, so appends are taken under mu. Clearing
    // sleeps before installing it keeps the previous test's waits out.
    setRetrySleeper([this](std::chrono::nanoseconds d) {
      std::lock_guard lk(mu);
      sleeps.push_back(d);
    });
  }
  // Restores the default sleeper, so code outside this fixture does not keep writing into a
  // destroyed fixture's vector.
  void TearDown() override { setRetrySleeper(nullptr); }

  std::string batchURL() const { return dash->apiBase() + "/sync/batch"; }
  // Builds n records with consecutive ids starting at from. For example, records(3, 4) gives ids
  // 4, 5 and 6.
  static std::vector<Json> records(int n, int from = 1) {
    std::vector<Json> out;
    for (int i = from; i < from + n; i++) out.push_back({{"id", i}, {"nome", "cliente " + std::to_string(i)}});
    return out;
  }
  // Counts every request the dashboard logged on that path, including failed ones, so it measures
  // attempts and not successes.
  size_t attempts(const std::string& path) const { return dash->requests("/api/v1" + path).size(); }

  static inline std::unique_ptr<Devdash> dash;
  // A plain member, so each test gets a fresh client with a 10-second timeout.
  http::Client client{std::chrono::seconds(10)};
  std::mutex mu;
  std::vector<std::chrono::nanoseconds> sleeps;
};

using Waits = std::vector<std::chrono::nanoseconds>;

TEST_F(CloudIT, BatchBodyIsGzipWithExactlyTheFourKeys) {
  auto before = std::time(nullptr);
  // This call to sendBatch passes a record vector; the second call below passes a prebuilt JSON
  // string plus its count.
  auto r = sendBatch(client, batchURL(), Devdash::kKey, "clientes", records(3));
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_TRUE(r->success);
  EXPECT_EQ(r->inserted, 3);
  EXPECT_EQ(r->rejected, 0);

  auto log = dash->requests("/api/v1/sync/batch", true);
  ASSERT_EQ(log.size(), 1u);
  // The request log carries the raw body as base64, so the exact compressed bytes the client put
  // on the wire can be inspected.
  auto raw = crypto::base64Decode(log[0]["bodyBase64"].get<std::string>());
  ASSERT_TRUE(raw.ok());
  ASSERT_GE(raw->size(), 2u);
  // 0x1f 0x8b is the standard gzip magic, which shows the body itself is compressed, not only the
  // transport encoding.
  EXPECT_EQ(static_cast<unsigned char>((*raw)[0]), 0x1f);
  EXPECT_EQ(static_cast<unsigned char>((*raw)[1]), 0x8b);
  auto plain = gz::decompress(*raw);
  ASSERT_TRUE(plain.ok());
  auto body = parseJson(*plain);
  ASSERT_TRUE(body.ok());
  std::set<std::string> keys;
  for (auto it = body->begin(); it != body->end(); ++it) keys.insert(it.key());
  // Exactly these four top-level keys are allowed. The dashboard answers 422 to any extra key, as
  // DevdashRefusesBadInputAndKeepsServing shows.
  EXPECT_EQ(keys, (std::set<std::string>{"count", "records", "table", "timestamp"}));
  EXPECT_EQ((*body)["count"], 3);
  EXPECT_EQ((*body)["records"].size(), 3u);
  EXPECT_EQ((*body)["table"], "clientes");
  EXPECT_GE((*body)["timestamp"].get<int64_t>(), before);
  EXPECT_LE((*body)["timestamp"].get<int64_t>(), std::time(nullptr));
  // Checks the serialized text, not only the parsed value: keys come out in sorted order, so count
  // is first.
  EXPECT_TRUE(plain->starts_with(R"({"count":3,"records":[)")) << *plain;

  // Re-sending updates by key; the prebuilt-array form reaches the same store.
  auto again = sendBatch(client, batchURL(), Devdash::kKey, "clientes", R"([{"id":1,"nome":"novo"},{"id":9}])", 2);
  ASSERT_TRUE(again.ok()) << again.error().text();
  // Ids 1 and 9 against a store holding 1 to 3 give one update (id 1) and one insert (id 9),
  // leaving four stored records.
  EXPECT_EQ(again->inserted, 1);
  EXPECT_EQ(again->updated, 1);
  auto stored = dash->admin("GET", "/records?table=clientes");
  ASSERT_EQ(stored.size(), 4u);
  EXPECT_EQ(stored[0]["record"]["nome"], "novo");
}

// The fault is armed for four responses, one more than any retry limit needs, so even retried
// statuses fail on every attempt. This separates the statuses that are retried from the
// single-attempt ones.
TEST_F(CloudIT, StatusClassesOfBatchPost) {
  struct Case {
    int status;
    size_t attempts;
    bool splittable;
    Waits waits;
  } cases[] = {
      {400, 1, true, {}},
      {404, 1, false, {}},
      {422, 1, true, {}},
      {401, 1, false, {}},
      {503, 4, false, {10s, 20s, 40s}},
      {500, 4, false, {10s, 20s, 40s}},
      {429, 4, false, {10s, 20s, 40s}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.status);
    dash->reset();
    sleeps.clear();
    dash->fault("/api/v1/sync/batch", c.status, 4, "", R"({"error":"nope"})");
    auto r = sendBatch(client, batchURL(), Devdash::kKey, "t", records(2));
    ASSERT_FALSE(r.ok());
    // The error text is "HTTP <status>: " followed by the response body unchanged; the doubled
    // braces are fmt escapes.
    EXPECT_EQ(r.error().text(), fmt::format("HTTP {}: {{\"error\":\"nope\"}}", c.status));
    // The typed sendErr detail must be attached, since isSplittable decides from the error and not
    // from its text.
    ASSERT_NE(r.error().detail<sendErr>(), nullptr);
    EXPECT_EQ(isSplittable(r.error()), c.splittable);
    EXPECT_EQ(attempts("/sync/batch"), c.attempts);
    EXPECT_EQ(sleeps, c.waits);
  }
}

TEST_F(CloudIT, RetriesResendTheSameBytesAndRecover) {
  // Two 503s and then success, so three requests and two waits, 10s and 20s.
  dash->fault("/api/v1/sync/batch", 503, 2);
  auto r = sendBatch(client, batchURL(), Devdash::kKey, "t", records(5));
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(r->inserted, 5);
  EXPECT_EQ(sleeps, (Waits{10s, 20s}));
  auto log = dash->requests("/api/v1/sync/batch", true);
  ASSERT_EQ(log.size(), 3u);
  // All three logged bodies are identical, so a retry sends the same compressed bytes and does not
  // re-encode with a new timestamp.
  EXPECT_EQ(log[0]["bodyBase64"], log[1]["bodyBase64"]);
  EXPECT_EQ(log[1]["bodyBase64"], log[2]["bodyBase64"]);
}

TEST_F(CloudIT, RetryAfterIsWaitedOnTopOfTheBackoff) {
  // Retry-After of 5 is waited in addition to the 10s backoff, which gives the sequence 5s then
  // 10s.
  dash->fault("/api/v1/sync/batch", 429, 1, "5");
  auto r = sendBatch(client, batchURL(), Devdash::kKey, "t", records(1));
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(sleeps, (Waits{5s, 10s}));

  // Also after the last attempt; fractional seconds count; a date is ignored.
  sleeps.clear();
  // Four 503 replies in all, which exhaust the four attempts. The fractional Retry-After adds
  // 1500ms before each of the three backoff waits, while the date-form header adds no entry.
  dash->fault("/api/v1/sync/deletions", 503, 3, "1.5");
  dash->fault("/api/v1/sync/deletions", 503, 1, "Wed, 21 Oct 2015 07:28:00 GMT");
  auto d = SendDeletions(client, Devdash::kKey, "t", {"1"}, "manual", "");
  ASSERT_FALSE(d.ok());
  EXPECT_TRUE(d.error().text().starts_with("HTTP 503: ")) << d.error().text();
  EXPECT_EQ(sleeps, (Waits{1500ms, 10s, 1500ms, 20s, 1500ms, 40s}));
  EXPECT_EQ(attempts("/sync/deletions"), 4u);
}

TEST_F(CloudIT, TransportFailuresAreRetried) {
  // A dropped connection has no status but is retried like a 5xx, with one 10s wait before the
  // successful second attempt.
  dash->dropNext("/api/v1/sync/batch", 1);
  auto r = sendBatch(client, batchURL(), Devdash::kKey, "t", records(1));
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(sleeps, (Waits{10s}));

  sleeps.clear();
  // Port 1 on loopback is expected to refuse connections, so every attempt fails at the transport
  // layer. The error names the method and URL, is not splittable, and still goes through the full
  // 10s, 20s, 40s schedule.
  http::Client c(std::chrono::seconds(2));
  auto dead = sendBatch(c, "http://127.0.0.1:1/api/v1/sync/batch", Devdash::kKey, "t", records(1));
  ASSERT_FALSE(dead.ok());
  EXPECT_TRUE(dead.error().text().starts_with("http: Post \"http://127.0.0.1:1/api/v1/sync/batch\": "))
      << dead.error().text();
  EXPECT_FALSE(isSplittable(dead.error()));
  EXPECT_EQ(sleeps, (Waits{10s, 20s, 40s}));
}

TEST_F(CloudIT, ContentRulesRefuseOrRejectRecords) {
  // The rule makes the dashboard refuse with 422 any batch on table t that contains key 2. A batch
  // of ids 1 to 3 fails as splittable, while a batch of only id 3 goes through.
  dash->admin("POST", "/rules", {{"table", "t"}, {"key", "2"}, {"action", "refuse"}, {"status", 422}});
  auto refused = sendBatch(client, batchURL(), Devdash::kKey, "t", records(3));
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(isSplittable(refused.error()));
  EXPECT_TRUE(refused.error().text().starts_with("HTTP 422: ")) << refused.error().text();
  auto single = sendBatch(client, batchURL(), Devdash::kKey, "t", records(1, 3));
  ASSERT_TRUE(single.ok()) << single.error().text();

  dash->admin("DELETE", "/rules");
  // A reject rule without a table applies to every table. It keeps the request successful and only
  // counts the record: ids 4 to 6 give 2 inserted and 1 rejected.
  dash->admin("POST", "/rules", {{"key", "5"}, {"action", "reject"}});
  auto rejected = sendBatch(client, batchURL(), Devdash::kKey, "t", records(3, 4));
  ASSERT_TRUE(rejected.ok()) << rejected.error().text();
  EXPECT_EQ(rejected->rejected, 1);
  EXPECT_EQ(rejected->inserted, 2);
}

TEST_F(CloudIT, UndecodableBatchReplyStillSucceeds) {
  // A 200 with a body that is not JSON is still a delivered batch. The result is ok but
  // success=false and rejected=0, so callers cannot read counts from it.
  dash->fault("/api/v1/sync/batch", 200, 1, "", "<html>ok</html>");
  auto r = sendBatch(client, batchURL(), Devdash::kKey, "t", records(1));
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_FALSE(r->success);
  EXPECT_EQ(r->rejected, 0);
}

TEST_F(CloudIT, DeletionsShortCircuitsAndOutcomes) {
  // Argument checks run before any request. Source is checked before table, so with both missing
  // the source message wins.
  auto noSource = SendDeletions(client, Devdash::kKey, "t", {}, "", "");
  ASSERT_FALSE(noSource.ok());
  EXPECT_EQ(noSource.error().text(), "source obrigatório (cdc|trigger|reconcile|manual)");
  auto noTable = SendDeletions(client, Devdash::kKey, "", {"1"}, "cdc", "");
  ASSERT_FALSE(noTable.ok());
  EXPECT_EQ(noTable.error().text(), "table obrigatório");
  // An empty id list succeeds at once and echoes table and source back without a request, as the
  // zero attempt count confirms.
  auto empty = SendDeletions(client, Devdash::kKey, "t", {}, "trigger", "");
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->Success);
  EXPECT_EQ(empty->Table, "t");
  EXPECT_EQ(empty->Source, "trigger");
  EXPECT_EQ(attempts("/sync/deletions"), 0u);

  ASSERT_TRUE(sendBatch(client, batchURL(), Devdash::kKey, "t", records(2)).ok());
  // Ids 1 and 99 against stored ids 1 and 2: 1 is applied and 99 is not found. Deleting 1 again
  // counts as already deleted, and all three ids are logged as deletions.
  auto d = SendDeletions(client, Devdash::kKey, "t", {"1", "99"}, "cdc", "apagado no ERP");
  ASSERT_TRUE(d.ok()) << d.error().text();
  EXPECT_EQ(d->Applied, 1);
  EXPECT_EQ(d->NotFound, 1);
  auto again = SendDeletions(client, Devdash::kKey, "t", {"1"}, "cdc", "");
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->AlreadyDeleted, 1);
  auto seen = dash->admin("GET", "/deletions?table=t");
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0]["reason"], "apagado no ERP");

  // A 200 reply can still fail. success=false yields the server's message, and a body that is not
  // JSON yields a decode error; only the prefix is compared for the latter.
  struct Reply {
    const char* body;
    const char* want;
  } replies[] = {
      {R"({"success":false,"error":"tabela desconhecida"})", "servidor rejeitou /deletions: tabela desconhecida"},
      {"not json", "resposta /deletions inválida: "},
  };
  for (auto& c : replies) {
    dash->fault("/api/v1/sync/deletions", 200, 1, "", c.body);
    auto r = SendDeletions(client, Devdash::kKey, "t", {"2"}, "manual", "");
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().text().starts_with(c.want)) << r.error().text();
  }

  // A 404 on deletions comes back as "HTTP 404: " plus the body, the same form sendBatch uses.
  dash->fault("/api/v1/sync/deletions", 404, 1, "", "gone");
  auto nf = SendDeletions(client, Devdash::kKey, "t", {"2"}, "manual", "");
  ASSERT_FALSE(nf.ok());
  EXPECT_EQ(nf.error().text(), "HTTP 404: gone");
}

TEST_F(CloudIT, ReconcileShortCircuitAndFlags) {
  // A missing table fails before any request. An empty key list without the all flag is skipped as
  // a success and makes no request.
  auto noTable = SendReconcile(client, Devdash::kKey, "", {"1"}, std::nullopt, false);
  ASSERT_FALSE(noTable.ok());
  EXPECT_EQ(noTable.error().text(), "table obrigatório");
  auto skipped = SendReconcile(client, Devdash::kKey, "t", {}, std::nullopt, false);
  ASSERT_TRUE(skipped.ok());
  EXPECT_TRUE(skipped->Success);
  EXPECT_EQ(skipped->Table, "t");
  EXPECT_EQ(attempts("/sync/reconcile"), 0u);

  ASSERT_TRUE(sendBatch(client, batchURL(), Devdash::kKey, "t", records(4)).ok());
  // Dashboard ids 1 to 4 against source ids 1 and 3: 4 active, 2 present, and 2 and 4 flagged. The
  // window start is stored with the log entry.
  auto r = SendReconcile(client, Devdash::kKey, "t", {"1", "3"}, ReconcileRange{"2025-01-01T00:00:00Z", ""}, false);
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(r->DashboardActive, 4);
  EXPECT_EQ(r->SourcePresent, 2);
  EXPECT_EQ(r->FlaggedForDelete, 2);
  auto logged = dash->admin("GET", "/reconciles?table=t");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0]["flaggedKeys"], Json::array({"2", "4"}));
  EXPECT_EQ(logged[0]["windowFrom"], "2025-01-01T00:00:00Z");

  // The final flag with an empty key list flags every active record. This is the second request to
  // the endpoint, since the skipped call above sent nothing.
  auto all = SendReconcile(client, Devdash::kKey, "t", {}, std::nullopt, true);
  ASSERT_TRUE(all.ok()) << all.error().text();
  EXPECT_EQ(all->FlaggedForDelete, 4);
  EXPECT_EQ(attempts("/sync/reconcile"), 2u);
}

TEST_F(CloudIT, IdentityFetch) {
  auto ctx = Context::background();
  auto id = fetchIdentityForPresetSync(ctx, Devdash::kKey);
  ASSERT_TRUE(id.ok()) << id.error().text();
  EXPECT_EQ(id->company.id, Devdash::kCompanyId);
  EXPECT_EQ(id->company.documentDigits, "12345678000190");
  EXPECT_EQ(id->account.id, 70);
  EXPECT_EQ(id->account.name, "Conta Teste");

  std::string url = dash->apiBase() + "/public/sync/identity";
  // An unknown key, an inactive company's key and an empty key all give the same message, with the
  // identity URL appended.
  for (const char* key : {"unknown-key", Devdash::kInactiveKey, ""}) {
    auto bad = fetchIdentityForPresetSync(ctx, key);
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().text(), "X-API-Key inválida ou empresa inativa no dashboard (" + url + ")");
  }

  // A 5xx gives a status message with the URL instead of a retry error, so identity does not go
  // through the batch retry path.
  dash->fault("/api/v1/public/sync/identity", 503);
  auto busy = fetchIdentityForPresetSync(ctx, Devdash::kKey);
  ASSERT_FALSE(busy.ok());
  EXPECT_EQ(busy.error().text(), "dashboard respondeu HTTP 503 em " + url);

  // A truncated JSON body gives a decode error. Only its prefix is compared, because the parser's
  // wording follows it.
  dash->fault("/api/v1/public/sync/identity", 200, 1, "", "{\"company\":");
  auto broken = fetchIdentityForPresetSync(ctx, Devdash::kKey);
  ASSERT_FALSE(broken.ok());
  EXPECT_TRUE(broken.error().text().starts_with("decode identity: ")) << broken.error().text();

  // A context cancelled before the call fails with the "contactar dashboard" prefix, which is the
  // same wrapper used for network failures.
  auto canceled = Context::withCancel(ctx);
  canceled.cancel();
  auto cut = fetchIdentityForPresetSync(canceled, Devdash::kKey);
  ASSERT_FALSE(cut.ok());
  EXPECT_TRUE(cut.error().text().starts_with("contactar dashboard (" + url + "): ")) << cut.error().text();

  // SYNC_IDENTITY_URL is taken verbatim (here with a query string the base rules would never add).
  std::string custom = dash->apiBase() + "/public/sync/identity?via=env";
  // The variable is removed right after the call, so later tests use the base-derived URL again.
  setenv("SYNC_IDENTITY_URL", custom.c_str(), 1);
  auto viaEnv = fetchIdentityForPresetSync(ctx, "unknown-key");
  unsetenv("SYNC_IDENTITY_URL");
  ASSERT_FALSE(viaEnv.ok());
  EXPECT_EQ(viaEnv.error().text(), "X-API-Key inválida ou empresa inativa no dashboard (" + custom + ")");
}

TEST_F(CloudIT, DevdashRefusesBadInputAndKeepsServing) {
  // gz::compress(...).value() assumes compression succeeds for these inputs.
  auto gzipped = [](const std::string& s) { return gz::compress(s).value(); };
  std::string okBody = gzipped(R"({"count":1,"records":[{"id":1}],"table":"t","timestamp":1})");
  http::Headers gzHeaders = {{"Content-Encoding", "gzip"}, {"X-API-Key", Devdash::kKey}};
  // Each case posts straight to the dashboard, bypassing the client, so the status comes from the
  // dashboard's own validation. Every refusal must still carry a JSON body with an error key.
  struct Case {
    const char* what;
    std::string body;
    http::Headers headers;
    long status;
  } cases[] = {
      {"not gzip", "{\"count\":0}", gzHeaders, 400},
      {"malformed JSON", gzipped("{\"count\":"), gzHeaders, 400},
      {"wrong keys", gzipped(R"({"count":0,"records":[],"table":"t","timestamp":1,"x":1})"), gzHeaders, 422},
      {"count mismatch", gzipped(R"({"count":2,"records":[{"id":1}],"table":"t","timestamp":1})"), gzHeaders, 422},
      {"unknown key", okBody, {{"Content-Encoding", "gzip"}, {"X-API-Key", "who"}}, 401},
      {"no key", okBody, {{"Content-Encoding", "gzip"}}, 401},
      {"oversized", std::string(40u << 20, 'x'), gzHeaders, 413},
      {"gzip bomb", gzipped(std::string(80u << 20, ' ')), gzHeaders, 413},
  };
  for (auto& c : cases) {
    auto r = dash->call("POST", "/api/v1/sync/batch", c.body, c.headers);
    EXPECT_EQ(r.status, c.status) << c.what << ": " << r.body;
    auto j = parseJson(r.body);
    EXPECT_TRUE(j.ok() && j->contains("error")) << c.what << ": " << r.body;
  }
  // An encoded path traversal in the profile slug is answered 400, and an unknown slug 404.
  EXPECT_EQ(dash->call("GET", "/api/v1/sync-profiles/public/..%2F..%2Fetc%2Fpasswd").status, 400);
  EXPECT_EQ(dash->call("GET", "/api/v1/sync-profiles/public/nao-existe").status, 404);
  EXPECT_EQ(dash->call("POST", "/api/v1/public/ingest", "{oops").status, 400);
  EXPECT_EQ(dash->call("POST", "/api/v1/public/ingest", R"({"companyApiKey":"x","sales":[]})").status, 401);
  EXPECT_EQ(dash->call("GET", "/admin/health").status, 200);

  // The client reports the refusals as the transport's errors.
  auto unknown = sendBatch(client, batchURL(), "who", "t", records(1));
  ASSERT_FALSE(unknown.ok());
  EXPECT_TRUE(unknown.error().text().starts_with("HTTP 401: ")) << unknown.error().text();
  // The eight direct posts plus one sendBatch attempt make 9. The 401 is not retried, so the
  // client adds only one request.
  EXPECT_EQ(attempts("/sync/batch"), 9u) << dash->requests("/api/v1/sync/batch").dump(1);
}

TEST_F(CloudIT, DevdashKeepsDataAcrossRestart) {
  ASSERT_TRUE(sendBatch(client, batchURL(), Devdash::kKey, "persist", records(2)).ok());
  // The base is registered again from the restarted instance before any helper builds URLs. The
  // records must survive the restart.
  ASSERT_TRUE(dash->restart()) << dash->error();
  SetCloudAPIBase(dash->apiBase());
  EXPECT_EQ(dash->admin("GET", "/records?table=persist").size(), 2u);
}

}  // namespace

namespace {

TEST_F(CloudIT, PresetRefresh) {
  auto ctx = Context::background();
  auto builtin = profile::GetZeltoQuelvarProfile();
  builtin.ID = "perfil-teste";
  // The built-in profile is published under a new id, so the refresh can be compared with a known
  // table list.
  dash->writeProfile("perfil-teste", builtin.ToJSON());
  auto p = refreshProfileFromCloud(ctx, "perfil-teste");
  ASSERT_TRUE(p.ok()) << p.error().text();
  EXPECT_EQ(p->ID, "perfil-teste");
  EXPECT_EQ(p->Tables.size(), builtin.Tables.size());
  EXPECT_EQ(p->Tables[0].Target, builtin.Tables[0].Target);

  auto missing = refreshProfileFromCloud(ctx, "nao-existe");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().text(), "preset \"nao-existe\" não encontrado no dashboard");

  // The slug stays one path segment: no walking to other endpoints of the dashboard.
  auto walk = refreshProfileFromCloud(ctx, "../public/sync/identity");
  ASSERT_FALSE(walk.ok());
  EXPECT_EQ(walk.error().text(), "dashboard respondeu HTTP 400");
  auto log = dash->requests("/api/v1/sync-profiles/public/../public/sync/identity");
  EXPECT_EQ(log.size(), 1u);

  dash->fault("/api/v1/sync-profiles/public/perfil-teste", 500);
  auto down = refreshProfileFromCloud(ctx, "perfil-teste");
  ASSERT_FALSE(down.ok());
  EXPECT_EQ(down.error().text(), "dashboard respondeu HTTP 500");

  // A profile whose id is a number fails to decode, with the "decode profile: " prefix.
  dash->writeProfile("quebrado", R"({"id": 5})");
  auto broken = refreshProfileFromCloud(ctx, "quebrado");
  ASSERT_FALSE(broken.ok());
  EXPECT_TRUE(broken.error().text().starts_with("decode profile: ")) << broken.error().text();
}

}  // namespace
