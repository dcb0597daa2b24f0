// The reader-writer lock behind ConcurrentRepository, made for many readers
// and a few writers, whose reads nest on one thread and whose writers are
// served in the order they arrive. Safe to share between any number of
// threads; neither copyable nor movable. Not installed.
//
// Design.
//
// - Readers count themselves in one of kSlots counters, each on its own cache
//   line and chosen by a hash of the reader's thread id (kept per thread), so
//   that readers on different cores do not contend on one lock word. A
//   writer raises a flag (`writing_`) that turns new readers away, waits only
//   for the readers already inside, writes, and lowers the flag. So readers
//   scale with cores, and a writer waits for at most one read per reader,
//   however many reads follow. A reader turned away spins for about as long
//   as a write takes before it sleeps on the flag, since waking a sleeping
//   thread takes longer than most writes. The writer waiting for readers
//   spins as long, then sleeps (`drainer_asleep_`) until the last reader of
//   a counter, seeing the flag as it leaves, wakes it: yielding instead, as
//   0.2.0 did, a writer could find itself behind every runnable thread once
//   the readers were gone, and the lock idle meanwhile. That costs a reader
//   who empties its counter one more load, of the flag's line. Measured
//   against a std::shared_mutex wrapper (glibc's prefers readers, and one
//   writer among 4 or more busy readers waited for its lock as long as they
//   ran) in service_bench.cpp's concurrency section, and against the lock
//   of 0.2.0 in concurrency_bench.cpp.
// - Writers: each write is a request on its writer's stack, pushed onto one
//   list (`requests_`). The writer that takes the combiner's role
//   (`combining_`) takes every request pushed so far, raises the flag, waits
//   once for the readers inside, runs the requests oldest first and marks
//   each done, wakes the writers, lowers the flag, and gives the role up; the
//   writers whose requests it ran return their results (or rethrow their
//   exceptions) on their own threads. So writers are served in arrival
//   order: a writer that comes back pushes behind every request already
//   waiting and cannot overtake it (with the std::mutex of 0.2.0 the writer
//   that unlocked usually took the lock again before the one it woke ran:
//   four of 8 writers among 64 readers made one write in 10 s). And the turn
//   passes without waiting for one woken writer to be scheduled: a strict
//   hand-off (a ticket lock, tried first) left the lock idle for that
//   wake-up, milliseconds among busy readers, once per write, and made about
//   a fifth of 0.2.0's writes. A combiner runs one batch and gives the role
//   up even when requests wait (running theirs too would delay its own
//   return and save them nothing: each of them waits for one wake-up either
//   way). The flag is lowered between two batches, so back-to-back writers
//   do not shut readers out; writers are woken before readers, so that they
//   do not queue for a core behind a crowd of them.
// - Nested reads. Each thread keeps, in a thread_local list linked through
//   the HeldRead of each read it holds (innermost first, on its stack), the
//   reads it holds. A read of a lock that this thread already reads touches
//   no counter: the outer read's count keeps every writer out until the outer
//   read ends, so the inner read is admitted at once, also while a writer
//   waits (counting it again would deadlock: the writer waits for the outer
//   read, a counted inner read would wait for the writer). A write from a
//   thread that reads the lock throws std::logic_error before it pushes its
//   request: it would wait for its own read. The check costs a thread_local
//   load and, when the thread reads another lock, a walk of a list as long as
//   its nesting.
//
// Invariants.
//
// - slots_[s].readers counts the first (outermost) reads of this lock held
//   by threads hashed to s; nested reads are not counted. A reader increments
//   before it looks at `writing_`, and a writer raises `writing_` before it
//   reads the counters, all sequentially consistent, so at least one of them
//   sees the other: no reader is inside while a write runs.
// - `writing_` is 1 exactly while the combiner waits for readers or runs a
//   batch; only the combiner changes it; 0 otherwise. The combiner raises
//   `drainer_asleep_` and then reads a counter before it sleeps; a reader
//   decrements its counter and then reads `writing_` and, when it emptied
//   the counter under a raised flag, lowers `drainer_asleep_` and wakes the
//   combiner, all sequentially consistent: no wake-up is lost.
// - At most one thread holds the role (`combining_` is 1); only it runs
//   writes. Every request on `requests_` or in the combiner's batch belongs
//   to a writer still inside write(), which does not return before its
//   request is done, so the request stays alive; after marking a request
//   done the combiner does not touch it again (it wakes writers through
//   `events_`, a member of the lock).
// - A request pushed before a batch was taken runs in that batch or an
//   earlier one, in push order. A writer that pushed and then finds the
//   role free takes it; one that finds it held sleeps on `events_`, which
//   the combiner bumps after each batch and, when requests wait, after it
//   gives the role up (both sequentially consistent against the sleeper's
//   push and its look at the role); so some writer always comes to run a
//   waiting request.
// - A thread's list holds exactly the reads it is inside, innermost first;
//   each ends, and is unlinked, in the reverse order it began (the HeldRead
//   lives in a scoped guard on that thread's stack).
//
// What this cannot do: reads of two different locks nest like two mutexes.
// A thread reading lock A that reads or writes lock B orders A before B; if
// another thread orders them B before A while writers of both wait, the two
// may deadlock. Nor can a reader wait for another thread that calls the same
// lock: re-entrancy is per thread. A write runs on whichever writer's thread
// combines; the writes of ConcurrentRepository depend on no thread's state.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <thread>

