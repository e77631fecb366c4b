#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "platform/system.h"
#include "profile/model.h"

using namespace zs;
using namespace zs::profile;

namespace {

const std::string kGolden = std::string(ZS_SOURCE_DIR) + "/tests/unit/profile/golden/zelto-quelvar-v1.json";

Profile mustRead(std::string_view text) {
  auto p = FromJSON(text);
  EXPECT_TRUE(p.ok()) << (p.ok() ? "" : p.error().text());
  return p.ok() ? p.value() : Profile{};
}

}  // namespace

// Set ZS_UPDATE_GOLDEN=1 to rewrite the file after a deliberate change, then review the diff.
TEST(BuiltInProfile, MatchesGoldenDocumentAndReadsBackEqual) {
  const Profile p = GetZeltoQuelvarProfile();
  const std::string text = p.ToJSON();
  if (!sys::getenv("ZS_UPDATE_GOLDEN").empty()) {
    ASSERT_TRUE(sys::writeFileAtomic(kGolden, text + "\n", 0644).ok());
  }
  auto golden = sys::readFile(kGolden);
  ASSERT_TRUE(golden.ok()) << golden.error().text();
  EXPECT_EQ(text + "\n", golden.value());

  EXPECT_EQ(mustRead(text), p);
  auto plain = DecodeProfile(std::string_view(text));
  ASSERT_TRUE(plain.ok());
  EXPECT_EQ(plain.value(), p);
}
