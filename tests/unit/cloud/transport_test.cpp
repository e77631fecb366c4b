/*
 * Checks the cloud transport helpers in isolation. These cover the retry base and Retry-After
 * parsing, Go-style durations, the exact text of a batch body, gzip of JSON that contains invalid
 * UTF-8, the request and reply encoders, and whether a send error can be split. The last test uses
 * setRetrySleeper to count waits, showing that a request that cannot be built fails at once. It
 * resets the sleeper at the end so later tests get the normal one.
 */
#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "cloud/documents.h"
#include "cloud/transport.h"
#include "platform/gzip.h"

using namespace zs;
using namespace zs::cloud;
using namespace std::chrono_literals;

TEST(CloudTransport, ProductionBackoffBaseIsTenSeconds) { EXPECT_EQ(backoffBase(), std::chrono::nanoseconds(10s)); }

// Seconds may be fractional or negative. An HTTP date, a unit suffix or an overflowing number
// gives nullopt.
TEST(CloudTransport, RetryAfterValues) {
  struct Case {
    const char* v;
    std::optional<std::chrono::nanoseconds> want;
  } cases[] = {
      {"30", std::chrono::nanoseconds(30s)},
      {"1.5", std::chrono::nanoseconds(1500ms)},
      {"0", std::chrono::nanoseconds(0)},
      {".5", std::chrono::nanoseconds(500ms)},
      {"-5", std::chrono::nanoseconds(-5s)},
      {"Wed, 21 Oct 2015 07:28:00 GMT", std::nullopt},
      {"", std::nullopt},
      {"soon", std::nullopt},
      {"5s", std::nullopt},
      {"99999999999999999999", std::nullopt},
  };
  for (auto& c : cases) EXPECT_EQ(parseRetryAfter(c.v), c.want) << c.v;
}

// A unit is required: "5" and the unknown unit "d" are refused, as is a lone ".". "µs" is accepted
// as microseconds.
TEST(CloudTransport, GoDurations) {
  EXPECT_EQ(parseGoDuration("1h30m"), std::chrono::nanoseconds(90min));
  EXPECT_EQ(parseGoDuration("250ms"), std::chrono::nanoseconds(250ms));
  EXPECT_EQ(parseGoDuration("1.25s"), std::chrono::nanoseconds(1250ms));
  EXPECT_EQ(parseGoDuration("3µs"), std::chrono::nanoseconds(3000));
  EXPECT_EQ(parseGoDuration("5"), std::nullopt);
  EXPECT_EQ(parseGoDuration("1d"), std::nullopt);
  EXPECT_EQ(parseGoDuration("."), std::nullopt);
}

TEST(CloudTransport, BatchBodyHasTheFourKeysInOrder) {
  // The records text is inserted as given and the table name is JSON-escaped. The keys come out in
  // alphabetical order, so parsing and dumping the body reproduces it exactly.
  auto body = encodeBatchBody("vendas \"x\"", R"([{"id":1},{"id":2}])", 2, 1700000000);
  EXPECT_EQ(body, R"({"count":2,"records":[{"id":1},{"id":2}],"table":"vendas \"x\"","timestamp":1700000000})");
  auto j = parseJson(body);
  ASSERT_TRUE(j.ok());
  // The same text a JSON encoder with sorted keys gives.
  EXPECT_EQ(j->dump(), body);
}

TEST(CloudTransport, GzipJSONRoundTripsAndToleratesInvalidUTF8) {
  // The invalid byte 0xff comes back as U+FFFD (EF BF BD), and the keys are sorted in the output.
  // The first two bytes are the gzip magic number 0x1f 0x8b.
  Json v = {{"b", 1}, {"a", std::string("bad\xff")}};
  auto gz = gzipJSON(v);
  ASSERT_TRUE(gz.ok()) << gz.error().text();
  ASSERT_GE(gz->size(), 2u);
  EXPECT_EQ(static_cast<unsigned char>((*gz)[0]), 0x1f);
  EXPECT_EQ(static_cast<unsigned char>((*gz)[1]), 0x8b);
  auto plain = gz::decompress(*gz);
  ASSERT_TRUE(plain.ok());
  EXPECT_EQ(*plain, "{\"a\":\"bad\xEF\xBF\xBD\",\"b\":1}");
}

