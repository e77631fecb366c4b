/*
 * Checks the failure paths of the PostgreSQL driver that need no server. A malformed connection
 * string is rejected at open, and its error does not echo the password. An unreachable port fails
 * quickly on the first ping, not at open. An unregistered driver name gets a fixed error text.
 */
#include <gtest/gtest.h>

#include "platform/sql/sql.h"

using zs::Context;

// No PostgreSQL server is part of the test fixtures: these cover what fails before one is needed.
TEST(Postgres, MalformedAndUnreachable) {
  auto bad = zs::sql::open("postgres", "host=h port=5432 user=u password=hunter2 extra dbname=x");
  ASSERT_FALSE(bad.ok());
  // rfind with start position 0 is a prefix test: it returns 0 only when the text begins with the
  // given string.
  EXPECT_EQ(bad.error().text().rfind("pq: invalid connection string: ", 0), 0u) << bad.error().text();
  EXPECT_EQ(bad.error().text().find("hunter2"), std::string::npos) << bad.error().text();
  EXPECT_FALSE(zs::sql::open("postgres", "nosuchkey=1").ok());

  auto db = zs::sql::open("postgres", "host=127.0.0.1 port=1 user=u password=p dbname=postgres sslmode=disable connect_timeout=30");
  ASSERT_TRUE(db.ok()) << db.error().text();  // nothing connects until first use
  auto t0 = std::chrono::steady_clock::now();
  auto p = (*db)->ping(Context::background());
  ASSERT_FALSE(p.ok());
  // The five-second bound is far below connect_timeout=30, so a refused connection must fail
  // without waiting out the timeout.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
  EXPECT_EQ(p.error().text().rfind("pq: ", 0), 0u) << p.error().text();
  EXPECT_NE(p.error().text().find("refused"), std::string::npos) << p.error().text();

  auto none = zs::sql::open("mssql", "anything");
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().text(), "sql: unknown driver \"mssql\" (forgotten import?)");
}