#include "../../internal/assert.hpp"
#include "../concurrent_repository.hpp"

namespace service::internal {

// One write waiting for the lock, on the stack of the writer that asked for
// it: `run` does the write and must not throw (it keeps what the write
// returns or throws for its writer to pick up once write() returns).
class WriteRequest {
 public:
  using Run = void (*)(WriteRequest&) noexcept;
  explicit WriteRequest(Run run) noexcept : run_(run) {}
  WriteRequest(const WriteRequest&) = delete;
  WriteRequest& operator=(const WriteRequest&) = delete;
  ~WriteRequest() = default;

 private:
  friend class ReadMostlyLock;
  Run run_;
  WriteRequest* next_ = nullptr;  // pushed before this one (on the list)
  std::atomic<int> done_{0};
};

class ReadMostlyLock {
 public:
  ReadMostlyLock() = default;
  ReadMostlyLock(const ReadMostlyLock&) = delete;
  ReadMostlyLock& operator=(const ReadMostlyLock&) = delete;
  ~ReadMostlyLock() = default;

  // Enters as a reader and links `held` into this thread's list; `held`
  // must stay put until unlock_shared(held). When this thread already reads
  // this lock, admits the read at once, whatever writers wait.
  void lock_shared(HeldRead& held) noexcept {
    PerThread& me = this_thread_;
    held.lock = this;
    held.below = me.innermost;
    if (me.innermost != nullptr && reads(me.innermost)) [[unlikely]] {
      held.slot = HeldRead::kNested;
    } else {
      std::size_t slot = me.slot;
      if (slot == kNoSlot) [[unlikely]] {
        slot = me.slot = hashed_slot();
      }
      std::atomic<std::int64_t>& readers = slots_[slot].readers;
      // Count in first, then look for a writer; the writer raises its flag
      // first, then looks for readers. With both sequentially consistent,
      // at least one of them sees the other.
      readers.fetch_add(1, std::memory_order_seq_cst);
      if (writing_.load(std::memory_order_seq_cst) != 0) [[unlikely]] {
        enter_after_writer(readers);
      }
      held.slot = slot;
    }
    me.innermost = &held;
  }

  void unlock_shared(const HeldRead& held) noexcept {
    SERVICE_ASSERT(this_thread_.innermost == &held && held.lock == this,
                   "reads end in the reverse order they began");
    this_thread_.innermost = held.below;
    if (held.slot != HeldRead::kNested) {
      leave(slots_[held.slot].readers);
    }
  }

