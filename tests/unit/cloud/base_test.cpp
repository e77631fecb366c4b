/*
 * Checks how the cloud base address is derived. normalizeCloudBase trims spaces, cuts a known
 * endpoint suffix and adds /api/v1 when the address has none. GetCloudAPIBase picks between a
 * stored base and environment variables, and the legacy address builders keep their own rules. The
 * environment switches parse booleans and a clamped timeout. EnvGuard saves and restores each
 * variable it touches, so these tests leave the environment as they found it.
 */
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "cloud/base.h"

using namespace zs::cloud;

namespace {

// Keeps only the name pointer, so the name must outlive the guard. had records whether the
// variable existed, so the destructor can either restore its old value or remove it.
struct EnvGuard {
  explicit EnvGuard(const char* n) : name(n) {
    if (const char* v = std::getenv(n)) old = v, had = true;
  }
  ~EnvGuard() {
    if (had) setenv(name, old.c_str(), 1);
    else unsetenv(name);
  }
  void set(const char* v) { setenv(name, v, 1); }
  void unset() { unsetenv(name); }
  const char* name;
  std::string old;
  bool had = false;
};

}  // namespace

TEST(CloudBase, NormalizeCloudBase) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"  https://x.example/api/v1/sync/batch/  ", "https://x.example/api/v1"},
      {"https://x.example", "https://x.example/api/v1"},
      {"https://x.example/", "https://x.example/api/v1"},
      {"https://x.example/api/v2/", "https://x.example/api/v2"},
      {"https://x.example/api/v1/sync/batch/public/ingest", "https://x.example/api/v1/sync/batch"},
      {"https://x.example/api/v1/public/sync/identity", "https://x.example/api/v1/public"},
      {"https://x.example/api/v1/sync/deletions", "https://x.example/api/v1"},
      {"https://x.example/sync/reconcile", "https://x.example/api/v1"},
      // Only one slash goes before and after the suffix cut.
      {"https://x.example/api/v1///", "https://x.example/api/v1/"},
      {"", ""},
      {"   ", ""},
  };
  for (auto& c : cases) EXPECT_EQ(normalizeCloudBase(c.in), c.want) << c.in;
}

// The precedence shown is: a stored base first, then CLOUD_API_URL, then SYNC_BATCH_URL with its
// suffix cut, then the loopback fallback. SYNC_IDENTITY_URL is used verbatim as the identity
// endpoint.
TEST(CloudBase, BasePrecedenceAndIdentityEndpoint) {
  EnvGuard cloud("CLOUD_API_URL"), batch("SYNC_BATCH_URL"), ident("SYNC_IDENTITY_URL");
  cloud.unset();
  batch.unset();
  ident.unset();
  // Nothing stored yet in this program: the loopback fallback.
  EXPECT_EQ(GetCloudAPIBase(), "http://127.0.0.1:3888/api/v1");
  EXPECT_EQ(GetSyncIdentityEndpoint(), "http://127.0.0.1:3888/api/v1/public/sync/identity");

  batch.set("http://batch.example/api/v1/sync/batch");
  EXPECT_EQ(GetCloudAPIBase(), "http://batch.example/api/v1");
  cloud.set(" http://cloud.example ");
  EXPECT_EQ(GetCloudAPIBase(), "http://cloud.example/api/v1");
  EXPECT_EQ(IngestURL(), "http://cloud.example/api/v1/public/ingest");

  ident.set("http://id.example/custom/");
  EXPECT_EQ(GetSyncIdentityEndpoint(), "http://id.example/custom/");
  ident.unset();

  // An empty value is ignored, so the environment base still applies. A non-empty value is
  // normalized and then takes precedence over the environment.
  SetCloudAPIBase("");  // ignored
  EXPECT_EQ(GetCloudAPIBase(), "http://cloud.example/api/v1");
  SetCloudAPIBase("https://stored.example/api/v1/");
  EXPECT_EQ(GetCloudAPIBase(), "https://stored.example/api/v1");
  EXPECT_EQ(GetSyncIdentityEndpoint(), "https://stored.example/api/v1/public/sync/identity");
}

