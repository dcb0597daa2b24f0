// A Repository that any number of threads may call at once. Each call takes
// effect at one instant between its start and its end, so a reader sees all
// of a batch or none of it. Results, and the strong exception guarantee, are
// those of Repository.
#pragma once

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
}  // namespace internal

// Synchronisation: a reader-writer lock made for many readers and a few
// writers. Each reader counts itself in one of several counters, each on its
// own cache line and chosen by the reader's thread, so that readers on
// different cores do not contend on one lock word; a writer raises a flag
// that turns new readers away, waits only for the readers already inside,
// writes, and lowers the flag; a reader turned away spins for about as long
// as a write takes before it sleeps. Writers take turns through a mutex. So
// readers scale with cores, and a writer waits for at most one read per reader,
// however many reads follow. Measured against a std::shared_mutex wrapper
// (glibc's prefers readers, and one writer among 4 or more busy readers
// waited for its lock as long as they ran) in the benchmarks' concurrency
// section.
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

  // The writes of Repository, each with exclusive access.
  [[nodiscard]] UpsertOutcome upsert_recipient(Recipient record,
                                               std::int64_t expected_version);
  [[nodiscard]] UpsertOutcome upsert_package(Package record,
                                             std::int64_t expected_version);
  [[nodiscard]] UpsertOutcome upsert_item(Item record,
                                          std::int64_t expected_version);
  [[nodiscard]] BatchOutcome apply(WriteBatch batch);

  // The reads of Repository, each shared with other reads.
  [[nodiscard]] std::optional<Recipient> get_recipient(
      std::string_view id) const;
  [[nodiscard]] std::optional<Package> get_package(std::string_view id) const;
  [[nodiscard]] std::optional<Item> get_item(std::string_view id) const;
  [[nodiscard]] std::optional<RecipientAggregate> recipient_aggregate(
      std::string_view id) const;

  // The whole store as of one instant. Throws std::bad_alloc.
  [[nodiscard]] Repository copy() const;

  // Calls `f(const Repository&)` with no write in between, shared with other
  // reads, and returns what it returns. `f` must not call this object's
  // writes (that would wait for itself); a reference it returns into the
  // repository dangles once read returns. Exceptions from `f` propagate.
  template <typename F>
  auto read(F&& f) const {
    const SharedGuard guard(*this);
    return std::forward<F>(f)(repository_);
  }

 private:
  // Holds shared access for its lifetime.
  class SharedGuard {
   public:
    explicit SharedGuard(const ConcurrentRepository& owner) noexcept
        : owner_(owner), slot_(owner.lock_shared()) {}
    SharedGuard(const SharedGuard&) = delete;
    SharedGuard& operator=(const SharedGuard&) = delete;
    ~SharedGuard() { owner_.unlock_shared(slot_); }

   private:
    const ConcurrentRepository& owner_;
    std::size_t slot_;
  };

  // Returns the counter slot to hand back to unlock_shared.
  [[nodiscard]] std::size_t lock_shared() const noexcept;
  void unlock_shared(std::size_t slot) const noexcept;
  template <typename Write>
  auto exclusive(Write&& write);

  std::unique_ptr<internal::ReadMostlyLock> lock_;  // never null
  Repository repository_;
};

}  // namespace service