TEST(CloudTransport, RequestEncodersOmitEmptyOptionalFields) {
  // An empty reason is left out. In ReconcileBatch, nullopt drops "window", false drops
  // "allow_empty_set" and an empty "to" is left out of the window.
  EXPECT_EQ(dumpJson(toJson(DeletionsBatch{"t", {"1", "2"}, "cdc", ""})),
            R"({"table":"t","external_ids":["1","2"],"source":"cdc"})");
  EXPECT_EQ(dumpJson(toJson(DeletionsBatch{"t", {"1"}, "manual", "why"})),
            R"({"table":"t","external_ids":["1"],"source":"manual","reason":"why"})");
  EXPECT_EQ(dumpJson(toJson(ReconcileBatch{"t", {}, std::nullopt, false})), R"({"table":"t","present_external_ids":[]})");
  EXPECT_EQ(dumpJson(toJson(ReconcileBatch{"t", {"a"}, ReconcileRange{"2025-01-01", ""}, true})),
            R"({"table":"t","present_external_ids":["a"],"window":{"from":"2025-01-01"},"allow_empty_set":true})");
}

TEST(CloudTransport, ReplyDecoding) {
  // Keys match without regard to case, null counts as 0 and unknown keys are ignored.
  auto b = decodeBatchResult(R"({"SUCCESS":true,"inserted":3,"Rejected":2,"extra":{"x":1},"updated":null})");
  ASSERT_TRUE(b.ok()) << b.error().text();
  EXPECT_TRUE(b->success);
  EXPECT_EQ(b->inserted, 3);
  EXPECT_EQ(b->updated, 0);
  EXPECT_EQ(b->rejected, 2);

  struct Bad {
    const char* body;
    const char* needle;
  } bad[] = {
      {"not json", ""},
      {R"({"rejected":"2"})", "rejected"},
      {R"({"rejected":1.5})", "rejected"},
      {R"([1,2])", "array"},
      {R"({"rejected":18446744073709551615})", "rejected"},
  };
  for (auto& c : bad) {
    auto r = decodeBatchResult(c.body);
    ASSERT_FALSE(r.ok()) << c.body;
    EXPECT_NE(r.error().text().find(c.needle), std::string::npos) << r.error().text();
  }

  auto id = decodeIdentity(R"({"company":{"id":42,"documentDigits":"123","syncPurgedAt":"2025-01-01T00:00:00Z",
      "name":"ACME"},"account":{"ID":9,"slug":"s"},"other":[]})");
  ASSERT_TRUE(id.ok()) << id.error().text();
  EXPECT_EQ(id->company.id, 42);
  EXPECT_EQ(id->company.documentDigits, "123");
  EXPECT_EQ(id->company.syncPurgedAt, "2025-01-01T00:00:00Z");
  EXPECT_EQ(id->account.id, 9);
  auto badId = decodeIdentity(R"({"company":{"id":"42"}})");
  ASSERT_FALSE(badId.ok());
  EXPECT_NE(badId.error().text().find("company.id"), std::string::npos) << badId.error().text();
}

TEST(CloudTransport, SendErrDetailSurvivesWrapping) {
  // sendErr{true} marks an error as splittable, and the mark is still found after Error::wrap.
  // Errors without the detail, or with false, are not splittable.
  Error e = Error("HTTP 422: bad");
  e.withDetail(sendErr{true});
  EXPECT_TRUE(isSplittable(e));
  EXPECT_TRUE(isSplittable(Error::wrap("table vendas", e)));
  Error infra = Error("http: refused");
  infra.withDetail(sendErr{false});
  EXPECT_FALSE(isSplittable(infra));
  EXPECT_FALSE(isSplittable(Error("plain")));
}

TEST(CloudTransport, RequestsThatCannotBeBuiltFailWithoutAttempt) {
  // Port 9 is never reached, because each request below fails while it is being built.
  http::Client client(1s);
  int sleeps = 0;
  setRetrySleeper([&](std::chrono::nanoseconds) { sleeps++; });
  // The CR/LF inside the API key makes the request impossible to build. The error carries a
  // sendErr that is not splittable.
  auto r = sendBatch(client, "http://127.0.0.1:9/x", "key\r\nX-Evil: 1", "t", std::vector<Json>{{{"id", 1}}});
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().text().starts_with("new request: ")) << r.error().text();
  EXPECT_NE(r.error().detail<sendErr>(), nullptr);
  EXPECT_FALSE(isSplittable(r.error()));
  auto p = doPost(client, "http://127.0.0.1:9/x\n", "k", "body");
  ASSERT_FALSE(p.ok());
  EXPECT_TRUE(p.error().text().starts_with("new request: ")) << p.error().text();
  // A record text that is not a JSON array fails at marshal. In every case no retry sleep happens,
  // so the sleep counter stays 0.
  auto arr = sendBatch(client, "http://127.0.0.1:9/x", "k", "t", std::string_view("{\"id\":1}"), 1);
  ASSERT_FALSE(arr.ok());
  EXPECT_TRUE(arr.error().text().starts_with("marshal: ")) << arr.error().text();
  EXPECT_EQ(sleeps, 0);
  setRetrySleeper(nullptr);
}
