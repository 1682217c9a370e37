// Semaphore, rendezvous channel, wait group and task pool.

#include "sync.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <thread>
#include <vector>

#include "run_util.h"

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

TEST(ChannelConcurrent, ReceivingSeveralTakesEveryValueAndWakesOnce) {
  // Two senders wait when the receiver comes: it takes their values at once,
  // then waits for three more.  A sender that hands its value to the waiting
  // receiver returns although the receiver has not woken yet.
  Channel<int> ch;
  std::vector<std::thread> early;
  for (int v : {1, 2}) early.emplace_back([&ch, v] { ch.Send(v); });
  std::this_thread::sleep_for(20ms);
  std::vector<int> got;
  std::thread receiver([&] { ch.Receive(5, [&got](int v) { got.push_back(v); }); });
  for (auto &t : early) t.join();
  ch.Send(3);
  ch.Send(4);
  std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(got.empty()) << "the receiver woke before its last value came";
  ch.Send(5);
  receiver.join();
  ASSERT_EQ(got.size(), 5u);
  std::sort(got.begin(), got.begin() + 2);  // the early two in either order
  EXPECT_EQ(got, (std::vector<int>{1, 2, 3, 4, 5}));
}

TEST(ChannelConcurrent, ManySendersAndReceiversEveryValueTakenExactlyOnce) {
  // Either side may be the one waiting, several threads at a time.
  constexpr int kSenders = 8;
  constexpr int kReceivers = 3;
  constexpr int kEach = 1500;
  constexpr int kValues = kSenders * kEach;
  static_assert(kValues % kReceivers == 0, "every receiver takes the same number");
  Channel<int> ch;
  std::vector<std::thread> threads;
  for (int s = 0; s < kSenders; ++s) {
    threads.emplace_back([&ch, s] {
      for (int i = 0; i < kEach; ++i) ch.Send(s * kEach + i);
    });
  }
  std::vector<std::atomic<int>> seen(kValues);
  // One receiver takes value after value, the others several at a time.
  for (int batch : {1, 7, 250}) {
    threads.emplace_back([&, batch] {
      for (int left = kValues / kReceivers; left > 0; left -= std::min(left, batch)) {
        ch.Receive(static_cast<size_t>(std::min(left, batch)), [&](int v) { ++seen.at(static_cast<size_t>(v)); });
      }
    });
  }
  for (auto &t : threads) t.join();
  for (size_t v = 0; v < seen.size(); ++v) ASSERT_EQ(seen[v].load(), 1) << "value " << v;
}

// CPU time the calling thread has used so far.
std::chrono::nanoseconds ThreadCpuTime() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

TEST(SyncConcurrent, AWaitingThreadSleeps) {
  // Each wait lasts about 2 ms, while the other side sleeps.  A waiter that
  // polled for a while before sleeping would spend a good share of that on
  // the CPU, taking it from the very thread it waits for when both share one
  // core; one that sleeps at once spends only the few microseconds of being
  // put to sleep and woken.
  constexpr int kWaits = 50;
  constexpr auto kDelay = 2ms;
  struct Case {
    const char *name;
    std::function<void()> wait;   // one wait of the thread under test
    std::function<void()> other;  // what the other thread does for it
    std::function<void()> before = [] {};  // around the wait, not measured
    std::function<void()> after = [] {};
  };
  Channel<int> ch;
  Channel<int> held;
  Semaphore sem(1);
  const std::vector<Case> cases = {
      {"Send waits for a receiver", [&] { ch.Send(1); },
       [&] {
         std::this_thread::sleep_for(kDelay);
         ch.Receive();
       }},
      {"Receive waits for a sender", [&] { ch.Receive(); },
       [&] {
         std::this_thread::sleep_for(kDelay);
         ch.Send(1);
       }},
      {"Acquire waits for a free slot", [&] { SemaphoreSlot slot(sem); },
       [&] {
         {
           SemaphoreSlot slot(sem);
           held.Send(1);  // the slot is taken now
           std::this_thread::sleep_for(kDelay);
         }
         held.Receive();  // not before the waiter had its turn
       },
       [&] { held.Receive(); }, [&] { held.Send(1); }},
  };
  for (const Case &c : cases) {
    std::thread other([&] {
      for (int i = 0; i < kWaits; ++i) c.other();
    });
    std::chrono::nanoseconds cpu{0};
    std::chrono::nanoseconds wall{0};
    for (int i = 0; i < kWaits; ++i) {
      c.before();
      const auto wallStart = std::chrono::steady_clock::now();
      const auto cpuStart = ThreadCpuTime();
      c.wait();
      cpu += ThreadCpuTime() - cpuStart;
      wall += std::chrono::steady_clock::now() - wallStart;
      c.after();
    }
    other.join();
    EXPECT_LT(cpu, wall / 20) << c.name << ": " << cpu.count() / 1000 << " us on the CPU in "
                              << std::chrono::duration_cast<std::chrono::microseconds>(wall).count() << " us";
  }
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

TEST(AvailableCpus, FollowsTheAffinityMask) {
  // Not the machine's CPU count: a process that taskset or a container
  // restricts gets fewer.
  for (size_t n : {1, 2}) {
    size_t seen = 0;
    if (!testutil::RunOnCpus(n, [&] { seen = AvailableCpus(); })) continue;  // fewer CPUs than n
    EXPECT_EQ(seen, n);
  }
  cpu_set_t mask;
  ASSERT_EQ(sched_getaffinity(0, sizeof mask, &mask), 0);
  EXPECT_EQ(AvailableCpus(), static_cast<size_t>(CPU_COUNT(&mask)));
}

}  // namespace
}  // namespace reader
