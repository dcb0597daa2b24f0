// The reader-writer lock behind ConcurrentRepository (see its header for the
// design and why). Safe to share between any number of threads; neither
// copyable nor movable.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <new>
#include <thread>

namespace service::internal {

class ReadMostlyLock {
 public:
  ReadMostlyLock() = default;
  ReadMostlyLock(const ReadMostlyLock&) = delete;
  ReadMostlyLock& operator=(const ReadMostlyLock&) = delete;

  // Enters as a reader; returns the slot to pass to unlock_shared.
  [[nodiscard]] std::size_t lock_shared() noexcept {
    const std::size_t slot = slot_of_this_thread();
    std::atomic<std::int64_t>& readers = slots_[slot].readers;
    for (;;) {
      // Count in first, then look for a writer; the writer raises its flag
      // first, then looks for readers. With both sequentially consistent,
      // at least one of them sees the other.
      readers.fetch_add(1, std::memory_order_seq_cst);
      if (writing_.load(std::memory_order_seq_cst) == 0) return slot;
      readers.fetch_sub(1, std::memory_order_release);
      wait_for_writer();
    }
  }

  void unlock_shared(std::size_t slot) noexcept {
    slots_[slot].readers.fetch_sub(1, std::memory_order_release);
  }

  // Enters as the one writer; readers already inside finish first, new ones
  // wait. Throws std::system_error if the writers' mutex does.
  void lock() {
    writers_.lock();
    writing_.store(1, std::memory_order_seq_cst);
    for (Slot& slot : slots_) {
      while (slot.readers.load(std::memory_order_seq_cst) != 0) {
        std::this_thread::yield();
      }
    }
  }

  void unlock() noexcept {
    writing_.store(0, std::memory_order_release);
    writing_.notify_all();
    writers_.unlock();
  }

 private:
  // One counter per cache line. Sixteen serve the reader counts that make
  // sense on one machine; more would only lengthen every writer's scan.
  static constexpr std::size_t kSlots = 16;
  static constexpr std::size_t kLine = 64;
  struct alignas(kLine) Slot {
    std::atomic<std::int64_t> readers{0};
  };

  // A write takes microseconds: a reader that finds one spins for about
  // that long before it sleeps, since waking a sleeping thread takes longer
  // than most writes.
  void wait_for_writer() const noexcept {
    constexpr int kSpins = 2048;
    for (int spin = 0; spin < kSpins; ++spin) {
      if (writing_.load(std::memory_order_acquire) == 0) return;
      relax();
    }
    writing_.wait(1, std::memory_order_acquire);
  }

  // Tells the core that this is a spin loop.
  static void relax() noexcept {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
  }

  static std::size_t slot_of_this_thread() noexcept {
    // Thread ids are often addresses; a multiplicative hash spreads them.
    const std::uint64_t id =
        std::hash<std::thread::id>{}(std::this_thread::get_id());
    return static_cast<std::size_t>((id * 0x9E3779B97F4A7C15ULL) >> 60) %
           kSlots;
  }

  std::array<Slot, kSlots> slots_{};
  // An int, not a bool: waiting on an int is a futex wait in libstdc++,
  // where a bool would go through a shared table of waiters.
  alignas(kLine) std::atomic<int> writing_{0};
  std::mutex writers_;
};

}  // namespace service::internal
