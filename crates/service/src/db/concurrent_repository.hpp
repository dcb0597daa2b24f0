// A Repository that any number of threads may call at once. Each call takes
// effect at one instant between its start and its end, so a reader sees all
// of a batch or none of it. Results, and the strong exception guarantee, are
// those of Repository.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include "../export.hpp"
#include "repository.hpp"
#include "write_batch.hpp"

namespace service {

namespace internal {
class ReadMostlyLock;
struct LockAccess;
struct ReplicaAccess;

// One read that a thread holds: the lock links it into that thread's list of
// reads (see read_mostly_lock.hpp, which states the lock's design).
struct HeldRead {
  static constexpr std::size_t kNested = static_cast<std::size_t>(-1);
  const ReadMostlyLock* lock = nullptr;
  const HeldRead* below = nullptr;  // the read this one is nested in, if any
  std::size_t slot = kNested;       // the counter it took, or kNested
};
}  // namespace internal

// Reads are shared with each other; a write has exclusive access. Readers
// scale with cores; a write waits for the reads already in progress (at most
// one per reader thread, however many follow) and for the writes that came
// before it: writers are served in the order they arrive, so one cannot take
// the lock again ahead of another that already waits. Reads that arrive
// while a write waits or runs wait for it.
//
// Nesting. Any read of this object (the get_ members, recipient_aggregate,
// copy, read, and recipient_snapshot of it) may be called inside read(f) on
// the same thread, at any depth, also while a writer waits: a read nested in
// a read of the same object on the same thread is admitted at once. A write
// of this object (upsert_, apply, every write) called from inside read(f) on
// the same thread throws std::logic_error and writes nothing, where it would
// otherwise wait for itself. Supported beyond that: calls on another
// ConcurrentRepository inside `f`, reads or writes, as long as no thread
// nests the two objects in the opposite order (like locking two mutexes:
// a thread inside a read of A that calls B, and one inside a read of B that
// calls A, may deadlock while writers of both wait; this is not detected).
// Not supported: `f` waiting for another thread that calls this object (the
// exemption is per thread).
//
// copy() holds a read for as long as the deep copy of the whole store takes,
// which grows with what is stored: a write waits for a copy in progress, and
// reads that arrive meanwhile wait behind that write.
//
// Neither copyable nor movable. A call that throws leaves the object usable
// by every thread.
class SERVICE_EXPORT ConcurrentRepository {
 public:
  // An empty repository.
  ConcurrentRepository();
  // A repository holding what `initial` holds.
  explicit ConcurrentRepository(Repository initial);
  ConcurrentRepository(const ConcurrentRepository&) = delete;
  ConcurrentRepository& operator=(const ConcurrentRepository&) = delete;
  ~ConcurrentRepository();

  // The writes of Repository, each with exclusive access. Each throws
  // std::logic_error, writing nothing, when called from inside read(f) of
  // this object on the same thread.
  [[nodiscard]] UpsertOutcome upsert_recipient(Recipient record,
                                               std::int64_t expected_version);
  [[nodiscard]] UpsertOutcome upsert_package(Package record,
                                             std::int64_t expected_version);
  [[nodiscard]] UpsertOutcome upsert_item(Item record,
                                          std::int64_t expected_version);
  [[nodiscard]] EraseOutcome erase_recipient(std::string_view id,
                                             std::int64_t expected_version);
  [[nodiscard]] EraseOutcome erase_package(std::string_view id,
                                           std::int64_t expected_version);
  [[nodiscard]] EraseOutcome erase_item(std::string_view id,
                                        std::int64_t expected_version);
  [[nodiscard]] BatchOutcome apply(WriteBatch batch);

  // The reads of Repository, each shared with other reads; each may be
  // called inside read(f).
  [[nodiscard]] std::optional<Recipient> get_recipient(
      std::string_view id) const;
  [[nodiscard]] std::optional<Package> get_package(std::string_view id) const;
  [[nodiscard]] std::optional<Item> get_item(std::string_view id) const;
  [[nodiscard]] std::optional<RecipientAggregate> recipient_aggregate(
      std::string_view id) const;
  [[nodiscard]] Page<Recipient> list_recipients(std::string_view cursor = {},
                                                std::size_t limit = 1000) const;
  [[nodiscard]] Page<Package> list_packages(std::string_view cursor = {},
                                            std::size_t limit = 1000) const;
  [[nodiscard]] Page<Item> list_items(std::string_view cursor = {},
                                      std::size_t limit = 1000) const;
  [[nodiscard]] StoreCounts counts() const noexcept;

  // The whole store as of one instant. Throws std::bad_alloc. Costs a deep
  // copy of every record, during which writes wait (see above).
  [[nodiscard]] Repository copy() const;

  // Calls `f(const Repository&)` with no write in between, shared with other
  // reads, and returns what it returns. `f` may call this object's reads
  // (see Nesting above); its writes throw std::logic_error. A reference `f`
  // returns into the repository dangles once read returns. Exceptions from
  // `f` propagate.
  template <typename F>
  auto read(F&& f) const {
    const SharedGuard guard(*this);
    return std::forward<F>(f)(repository_);
  }

 private:
  // Holds shared access for its lifetime, on the thread that made it.
  class SharedGuard {
   public:
    explicit SharedGuard(const ConcurrentRepository& owner) noexcept
        : owner_(owner) {
      owner.lock_shared(held_);
    }
    SharedGuard(const SharedGuard&) = delete;
    SharedGuard& operator=(const SharedGuard&) = delete;
    ~SharedGuard() { owner_.unlock_shared(held_); }

   private:
    const ConcurrentRepository& owner_;
    internal::HeldRead held_;  // linked into this thread's list: never moves
  };

  void lock_shared(internal::HeldRead& held) const noexcept;
  void unlock_shared(const internal::HeldRead& held) const noexcept;
  // Every write goes through here: the lock runs it, or throws
  // std::logic_error inside a read of this object on this thread. The write
  // may run on another writer's thread (read_mostly_lock.hpp), so it must
  // not depend on the calling thread; its result or exception comes back.
  template <typename Write>
  auto exclusive(Write&& write);

  friend struct internal::LockAccess;
  friend struct internal::ReplicaAccess;

  std::unique_ptr<internal::ReadMostlyLock> lock_;  // never null
  Repository repository_;
};

}  // namespace service
