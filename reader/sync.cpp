#include "sync.h"

#include <linux/futex.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <system_error>

#include "arenas.h"
#include "log.h"

namespace reader {

void OneShot::Signal() {
  if (state_.exchange(kGiven, std::memory_order_release) == kAsleep) {
    ::syscall(SYS_futex, &state_, FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
  }
}

void OneShot::Wait() {
  uint32_t state = kNotYet;
  if (!state_.compare_exchange_strong(state, kAsleep, std::memory_order_acquire)) return;  // given already
  // Sleeps while the state is still kAsleep; returns at once if Signal came
  // in between, and waits again after a wake-up that was not for it.
  while (state_.load(std::memory_order_acquire) == kAsleep) {
    ::syscall(SYS_futex, &state_, FUTEX_WAIT_PRIVATE, kAsleep, nullptr, nullptr, 0);
  }
}

void Semaphore::Acquire() {
  std::unique_lock<std::mutex> lock(mu_);
  if (taken_.load(std::memory_order_relaxed) >= slots_) {
    ++sleepers_;
    freed_.wait(lock, [this] { return taken_.load(std::memory_order_relaxed) < slots_; });
    --sleepers_;
  }
  taken_.fetch_add(1, std::memory_order_relaxed);
}

void Semaphore::Release() {
  bool wake;
  {
    std::lock_guard<std::mutex> lock(mu_);
    assert(taken_.load(std::memory_order_relaxed) > 0 && "Release without Acquire");
    taken_.fetch_sub(1, std::memory_order_relaxed);
    wake = sleepers_ > 0;
  }
  if (wake) freed_.notify_one();
}

size_t Semaphore::Taken() const { return taken_.load(std::memory_order_relaxed); }

void WaitGroup::Add(size_t n) {
  std::lock_guard<std::mutex> lock(mu_);
  count_ += n;
}

void WaitGroup::Done() {
  std::lock_guard<std::mutex> lock(mu_);
  assert(count_ > 0 && "Done without Add");
  // Notify under the lock: the waiter may destroy the group as soon as it
  // sees zero.
  if (--count_ == 0) zero_.notify_all();
}

void WaitGroup::Wait() {
  std::unique_lock<std::mutex> lock(mu_);
  zero_.wait(lock, [this] { return count_ == 0; });
}

size_t AvailableCpus() {
  cpu_set_t cpus;
  if (::sched_getaffinity(0, sizeof cpus, &cpus) == 0) {
    const int n = CPU_COUNT(&cpus);
    if (n > 0) return static_cast<size_t>(n);
  }
  // A mask wider than cpu_set_t (over 1024 CPUs): all of them.
  return std::max<size_t>(std::thread::hardware_concurrency(), 1);
}

TaskPool::TaskPool(size_t threads) {
  threads = std::max<size_t>(threads, 1);
  threads_.reserve(threads);
  PrepareThreadArenas(threads);
  for (size_t i = 0; i < threads; ++i) {
    try {
      threads_.emplace_back([this] { Work(); });
    } catch (const std::system_error &) {
      // The thread's stack could not be mapped (the C library reports that
      // as EAGAIN, like a limit on the number of threads): out of memory.
      zlog::FatalOutOfMemory();
    }
  }
}

TaskPool::~TaskPool() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
  }
  ready_.notify_all();
  for (std::thread &t : threads_) t.join();
}

void TaskPool::Run(size_t count, std::function<void(size_t)> task) {
  if (count == 0) return;
  {
    std::lock_guard<std::mutex> lock(mu_);
    jobs_.push_back(std::make_shared<Job>(Job{std::move(task), count, 0}));
  }
  ready_.notify_all();
}

void TaskPool::Work() {
  for (;;) {
    std::shared_ptr<Job> job;
    size_t index;
    {
      std::unique_lock<std::mutex> lock(mu_);
      ready_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
      if (jobs_.empty()) return;  // stopping, and nothing is left to run
      job = jobs_.front();
      index = job->next++;
      if (job->next == job->count) jobs_.pop_front();
    }
    job->task(index);
  }
}

}  // namespace reader
