// Synchronisation for the concurrent run modes: a counting semaphore, an
// unbuffered (rendezvous) channel, a wait group and a fixed pool of worker
// threads.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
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
  std::mutex mu_;
  std::condition_variable freed_;
  std::atomic<size_t> taken_{0};  // changed under mu_ only, read by Taken without it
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

// A signal that one thread gives once and another waits for, sleeping.  The
// waiter may destroy it as soon as Wait returns, even while Signal is still
// returning: Signal's last touch of the object is one atomic exchange, after
// which it only hands the object's address to the kernel to wake the waiter
// (a wake-up that can then reach a later waiter at the same address is
// harmless, as every wait rechecks).  So the giver need not hold a lock to
// make the waiter's return safe, and the waiter, once woken, never finds that
// lock still taken and sleeps again.
class OneShot {
 public:
  OneShot() = default;
  OneShot(const OneShot &) = delete;
  OneShot &operator=(const OneShot &) = delete;

  // Wakes the waiter, or lets its Wait return at once.  Once only.
  void Signal();
  // Returns once Signal was called; everything the giver wrote before
  // Signal is then visible.
  void Wait();

 private:
  enum : uint32_t { kNotYet, kGiven, kAsleep };
  std::atomic<uint32_t> state_{kNotYet};
};

// A channel without any buffer: Send returns only once a receiver has taken
// the value, Receive waits for a sender.  Any number of threads may send or
// receive; the channel must outlive every call.
//
// A thread that must wait sleeps, and it is woken only when its own call is
// complete.  Waiting senders queue up in the order they came, each with its
// value, so a receiver takes the next value at once.  A sender that finds a
// receiver already waiting puts the value straight into that receiver's hands
// and returns without sleeping: the receiver has taken it, it only has yet to
// wake up.
template <typename T>
class Channel {
 public:
  Channel() = default;
  Channel(const Channel &) = delete;
  Channel &operator=(const Channel &) = delete;

  void Send(T value) {
    std::unique_lock<std::mutex> lock(mu_);
    if (!receivers_.empty()) {
      Receiver *receiver = receivers_.front();
      receiver->values.push_back(std::move(value));
      if (receiver->values.size() < receiver->wanted) return;  // it waits for more
      receivers_.pop_front();
      lock.unlock();
      receiver->done.Signal();
      return;
    }
    Sender me{std::move(value), {}};
    senders_.push_back(&me);
    lock.unlock();
    me.done.Wait();
  }

  T Receive() {
    std::optional<T> value;
    Receive(1, [&value](T v) { value.emplace(std::move(v)); });
    return std::move(*value);
  }

  // Receives count values one after another, as count calls of Receive
  // would, and hands each to take, on the calling thread, in the order in
  // which they were taken.  It waits for all of them at once: every sender
  // that comes meanwhile hands its value over and returns at once, and the
  // receiver wakes a single time, when the last has come, rather than once
  // for every value.  On few cores a wake-up costs about as much as a short
  // task, and a receiver woken for each value would take that time from the
  // senders.
  template <typename Take>
  void Receive(size_t count, Take take) {
    if (count == 0) return;
    Receiver me{count, {}, {}};
    {
      std::unique_lock<std::mutex> lock(mu_);
      while (!senders_.empty() && me.values.size() < count) {
        Sender *sender = senders_.front();
        senders_.pop_front();
        me.values.push_back(std::move(sender->value));
        sender->done.Signal();
      }
      if (me.values.size() < count) {
        receivers_.push_back(&me);
        lock.unlock();
        me.done.Wait();
      }
    }
    for (T &value : me.values) take(std::move(value));
  }

 private:
  // Threads waiting in Send or Receive, on their own stacks.  Once taken
  // off its queue a record belongs to the thread that took it, until that
  // thread gives done.
  struct Sender {
    T value;
    OneShot done;
  };
  struct Receiver {
    size_t wanted;
    std::deque<T> values;  // filled by senders under the channel's lock
    OneShot done;
  };

  std::mutex mu_;
  std::deque<Sender *> senders_;      // waiting to hand over their value
  std::deque<Receiver *> receivers_;  // waiting for values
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

// The number of CPUs this process may run on (its affinity mask, which a
// container or taskset may have narrowed), at least 1.  More threads than
// that doing work at once only take turns.
size_t AvailableCpus();

// A fixed set of worker threads.  Work is queued as jobs of count tasks each:
// task(i) for i = 0 .. count-1, started in index order, any number of them at
// the same time.  A job is one function object whatever its count, so a
// million tasks cost no more memory than ten.
class TaskPool {
 public:
  explicit TaskPool(size_t threads = AvailableCpus());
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
