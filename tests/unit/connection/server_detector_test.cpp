/*
 * Tests how server type and version strings decide change capture and the recommended sync mode,
 * and how detection results are written as JSON.
 */
#include <gtest/gtest.h>

#include "connection/server_detector.h"

namespace zs::connection {
namespace {

// Versions are read from the leading digits, so the 5.5.5- prefix makes a 10.11 MariaDB read as
// 5.5; text without digits, or a major too large to hold, reads as 0.
TEST(ServerDetector, VersionDecidesChangeCapture) {
  struct Case {
    const char* type;
    const char* version;
    bool capture;
  } cases[] = {
      {"mysql", "5.5.62-log", false},
      {"mysql", "5.6.51", true},
      {"mysql", "8.0.36", true},
      {"mysql", "4.1", false},
      {"mariadb", "5.5.5-10.11.6-MariaDB", false},  // the 5.5.5- prefix some clients show
      {"mariadb", "10.11.6-MariaDB-0+deb12u1", true},
      {"mariadb", "11.4.2-MariaDB", true},
      {"mysql", "no digits", false},
      {"mysql", "99999999999.1", false},  // out of range reads as 0
  };
  for (const auto& c : cases) EXPECT_EQ(canCaptureChanges(c.type, c.version), c.capture) << c.type << " " << c.version;
  // A missing minor number reads as 0.
  auto v = parseVersionNumber("v10.");
  EXPECT_EQ(v.major, 10);
  EXPECT_EQ(v.minor, 0);
}

TEST(ServerDetector, RecommendedMode) {
  // cdc is preferred over trigger and trigger over polling; an empty list still recommends
  // trigger.
  EXPECT_EQ(recommendedMode({"trigger", "polling", "cdc"}), "cdc");
  EXPECT_EQ(recommendedMode({"polling", "trigger"}), "trigger");
  EXPECT_EQ(recommendedMode({"polling"}), "polling");
  EXPECT_EQ(recommendedMode({}), "trigger");
}

TEST(ServerDetector, JsonOmitsEmptyTexts) {
  // Empty text fields are omitted, while sync_methods is always written as an array.
  EXPECT_EQ(toJson(ModeProbe{"polling", true, ""}).dump(), R"({"available":true,"mode":"polling"})");
  auto j = toJson(ServerDetectionResult{true, "10.11", "mariadb", {}, ""});
  EXPECT_FALSE(j.contains("error"));
  EXPECT_TRUE(j["sync_methods"].is_array());
}

}  // namespace
}  // namespace zs::connection
