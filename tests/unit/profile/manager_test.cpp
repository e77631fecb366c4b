/*
 * Tests the profile Manager against a scratch directory store. A fixture builds a temporary tree
 * per test, writes profile files with sys::writeFileAtomic, and lists every regular file so tests
 * can prove nothing was written. The tests cover lookup by file name, lazy loading and in-memory
 * holding, the built-in profile, rejection of path-like ids, validation before saving, and
 * replacement with a newer UpdatedAt. Each Manager is built on dir(), and a second Manager on the
 * same path stands in for a restart.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/system.h"
#include "profile/manager.h"

using namespace zs;
using namespace zs::profile;
namespace fs = std::filesystem;

namespace {

// A scratch tree: <root>/data/profiles is the store, <root>/data and <root> are "outside".
class StoreTest : public ::testing::Test {
 protected:
  // The pid and test name keep the directory of each test apart from other tests and parallel
  // runs. remove_all clears leftovers from an aborted earlier run before the store is created.
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("zs_profile_store_" + std::to_string(::getpid()) + "_" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(dir());
  }
  void TearDown() override { fs::remove_all(root_); }

  fs::path dir() const { return root_ / "data" / "profiles"; }
  // Gives the smallest profile that passes Validate: an id, a name, a database type and one table.
  static Profile sample(const std::string& id, const std::string& name = "Sample") {
    Profile p;
    p.ID = id;
    p.Name = name;
    p.Database.Type = "mysql";
    p.Tables.resize(1);
    p.Tables[0].Source = "t";
    return p;
  }
  // ASSERT inside a void helper only ends this helper, not the calling test.
  static void write(const fs::path& path, const Profile& p) {
    ASSERT_TRUE(sys::writeFileAtomic(path.string(), p.ToJSON(), 0644).ok());
  }
  // Every regular file under root, for "nothing was written" checks.
  std::vector<std::string> files() const {
    std::vector<std::string> out;
    for (auto& e : fs::recursive_directory_iterator(root_))
      if (e.is_regular_file()) out.push_back(fs::relative(e.path(), root_).string());
    std::sort(out.begin(), out.end());
    return out;
  }

  fs::path root_;
};

}  // namespace

// A profile is found by its file name minus ".json", not by the ID stored inside it.
TEST_F(StoreTest, CacheFileIsServedUnderItsFileName) {
  write(dir() / "a.json", sample("b", "Held as a"));
  // An unparseable file, a directory named like a profile, and a file one level down must all be
  // skipped without breaking the other lookups.
  ASSERT_TRUE(sys::writeFileAtomic((dir() / "broken.json").string(), "{not json", 0644).ok());
  fs::create_directories(dir() / "d.json");
  write(dir() / "d.json" / "x.json", sample("x"));

  Manager m(dir().string());
  auto a = m.GetProfile("a");
  ASSERT_TRUE(a.ok());
  // The stored ID "b" is returned unchanged even though the lookup key was "a".
  EXPECT_EQ(a->ID, "b");
  EXPECT_EQ(a->Name, "Held as a");
  // "b" is absent because IDs inside files are not indexed. "d" is a directory, and "x" lives in a
  // subdirectory.
  for (const char* id : {"b", "broken", "d", "x"}) {
    auto r = m.GetProfile(id);
    ASSERT_FALSE(r.ok()) << id;
    EXPECT_EQ(r.error().text(), std::string("profile not found: ") + id);
  }
}

// The Manager is created before the file exists, so the lookup must go to disk at lookup time.
TEST_F(StoreTest, FileAddedAfterStartIsFoundOnFirstLookup) {
  Manager m(dir().string());
  write(dir() / "late.json", sample("late"));
  auto r = m.GetProfile("late");
  ASSERT_TRUE(r.ok());
  // Once loaded, the profile is served from memory even after its file is deleted.
  fs::remove(dir() / "late.json");
  EXPECT_TRUE(m.GetProfile("late").ok());  // held now
}

TEST_F(StoreTest, BuiltInAnsweredWithoutWritingAFile) {
  Manager m(dir().string());
  auto r = m.GetProfile("zelto-quelvar-v1");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value(), GetZeltoQuelvarProfile());
  // The built-in id must not cause the Manager to write a copy into the store or anywhere under
  // root.
  EXPECT_TRUE(files().empty());
}

TEST_F(StoreTest, IdsThatAreNotPlainFileNamesNeverReachTheDisk) {
  // These are decoy files outside the store and in a subdirectory, which ids such as "../x" and
  // "a/b" would name if joined onto the store path.
  write(root_ / "data" / "x.json", sample("x", "outside"));
  write(root_ / "data" / "profiles.json", sample("p", "outside"));
  fs::create_directories(dir() / "a");
  write(dir() / "a" / "b.json", sample("ab", "nested"));
  const auto before = files();

  Manager m(dir().string());
  // Covers parent, current and nested paths with both separators, an absolute path, and the empty
  // id.
  for (const char* id : {"../x", "a/b", "..", ".", "a\\b", "..\\x", "/tmp/x", ""}) {
    auto r = m.GetProfile(id);
    ASSERT_FALSE(r.ok()) << id;
    EXPECT_EQ(r.error().text(), std::string("profile not found: ") + id);

    // Each of these ids must also be refused for registering and saving, and still be unknown
    // afterwards.
    auto st = m.RegisterCustomProfile(sample(id));
    EXPECT_FALSE(st.ok()) << id;
    Profile p = sample(id);
    EXPECT_FALSE(m.SaveToFile(p).ok()) << id;
    EXPECT_FALSE(m.GetProfile(id).ok()) << id;
  }
  // Comparing the full file list proves that no attempt created, replaced or removed anything.
  EXPECT_EQ(files(), before);
}

TEST_F(StoreTest, InvalidUploadChangesNothing) {
  Manager m(dir().string());
  auto st = m.RegisterCustomProfile(sample("p1", ""));
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().text(), "profile name is required");
  EXPECT_FALSE(m.GetProfile("p1").ok());
  // Validation runs before anything is held or written, so the failed upload leaves the store
  // empty.
  EXPECT_TRUE(files().empty());
}

TEST_F(StoreTest, RegisterTwiceReplacesAndRewritesWithLaterStamp) {
  Manager m(dir().string());
  ASSERT_TRUE(m.RegisterCustomProfile(sample("p1", "First")).ok());
  auto first = m.GetProfile("p1");
  ASSERT_TRUE(first.ok() && first->UpdatedAt);
  // The 5ms pause makes the second timestamp differ from the first.
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_TRUE(m.RegisterCustomProfile(sample("p1", "Second")).ok());
  auto second = m.GetProfile("p1");
  ASSERT_TRUE(second.ok() && second->UpdatedAt);
  EXPECT_EQ(second->Name, "Second");
  EXPECT_GT(*second->UpdatedAt, *first->UpdatedAt);

  // What a restart would read: the file holds the second version.
  Manager again(dir().string());
  auto reread = again.GetProfile("p1");
  ASSERT_TRUE(reread.ok());
  EXPECT_EQ(reread->Name, "Second");
  // A fresh Manager reads the same UpdatedAt, so the stamp keeps its full precision through the
  // file.
  EXPECT_EQ(reread->UpdatedAt, second->UpdatedAt);
  // The saved file must end up with mode 0644.
  EXPECT_EQ(fs::status(dir() / "p1.json").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
}

TEST_F(StoreTest, SaveFailureKeepsProfileHeld) {
  // Replacing the store directory with a plain file makes every save fail.
  fs::remove_all(dir());
  {
    std::ofstream blocker(dir().string());  // a file where the directory should be
  }
  Manager m(dir().string());
  EXPECT_FALSE(m.RegisterCustomProfile(sample("p1")).ok());
  // The profile stays held in memory even though saving it failed.
  EXPECT_TRUE(m.GetProfile("p1").ok());
}