  // Runs `request` with no reader inside and no other write running, after
  // every request pushed before it, on this thread or another writer's, and
  // returns once it is done. Throws std::logic_error, running nothing, when
  // this thread reads this lock.
  void write(WriteRequest& request) {
    if (held_by_this_thread()) {
      throw std::logic_error(
          "ConcurrentRepository: a write inside read(f) of the same "
          "repository would wait for itself; nothing was written");
    }
    WriteRequest* head = requests_.load(std::memory_order_relaxed);
    do {
      request.next_ = head;
    } while (!requests_.compare_exchange_weak(
        head, &request, std::memory_order_seq_cst, std::memory_order_relaxed));
    // Release: whoever sees the count sees the push before it.
    waiting_writers_.fetch_add(1, std::memory_order_release);
    for (int spin = 0;; ++spin) {
      // Read the events before looking, so that a bump after the look ends
      // the sleep below.
      const std::uint32_t seen = events_.load(std::memory_order_seq_cst);
      if (request.done_.load(std::memory_order_acquire) != 0) break;
      if (combining_.load(std::memory_order_seq_cst) == 0) {
        if (combining_.exchange(1, std::memory_order_seq_cst) == 0) {
          combine();
          combining_.store(0, std::memory_order_seq_cst);
          // A request pushed after the batch was taken may belong to a
          // writer asleep on `events_`: wake it to take the role.
          if (requests_.load(std::memory_order_seq_cst) != nullptr) bump();
        }
        continue;
      }
      if (spin < kSpins) {
        relax();
      } else {
        events_.wait(seen, std::memory_order_seq_cst);
      }
    }
    waiting_writers_.fetch_sub(1, std::memory_order_relaxed);
  }

  // Whether this thread is inside a read of this lock.
  [[nodiscard]] bool held_by_this_thread() const noexcept {
    const HeldRead* const innermost = this_thread_.innermost;
    return innermost != nullptr && reads(innermost);
  }

  // For tests, a moment's view: whether a writer has raised its flag (the
  // combiner waits for readers or writes), and how many writers are inside
  // write() with their request pushed.
  [[nodiscard]] bool writer_present() const noexcept {
    return writing_.load(std::memory_order_seq_cst) != 0;
  }
  [[nodiscard]] std::uint32_t writers_waiting() const noexcept {
    return waiting_writers_.load(std::memory_order_seq_cst);
  }

 private:
  // One counter per cache line. Sixteen serve the reader counts that make
  // sense on one machine; more would only lengthen every writer's scan.
  static constexpr std::size_t kSlots = 16;
  static constexpr std::size_t kLine = 64;
  struct alignas(kLine) Slot {
    std::atomic<std::int64_t> readers{0};
  };
  // Spins of a waiter before it sleeps: about as long as a write takes.
  static constexpr int kSpins = 2048;

  // Whether `list` (a thread's, innermost first) holds a read of this lock.
  bool reads(const HeldRead* list) const noexcept {
    for (; list != nullptr; list = list->below) {
      if (list->lock == this) return true;
    }
    return false;
  }

  // The rest of a first read that found a writer's flag raised, counted in
  // `readers`: steps out, waits for the writer, and tries again.
  [[gnu::noinline]] void enter_after_writer(
      std::atomic<std::int64_t>& readers) noexcept {
    do {
      leave(readers);
      wait_for_writer();
      readers.fetch_add(1, std::memory_order_seq_cst);
    } while (writing_.load(std::memory_order_seq_cst) != 0);
  }

  // Counts a reader out of `readers`; the last one out while a writer
  // drains wakes it. Sequentially consistent against the writer's raising
  // of `writing_` and of `drainer_asleep_` before it looks at the counter.
  void leave(std::atomic<std::int64_t>& readers) noexcept {
    if (readers.fetch_sub(1, std::memory_order_seq_cst) == 1 &&
        writing_.load(std::memory_order_seq_cst) != 0) [[unlikely]] {
      wake_drainer();
    }
  }

  [[gnu::noinline]] void wake_drainer() noexcept {
    if (drainer_asleep_.exchange(0, std::memory_order_seq_cst) != 0) {
      drainer_asleep_.notify_one();
    }
  }