// The legacy builders differ from normalizeCloudBase. LegacyBatchURL neither trims nor strips
// slashes, which gives the double slash and the kept leading space. LegacyIdentityURL cuts
// "/sync/batch" but not "/public/ingest". LegacyPresetURL percent-encodes the profile id,
// including "/", "?" and a ".." segment.
TEST(CloudBase, ReaderURLRules) {
  struct Case {
    const char* reader;
    std::string got;
    const char* want;
  } cases[] = {
      {"legacy batch", LegacyBatchURL("https://x.example/api/v1/"), "https://x.example/api/v1//sync/batch"},
      {"legacy batch", LegacyBatchURL(" https://x.example"), " https://x.example/sync/batch"},
      {"legacy identity", LegacyIdentityURL("https://x.example/api/v1/sync/batch/"),
       "https://x.example/api/v1/public/sync/identity"},
      {"legacy identity", LegacyIdentityURL("https://x.example"), "https://x.example/api/v1/public/sync/identity"},
      {"legacy identity", LegacyIdentityURL("https://x.example/api/v1/public/ingest"),
       "https://x.example/api/v1/public/ingest/public/sync/identity"},
      {"legacy identity", LegacyIdentityURL("https://x.example/api/v3/"), "https://x.example/api/v3/public/sync/identity"},
      {"legacy preset", LegacyPresetURL("https://x.example/", "zelto-quelvar-v1"),
       "https://x.example/api/v1/sync-profiles/public/zelto-quelvar-v1"},
      {"legacy preset", LegacyPresetURL("https://x.example/api/v1", "a/../b?c"),
       "https://x.example/api/v1/sync-profiles/public/a%2F..%2Fb%3Fc"},
      {"legacy preset", LegacyPresetURL("https://x.example/api/v1", ".."),
       "https://x.example/api/v1/sync-profiles/public/%2E%2E"},
      {"dry run", DryRunIdentityURL("https://x.example/api/v1/"), "https://x.example/api/v1/public/sync/identity"},
      {"dry run", DryRunIdentityURL("https://x.example/"), "https://x.example/api/v1/public/sync/identity"},
      {"dry run", DryRunIdentityURL("https://x.example/api/v1/sync/batch"),
       "https://x.example/api/v1/sync/batch/public/sync/identity"},
      {"update check", UpdateCheckURL("https://x.example/api/v1", "1.0.32"),
       "https://x.example/api/v1/sync-updates/check?current=1.0.32"},
      {"update check", UpdateCheckURL("https://x.example///", "1.0.32"),
       "https://x.example/api/v1/sync-updates/check?current=1.0.32"},
      {"update check", UpdateCheckURL("https://x.example/api/v1/", "1.0 beta&x"),
       "https://x.example/api/v1/sync-updates/check?current=1.0+beta%26x"},
      {"update check", UpdateCheckURL("///", "1.0.32"), ""},
  };
  for (auto& c : cases) EXPECT_EQ(c.got, c.want) << c.reader;
}

// Booleans are trimmed, lose one pair of quotes, and compare without case against forms such as 1,
// true, yes and on; "y" and "enabled" are false.
TEST(CloudBase, EnvironmentSwitches) {
  EnvGuard legacy("ZELTO_SYNC_USE_LEGACY_ENGINE"), cp("ZELTO_SYNC_DISABLE_CHECKPOINT"), tmo("ZELTO_SYNC_TABLE_TIMEOUT_MIN");
  struct BoolCase {
    const char* v;
    bool want;
  } bools[] = {{" YES ", true}, {"y", false}, {"\"true\"", true}, {"'On'", true}, {"1", true},
               {"0", false},   {"", false},   {"enabled", false}};
  for (auto& c : bools) {
    cp.set(c.v);
    legacy.set(c.v);
    EXPECT_EQ(IsCheckpointDisabled(), c.want) << c.v;
    EXPECT_EQ(IsLegacyEngineEnabled(), c.want) << c.v;
  }
  cp.unset();
  EXPECT_FALSE(IsCheckpointDisabled());

  struct TimeoutCase {
    const char* v;
    int minutes;
  } timeouts[] = {{"'90'", 90}, {"1000", 360}, {"360", 360}, {"abc", 60}, {"0", 60},  {"-5", 60},
                  {" 15 ", 15}, {"\"7\"", 7},  {"+20", 20},   {"1.5", 60}, {"", 60}, {"99999999999999999999", 60}};
  for (auto& c : timeouts) {
    tmo.set(c.v);
    EXPECT_EQ(TableSyncTimeout().count(), c.minutes) << c.v;
  }
  tmo.unset();
  EXPECT_EQ(TableSyncTimeout().count(), 60);
}
