// Semaphore, rendezvous channel, wait group and task pool.

#include "sync.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>
#include <vector>

namespace reader {
namespace {

using namespace std::chrono_literals;

// Raises *max to at least value.
void RaiseTo(std::atomic<int> &max, int value) {
  int seen = max.load();
  while (value > seen && !max.compare_exchange_weak(seen, value)) {
  }
}

TEST(SemaphoreConcurrent, NeverMoreHoldersThanSlotsAndAllFreed) {
  Semaphore sem(3);
  std::atomic<int> holders{0};
  std::atomic<int> most{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 12; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 50; ++i) {
        SemaphoreSlot slot(sem);
        RaiseTo(most, ++holders);
        std::this_thread::sleep_for(50us);
        --holders;
      }
    });
  }
  for (auto &t : threads) t.join();
  EXPECT_LE(most.load(), 3);
  EXPECT_GE(most.load(), 2) << "the threads never overlapped";
  EXPECT_EQ(sem.Taken(), 0u);
}

TEST(SemaphoreConcurrent, SlotIsFreedWhenAnExceptionLeavesTheScope) {
  Semaphore sem(1);
  try {
    SemaphoreSlot slot(sem);
    EXPECT_EQ(sem.Taken(), 1u);
    throw std::runtime_error("parse failed");
  } catch (const std::runtime_error &) {
  }
  EXPECT_EQ(sem.Taken(), 0u);
  // A further Acquire does not block.
  SemaphoreSlot again(sem);
  EXPECT_EQ(sem.Taken(), 1u);
}

TEST(ChannelConcurrent, SendWaitsUntilTheValueIsTaken) {
  Channel<int> ch;
  std::atomic<bool> sent{false};
  std::thread sender([&] {
    ch.Send(7);
    sent = true;
  });
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(sent.load()) << "Send returned before anyone received";
  EXPECT_EQ(ch.Receive(), 7);
  sender.join();
  EXPECT_TRUE(sent.load());
}

TEST(ChannelConcurrent, ReceiveWaitsForASender) {
  Channel<int> ch;
  std::atomic<bool> received{false};
  std::thread receiver([&] {
    EXPECT_EQ(ch.Receive(), 3);
    received = true;
  });
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(received.load());
  ch.Send(3);
  receiver.join();
  EXPECT_TRUE(received.load());
}

TEST(ChannelConcurrent, ManySendersEveryValueTakenExactlyOnce) {
  constexpr int kSenders = 8;
  constexpr int kEach = 2000;
  Channel<int> ch;
  std::vector<std::thread> senders;
  for (int s = 0; s < kSenders; ++s) {
    senders.emplace_back([&ch, s] {
      for (int i = 0; i < kEach; ++i) ch.Send(s * kEach + i);
    });
  }
  std::vector<int> seen(kSenders * kEach, 0);
  for (int i = 0; i < kSenders * kEach; ++i) ++seen.at(static_cast<size_t>(ch.Receive()));
  for (auto &t : senders) t.join();
  for (size_t v = 0; v < seen.size(); ++v) ASSERT_EQ(seen[v], 1) << "value " << v;
}

TEST(WaitGroupConcurrent, WaitReturnsOnlyWhenEveryTaskIsDone) {
  WaitGroup wg;
  wg.Wait();  // nothing added: returns at once

  constexpr int kTasks = 16;
  std::atomic<int> finished{0};
  std::vector<std::thread> threads;
  wg.Add(kTasks);
  for (int t = 0; t < kTasks; ++t) {
    threads.emplace_back([&, t] {
      DoneOnExit done(wg);
      std::this_thread::sleep_for(std::chrono::milliseconds(t % 4));
      ++finished;
    });
  }
  wg.Wait();
  EXPECT_EQ(finished.load(), kTasks);
  for (auto &t : threads) t.join();
}

TEST(TaskPoolConcurrent, RunsEveryIndexOfEveryJobExactlyOnce) {
  constexpr size_t kFirst = 100000;
  constexpr size_t kSecond = 777;
  std::vector<std::atomic<int>> first(kFirst);
  std::vector<std::atomic<int>> second(kSecond);
  WaitGroup wg;
  {
    TaskPool pool(4);
    EXPECT_EQ(pool.Threads(), 4u);
    wg.Add(kFirst + kSecond);
    pool.Run(kFirst, [&](size_t i) {
      DoneOnExit done(wg);
      ++first[i];
    });
    pool.Run(0, [](size_t) { ADD_FAILURE() << "a job of no tasks ran"; });
    pool.Run(kSecond, [&](size_t i) {
      DoneOnExit done(wg);
      ++second[i];
    });
    wg.Wait();
  }
  for (size_t i = 0; i < kFirst; ++i) ASSERT_EQ(first[i].load(), 1) << "index " << i;
  for (size_t i = 0; i < kSecond; ++i) ASSERT_EQ(second[i].load(), 1) << "index " << i;
}

TEST(TaskPoolConcurrent, DestructorRunsWhatIsStillQueued) {
  std::atomic<int> ran{0};
  {
    TaskPool pool(2);
    pool.Run(50, [&](size_t) {
      std::this_thread::sleep_for(100us);
      ++ran;
    });
  }
  EXPECT_EQ(ran.load(), 50);
}

TEST(TaskPoolConcurrent, TasksOfOneJobRunAtTheSameTime) {
  // Every task waits until all four have started: this finishes only when
  // the pool runs them concurrently.
  std::atomic<int> started{0};
  WaitGroup wg;
  TaskPool pool(4);
  wg.Add(4);
  pool.Run(4, [&](size_t) {
    DoneOnExit done(wg);
    ++started;
    while (started.load() < 4) std::this_thread::yield();
  });
  wg.Wait();
  EXPECT_EQ(started.load(), 4);
}

// Starts a pool of 64 threads with room for a few thread stacks (8 MiB each
// by default) only.
void StartPoolWithoutRoomForItsThreads() {
  std::ifstream statm("/proc/self/statm");
  rlim_t pages = 0;
  statm >> pages;
  const rlim_t limit = pages * static_cast<rlim_t>(sysconf(_SC_PAGESIZE)) + 32 * 1024 * 1024;
  const rlimit as{limit, limit};
  if (setrlimit(RLIMIT_AS, &as) != 0) _exit(2);
  TaskPool pool(64);
}

TEST(TaskPool, ThreadsThatCannotStartAreOutOfMemory) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitizer maps terabytes of shadow memory: no address-space limit can be set";
#endif
  EXPECT_EXIT(StartPoolWithoutRoomForItsThreads(), ::testing::ExitedWithCode(1),
              R"(^\{"level":"fatal","error":"cannot allocate memory","time":"[^"]+","message":"Terminating"\})"
              "\n$");
}

TEST(TaskPool, DefaultSizeAllowsFourParsesAtOnce) {
  EXPECT_GE(DefaultPoolSize(), 4u);
  EXPECT_GE(DefaultPoolSize(), static_cast<size_t>(std::thread::hardware_concurrency()));
}

}  // namespace
}  // namespace reader