  // As the combiner, with the flag raised: waits until no reader is inside,
  // spinning a while (a read takes about a microsecond), then asleep until
  // the last reader of a counter leaves.
  void drain() noexcept {
    for (Slot& slot : slots_) {
      for (int spin = 0; slot.readers.load(std::memory_order_seq_cst) != 0;
           ++spin) {
        if (spin < kSpins) {
          relax();
          continue;
        }
        drainer_asleep_.store(1, std::memory_order_seq_cst);
        if (slot.readers.load(std::memory_order_seq_cst) != 0) {
          drainer_asleep_.wait(1, std::memory_order_seq_cst);
        }
        drainer_asleep_.store(0, std::memory_order_relaxed);
      }
    }
  }

  void wait_for_writer() const noexcept {
    for (int spin = 0; spin < kSpins; ++spin) {
      if (writing_.load(std::memory_order_acquire) == 0) return;
      relax();
    }
    writing_.wait(1, std::memory_order_acquire);
  }

  // As the combiner: runs every request pushed so far, oldest first, with
  // the flag raised and no reader inside.
  void combine() noexcept {
    // Acquire: the requests' contents, written before their push.
    WriteRequest* newest =
        requests_.exchange(nullptr, std::memory_order_acquire);
    // Empty when an earlier combiner took this writer's request after it
    // looked: nothing to run, and no reason to turn readers away.
    if (newest == nullptr) return;
    WriteRequest* oldest = nullptr;
    while (newest != nullptr) {
      WriteRequest* const next = newest->next_;
      newest->next_ = oldest;
      oldest = newest;
      newest = next;
    }
    writing_.store(1, std::memory_order_seq_cst);
    drain();
    while (oldest != nullptr) {
      WriteRequest* const request = oldest;
      oldest = request->next_;
      request->run_(*request);
      // The last touch: its writer may return, and its stack go, at once.
      request->done_.store(1, std::memory_order_release);
    }
    // The writers served first: woken after a crowd of readers, each would
    // queue behind them for a core.
    bump();
    // Sequentially consistent, so that the store cannot pass notify_all's
    // check for sleeping readers (a reader counts itself as a waiter, then
    // looks at the flag).
    writing_.store(0, std::memory_order_seq_cst);
    writing_.notify_all();
  }

  // Wakes the writers asleep in write() to look again.
  void bump() noexcept {
    events_.fetch_add(1, std::memory_order_seq_cst);
    events_.notify_all();
  }

  // Tells the core that this is a spin loop.
  static void relax() noexcept {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
  }

  // The counter of this thread, the same for every lock.
  static std::size_t hashed_slot() noexcept {
    // Thread ids are often addresses; a multiplicative hash spreads them.
    const std::uint64_t id =
        std::hash<std::thread::id>{}(std::this_thread::get_id());
    return static_cast<std::size_t>((id * 0x9E3779B97F4A7C15ULL) >> 60) %
           kSlots;
  }

  // What a thread keeps for every lock: the reads it is inside, of any lock,
  // innermost first, and its counter's index once it has read (hashing the
  // thread id on every read cost more than the check for nested reads).
  static constexpr std::size_t kNoSlot = static_cast<std::size_t>(-1);
  struct PerThread {
    const HeldRead* innermost;
    std::size_t slot;
  };
  static inline constinit thread_local PerThread this_thread_{nullptr, kNoSlot};

  std::array<Slot, kSlots> slots_{};
  // Ints, not bools: waiting on a 4-byte atomic is a futex wait in
  // libstdc++, where a bool would go through a shared table of waiters.
  alignas(kLine) std::atomic<int> writing_{0};
  // The writers' side, apart from the readers' lines.
  alignas(kLine) std::atomic<WriteRequest*> requests_{nullptr};
  std::atomic<int> combining_{0};
  std::atomic<std::uint32_t> events_{0};
  std::atomic<std::uint32_t> waiting_writers_{0};
  // 1 while the combiner sleeps until a counter empties.
  std::atomic<int> drainer_asleep_{0};
};

// What the tests may see of a ConcurrentRepository's lock.
struct LockAccess {
  static const ReadMostlyLock& of(const ConcurrentRepository& repository) {
    return *repository.lock_;
  }
};

}  // namespace service::internal
