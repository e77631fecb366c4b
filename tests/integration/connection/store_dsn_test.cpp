/*
 * Checks end to end that a server saved through the connection store gets a connection string from
 * GetDSN that the mysql driver opens as the intended user and database, even with a password full
 * of DSN separators. The test creates a scratch account with that password and SELECT on the
 * scratch database, registers a server and a connection in a temporary store, then reloads the
 * connection and opens its DSN. It also opens a DSN with an empty database name and checks that a
 * wrong password is refused at ping with "Access denied".
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "connection/manager.h"
#include "support/mariadb.h"

namespace zs::connection {
namespace {

// Unlike a silent lookup, this records a test failure when the query itself fails, then returns
// "".
std::string scalar(sql::DB& db, const std::string& q) {
  auto rows = db.query(Context::background(), q);
  EXPECT_TRUE(rows.ok()) << rows.error().text();
  if (!rows.ok()) return "";
  auto has = (*rows)->next();
  if (!has.ok() || !*has) return "";
  return readText((*rows)->row()[0]);
}

// A server registered through the store, with a password full of the connection string's own
// separators, opens its ERP database with the string GetDSN builds.
TEST(StoreDSN, StoredServerOpensErpDatabase) {
  testsupport::ScratchDatabase erp("zs_conn_dsn");
  ASSERT_TRUE(erp.ok()) << erp.error();
  const std::string user = fmt::format("zs_conn_{}", ::getpid());
  // The password mixes @, :, /, ?, =, &, ) and "@tcp(", so any separator GetDSN left unescaped
  // would break the address.
  const std::string password = "p@ss:w/rd?x=1&y)@tcp(";
  auto ctx = Context::background();
  auto& admin = erp.admin();
  (void)admin.exec(ctx, fmt::format("DROP USER IF EXISTS '{}'@'%'", user));
  // The password is bound as a parameter, so SQL quoting cannot alter it before it reaches the
  // server.
  ASSERT_TRUE(admin.exec(ctx, fmt::format("CREATE USER '{}'@'%' IDENTIFIED BY ?", user), {sql::Value::bytes(password)}).ok());
  ASSERT_TRUE(admin.exec(ctx, fmt::format("GRANT SELECT ON `{}`.* TO '{}'@'%'", erp.name(), user)).ok());

  auto dir = std::filesystem::temp_directory_path() / fmt::format("zs-conn-it-{}", ::getpid());
  std::filesystem::create_directories(dir);
  {
    auto m = NewManager((dir / "connections.db").string());
    ASSERT_TRUE(m.ok()) << m.error().text();
    auto settings = testsupport::mariadbSettings();
    Server s;
    s.Name = "erp";
    s.Type = "mysql";
    s.Host = settings.host;
    s.Port = settings.port;
    s.Username = user;
    s.Password = password;
    ASSERT_TRUE((*m)->CreateServer(s).ok());
    Connection c;
    c.Name = "loja";
    c.ServerID = s.ID;
    c.Database = erp.name();
    c.ProfileID = "p";
    c.Enabled = true;
    ASSERT_TRUE((*m)->CreateConnection(c).ok());

    auto loaded = (*m)->GetConnection(c.ID);
    ASSERT_TRUE(loaded.ok() && loaded->Server.has_value());
    auto db = sql::open(loaded->Server->Type, loaded->Server->GetDSN(loaded->Database));
    ASSERT_TRUE(db.ok()) << db.error().text();
    ASSERT_TRUE((*db)->ping(ctx).ok());
    EXPECT_EQ(scalar(**db, "SELECT DATABASE()"), erp.name());
    EXPECT_EQ(scalar(**db, "SELECT CURRENT_USER()"), user + "@%");
    // The DSN built by GetDSN sets a session net_write_timeout of 600.
    EXPECT_EQ(scalar(**db, "SELECT @@net_write_timeout"), "600");
    (*db)->close();

    // With no database named in the DSN, the session lands in information_schema.
    auto info = sql::open("mysql", loaded->Server->GetDSN(""));
    ASSERT_TRUE(info.ok());
    EXPECT_EQ(scalar(**info, "SELECT DATABASE()"), "information_schema");
    (*info)->close();

    // A wrong password is refused by the server, not mistaken for part of the address.
    loaded->Server->Password = password + "x";
    auto wrong = sql::open("mysql", loaded->Server->GetDSN(erp.name()));
    // Opening still succeeds with the wrong password; the refusal only shows at ping.
    ASSERT_TRUE(wrong.ok());
    auto ping = (*wrong)->ping(ctx);
    ASSERT_FALSE(ping.ok());
    EXPECT_NE(ping.error().text().find("Access denied"), std::string::npos) << ping.error().text();
    (*wrong)->close();
  }
  (void)admin.exec(ctx, fmt::format("DROP USER IF EXISTS '{}'@'%'", user));
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace zs::connection
