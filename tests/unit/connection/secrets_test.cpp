/*
 * Tests SecretBox key creation when two boxes race, its pass-through and refusal rules, and tamper
 * detection, plus EventQueue's bounded, non-blocking offer and the JSON form of events.
 */
#include <gtest/gtest.h>

#include <thread>

#include "connection/secrets.h"
#include "connection/worker_types.h"
#include "fixture.h"
#include "platform/system.h"

namespace zs::connection {
namespace {

TEST(SecretBox, ProcessesRacingToCreateTheKeyEndUpSharingIt) {
  testing::TempDir dir;
  std::string keyPath = dir.file("data/secret.key");
  // Each round removes the key and lets two boxes create it at once; each must open the other's
  // output, which holds only if both ended up with one key.
  for (int round = 0; round < 20; round++) {
    std::filesystem::remove(keyPath);
    SecretBox desktop(keyPath), service(keyPath);
    Result<std::string> a = std::string(), b = std::string();
    std::thread t1([&] { a = desktop.protect("senha-1"); });
    std::thread t2([&] { b = service.protect("senha-2"); });
    t1.join();
    t2.join();
    ASSERT_TRUE(a.ok() && b.ok());
    EXPECT_EQ(*service.unprotect(*a), "senha-1");
    EXPECT_EQ(*desktop.unprotect(*b), "senha-2");
  }
  // The data directory holds only the key file after all rounds.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.file("data")), {}), 1);  // no temporary left

  SecretBox fresh(dir.file("other.key"));
  // Empty and unprefixed values pass through without creating a key file, and a prefixed value
  // with no key fails.
  EXPECT_EQ(*fresh.protect(""), "");
  EXPECT_EQ(*fresh.unprotect("texto claro"), "texto claro");
  EXPECT_FALSE(fresh.unprotect(std::string(kSecretPrefix) + "AAAA").ok());  // no key: refuse, never guess
  EXPECT_FALSE(sys::fileExists(dir.file("other.key")));

  // Tampering is detected rather than decrypted into garbage.
  SecretBox box(keyPath);
  std::string sealed = *box.protect("api-key");
  // Changing one character of the sealed text must make unprotect fail.
  sealed[sealed.size() - 3] = sealed[sealed.size() - 3] == 'A' ? 'B' : 'A';
  EXPECT_FALSE(box.unprotect(sealed).ok());
}

TEST(EventQueue, FullQueueDropsWithoutBlocking) {
  EventQueue q(kEventQueueCapacity);
  // offer returns false instead of waiting once kEventQueueCapacity items are queued; each poll
  // frees one slot.
  for (size_t i = 0; i < kEventQueueCapacity; i++) ASSERT_TRUE(q.offer({event::SyncStarted, "c1", std::nullopt}));
  EXPECT_FALSE(q.offer({event::Stopped, "c1", std::nullopt}));
  EXPECT_EQ(q.size(), kEventQueueCapacity);
  EXPECT_EQ(q.poll()->Type, event::SyncStarted);
  EXPECT_TRUE(q.offer({event::Stopped, "c1", Json{{"error", "x"}}}));
  // An absent payload is omitted from the JSON.
  EXPECT_EQ(toJson(ConnectionEvent{event::Started, "c1", std::nullopt}).dump(), R"({"connection_id":"c1","type":"started"})");
}

}  // namespace
}  // namespace zs::connection
