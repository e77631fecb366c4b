/*
 * Unit tests of the activity Logger. It keeps at most 1000 entries and returns them newest first,
 * and GetEntries with zero or a negative count returns all of them. An entry turns into JSON with
 * the timestamp as the first key and no table key when it has none. A subscriber whose queue is
 * full loses entries instead of blocking the writer, unsubscribing twice is harmless, and
 * concurrent writers, readers and subscribers still leave exactly 1000 entries.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "activity/logger.h"

using namespace zs::activity;

TEST(ActivityLog, KeepsNewestThousandNewestFirst) {
  Logger log;
  for (int i = 0; i < 1001; i++) log.Infof("m{}", i);
  // 1001 writes against a cap of 1000 push out m0, which leaves m1000 first and m1 last.
  auto all = log.GetEntries(0);
  ASSERT_EQ(all.size(), 1000u);
  EXPECT_EQ(all.front().Message, "m1000");
  EXPECT_EQ(all.back().Message, "m1");
  EXPECT_EQ(log.GetEntries(-5).size(), 1000u);
  auto two = log.GetEntries(2);
  ASSERT_EQ(two.size(), 2u);
  // The two newest entries are m1000 and m999, in that order.
  EXPECT_EQ(two[1].Message, "m999");

  Logger small;
  small.Info("a");
  small.Warn("b");
  small.TableError("vendas", "c");
  auto three = small.GetEntries(100);
  ASSERT_EQ(three.size(), 3u);
  // Entries of every level and TableError share one list, so "c", written last, comes first.
  EXPECT_EQ(three[0].Message, "c");
  EXPECT_EQ(three[2].Message, "a");
}

TEST(ActivityLog, JsonOmitsEmptyTable) {
  Logger log;
  log.Infof("sem tabela {}", 1);
  log.TableError("vendas", "falhou");
  auto e = log.GetEntries(0);
  auto err = e[0].toJSON();
  EXPECT_EQ(err["level"], "ERROR");
  EXPECT_EQ(err["table"], "vendas");
  auto info = e[1].toJSON();
  EXPECT_FALSE(info.contains("table"));
  EXPECT_EQ(info.begin().key(), "timestamp");
  EXPECT_NE(info["timestamp"].get<std::string>().find('T'), std::string::npos);
}

TEST(ActivityLog, FullSubscriberNeverBlocksAndUnsubscribeStops) {
  Logger log;
  auto q = std::make_shared<Subscriber>(1);
  auto unsub = log.Subscribe(q);
  for (int i = 0; i < 50; i++) log.Infof("burst {}", i);
  // The queue holds one entry: the first burst message stays, and the later 49 are dropped while
  // the log keeps all 50.
  EXPECT_EQ(q->size(), 1u);
  EXPECT_EQ(q->tryPop()->Message, "burst 0");
  EXPECT_EQ(log.GetEntries(0).size(), 50u);
  unsub();
  unsub();  // harmless twice
  log.Info("after");
  EXPECT_EQ(q->size(), 0u);
  // Unsubscribing stops delivery but does not close the queue.
  EXPECT_FALSE(q->closed());
}

TEST(ActivityLog, ConcurrentWritersReadersAndSubscribers) {
  Logger log;
  std::atomic<bool> stop{false};
  std::vector<std::thread> ts;
  for (int w = 0; w < 4; w++)
    ts.emplace_back([&, w] { for (int i = 0; i < 3000; i++) log.TableInfo("t", "w" + std::to_string(w)); });
  ts.emplace_back([&] {
    while (!stop) {
      auto q = std::make_shared<Subscriber>(8);
      auto un = log.Subscribe(q);
      q->tryPop();
      un();
    }
  });
  ts.emplace_back([&] { while (!stop) (void)log.GetEntries(10); });
  // The first four threads are the writers; the others loop until stop is set, so they are joined
  // only after it.
  for (int w = 0; w < 4; w++) ts[w].join();
  stop = true;
  for (size_t i = 4; i < ts.size(); i++) ts[i].join();
  EXPECT_EQ(log.GetEntries(0).size(), 1000u);
}
