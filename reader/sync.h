// Synchronisation for the concurrent run modes: a counting semaphore, an
// unbuffered (rendezvous) channel, a wait group and a fixed pool of worker
// threads.
#pragma once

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
  mutable std::mutex mu_;
  std::condition_variable freed_;
  size_t taken_ = 0;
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
// receive; values are handed over one at a time.
template <typename T>
class Channel {
 public:
  Channel() = default;
  Channel(const Channel &) = delete;
  Channel &operator=(const Channel &) = delete;

  void Send(T value) {
    std::unique_lock<std::mutex> lock(mu_);
    space_.wait(lock, [this] { return !full_; });
    value_ = std::move(value);
    full_ = true;
    const uint64_t ticket = ++deposited_;
    filled_.notify_one();
    // Several senders can wait here at once (one whose value was just taken
    // and has not woken yet, one that deposited after it), hence notify_all
    // in Receive and the ticket.
    taken_.wait(lock, [this, ticket] { return received_ >= ticket; });
  }

  T Receive() {
    std::unique_lock<std::mutex> lock(mu_);
    filled_.wait(lock, [this] { return full_; });
    T value = std::move(value_);
    full_ = false;
    ++received_;
    taken_.notify_all();
    space_.notify_one();
    return value;
  }

 private:
  std::mutex mu_;
  std::condition_variable space_;   // the hand-over place is free
  std::condition_variable filled_;  // a value waits for a receiver
  std::condition_variable taken_;   // a receiver took a value
  T value_{};
  bool full_ = false;
  uint64_t deposited_ = 0;
  uint64_t received_ = 0;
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
