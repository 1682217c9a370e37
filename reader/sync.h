// Synchronisation for the concurrent run modes: a counting semaphore, an
// unbuffered (rendezvous) channel, a wait group and a fixed pool of worker
// threads.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace reader {

// Waits for a hand-over that is about to happen by polling ready() for up to
// 200 microseconds before the caller falls back to sleeping on a condition
// variable.  Waking a sleeping thread takes tens to hundreds of microseconds
// (more on virtual machines), about as long as a card's parse, while in mode
// parallel a report or a free slot usually comes within that time; without
// the polling the run spends much of its time waiting for the scheduler.
// True when ready() became true in time.
template <typename Ready>
bool SpinUntil(Ready ready) {
  constexpr auto kSpin = std::chrono::microseconds(200);
  const auto until = std::chrono::steady_clock::now() + kSpin;
  for (unsigned i = 1;; ++i) {
    if (ready()) return true;
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
    if (i % 64 == 0 && std::chrono::steady_clock::now() >= until) return false;
  }
}

// A counting semaphore with a fixed number of slots.  Acquire takes a slot
// and waits while every slot is taken; Release frees one.
class Semaphore {
 public:
  explicit Semaphore(size_t slots) : slots_(slots) {}
  Semaphore(const Semaphore &) = delete;
  Semaphore &operator=(const Semaphore &) = delete;

  void Acquire();
  void Release();
  // Slots taken at this moment.
  size_t Taken() const;
  size_t Slots() const { return slots_; }

 private:
  const size_t slots_;
  std::mutex mu_;
  std::condition_variable freed_;
  std::atomic<size_t> taken_{0};  // changed under mu_ only
  size_t sleepers_ = 0;           // guarded by mu_
};

// Holds one slot of a semaphore for its lifetime: the slot is freed however
// the scope is left.
class SemaphoreSlot {
 public:
  explicit SemaphoreSlot(Semaphore &sem) : sem_(sem) { sem_.Acquire(); }
  ~SemaphoreSlot() { sem_.Release(); }
  SemaphoreSlot(const SemaphoreSlot &) = delete;
  SemaphoreSlot &operator=(const SemaphoreSlot &) = delete;

 private:
  Semaphore &sem_;
};

// A channel without any buffer: Send returns only once a receiver has taken
// the value, Receive waits for a sender.  Any number of threads may send or
// receive; the channel must outlive every call.  Waiting senders queue up in
// the order they came, each with its value, so a receiver takes the next
// value at once and wakes only the sender whose value it took.
template <typename T>
class Channel {
 public:
  Channel() = default;
  Channel(const Channel &) = delete;
  Channel &operator=(const Channel &) = delete;

  void Send(T value) {
    // The record is shared: the receiver still notifies it after the sender
    // may have seen taken and returned.
    auto me = std::make_shared<Waiting>(std::move(value));
    bool wake;
    {
      std::lock_guard<std::mutex> lock(mu_);
      senders_.push_back(me);
      queued_.store(senders_.size(), std::memory_order_release);
      wake = receiversWaiting_ > 0;
    }
    if (wake) sent_.notify_one();
    if (SpinUntil([&me] { return me->taken.load(std::memory_order_acquire); })) return;
    std::unique_lock<std::mutex> lock(mu_);
    me->cv.wait(lock, [&me] { return me->taken.load(std::memory_order_acquire); });
  }

  T Receive() {
    SpinUntil([this] { return queued_.load(std::memory_order_acquire) > 0; });
    std::unique_lock<std::mutex> lock(mu_);
    if (senders_.empty()) {
      ++receiversWaiting_;
      sent_.wait(lock, [this] { return !senders_.empty(); });
      --receiversWaiting_;
    }
    std::shared_ptr<Waiting> sender = std::move(senders_.front());
    senders_.pop_front();
    queued_.store(senders_.size(), std::memory_order_release);
    T value = std::move(sender->value);
    sender->taken.store(true, std::memory_order_release);
    lock.unlock();
    // Outside the lock, so that the sender does not wake only to wait for it.
    sender->cv.notify_one();
    return value;
  }

 private:
  struct Waiting {
    explicit Waiting(T v) : value(std::move(v)) {}
    T value;
    std::atomic<bool> taken{false};  // set under the channel's lock
    std::condition_variable cv;
  };

  std::mutex mu_;
  std::condition_variable sent_;  // a sender arrived
  std::deque<std::shared_ptr<Waiting>> senders_;
  std::atomic<size_t> queued_{0};  // senders_.size(), for polling without the lock
  size_t receiversWaiting_ = 0;
};

// Counts unfinished tasks: Add before a task starts, Done when it ends, Wait
// returns once the count is zero.
class WaitGroup {
 public:
  WaitGroup() = default;
  WaitGroup(const WaitGroup &) = delete;
  WaitGroup &operator=(const WaitGroup &) = delete;

  void Add(size_t n);
  void Done();
  void Wait();

 private:
  std::mutex mu_;
  std::condition_variable zero_;
  size_t count_ = 0;
};

// Calls Done on a wait group when the scope is left, however it is left.
class DoneOnExit {
 public:
  explicit DoneOnExit(WaitGroup &wg) : wg_(wg) {}
  ~DoneOnExit() { wg_.Done(); }
  DoneOnExit(const DoneOnExit &) = delete;
  DoneOnExit &operator=(const DoneOnExit &) = delete;

 private:
  WaitGroup &wg_;
};

// The number of worker threads of a pool: one per hardware thread, and at
// least 4, so that the 4 slots of mode parallel can all be in use.
size_t DefaultPoolSize();

// A fixed set of worker threads.  Work is queued as jobs of count tasks each:
// task(i) for i = 0 .. count-1, started in index order, any number of them at
// the same time.  A job is one function object whatever its count, so a
// million tasks cost no more memory than ten.
class TaskPool {
 public:
  explicit TaskPool(size_t threads = DefaultPoolSize());
  // Waits until every queued task has run, then ends the threads.
  ~TaskPool();
  TaskPool(const TaskPool &) = delete;
  TaskPool &operator=(const TaskPool &) = delete;

  // Queues task(0) .. task(count-1) and returns at once.  task must stay
  // callable until its last call has returned; callers learn that through
  // their own synchronisation (a wait group, a channel).  A task that throws
  // ends the process, as any uncaught exception on a thread does.
  void Run(size_t count, std::function<void(size_t)> task);
  size_t Threads() const { return threads_.size(); }

 private:
  struct Job {
    std::function<void(size_t)> task;
    size_t count;
    size_t next;
  };
  void Work();

  std::mutex mu_;
  std::condition_variable ready_;
  std::deque<std::shared_ptr<Job>> jobs_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace reader
