/*
 * Gives many threads access to one Repository by running each call under a shared or an exclusive
 * hold of one lock. Reads pass a lambda to read(), whose guard calls lock_shared and unlock_shared
 * here around it. Writes pass a lambda to exclusive(), which wraps it in a request on the caller's
 * stack, hands that to the lock and brings the result or exception back. ReplicaAccess takes the
 * same exclusive path to apply rows or to swap in whole new contents.
 */
#include "concurrent_repository.hpp"

#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

#include "internal/read_mostly_lock.hpp"
#include "internal/store.hpp"

namespace service {

ConcurrentRepository::ConcurrentRepository()
    : lock_(std::make_unique<internal::ReadMostlyLock>()) {}

ConcurrentRepository::ConcurrentRepository(Repository initial)
    : lock_(std::make_unique<internal::ReadMostlyLock>()),
      repository_(std::move(initial)) {}

// Defaulted here and not in the header, where ReadMostlyLock is only declared: deleting it through
// the unique_ptr needs the complete type.
ConcurrentRepository::~ConcurrentRepository() = default;

void ConcurrentRepository::lock_shared(
    internal::HeldRead& held) const noexcept {
  lock_->lock_shared(held);
}

// Takes the same object that lock_shared filled in, because that records which counter the read
// took, if any.
void ConcurrentRepository::unlock_shared(
    const internal::HeldRead& held) const noexcept {
  lock_->unlock_shared(held);
}

// The write runs on whichever writer's thread combines (see the lock); what
// it returns or throws comes back to this thread.
template <typename Write>
auto ConcurrentRepository::exclusive(Write&& write) {
  using Result = std::invoke_result_t<Write, Repository&>;
  // Lives in this call's stack frame and refers to the caller's lambda, so nothing may use it once
  // lock_->write has returned. The base gets a plain function pointer, through which the lock can
  // run a write without knowing its type.
  struct Request : internal::WriteRequest {
    Request(Write& the_write, Repository& target) noexcept
        : WriteRequest(&Request::run), write(the_write), repository(target) {}
    // May run on another writer's thread, where an exception of this write does not belong. It is
    // noexcept, so whatever the write throws is caught and kept for the caller.
    static void run(WriteRequest& base) noexcept {
      // The cast is sound because run is handed to the base only by Request's own constructor.
      auto& self = static_cast<Request&>(base);
      try {
        self.result.emplace(std::forward<Write>(self.write)(self.repository));
      } catch (...) {
        self.error = std::current_exception();
      }
    }
    Write& write;
    Repository& repository;
    // Stays empty when the write threw, which is how the caller tells failure from success. It
    // also lets Result lack a default constructor, but rules out void, so a write with nothing to
    // report must still return something.
    std::optional<Result> result;
    std::exception_ptr error;
  };
  Request request(write, repository_);
  // When the lock refuses a write nested in a read, its std::logic_error leaves from here, before
  // result or error is looked at.
  lock_->write(request);
  // No result at this point means run caught an exception, so error is set and is thrown again on
  // the caller's own thread.
  if (!request.result) std::rethrow_exception(request.error);
  return std::move(*request.result);
}

UpsertOutcome ConcurrentRepository::upsert_recipient(
    Recipient record, std::int64_t expected_version) {
  // Capturing by reference is sound even if another thread runs the lambda, since this call does
  // not return before the write is done. The record is moved from, so the lambda must not run
  // twice.
  return exclusive([&](Repository& repository) {
    return repository.upsert_recipient(std::move(record), expected_version);
  });
}

UpsertOutcome ConcurrentRepository::upsert_package(
    Package record, std::int64_t expected_version) {
  return exclusive([&](Repository& repository) {
    return repository.upsert_package(std::move(record), expected_version);
  });
}

UpsertOutcome ConcurrentRepository::upsert_item(Item record,
                                                std::int64_t expected_version) {
  return exclusive([&](Repository& repository) {
    return repository.upsert_item(std::move(record), expected_version);
  });
}

EraseOutcome ConcurrentRepository::erase_recipient(
    std::string_view id, std::int64_t expected_version) {
  return exclusive([&](Repository& repository) {
    return repository.erase_recipient(id, expected_version);
  });
}

EraseOutcome ConcurrentRepository::erase_package(
    std::string_view id, std::int64_t expected_version) {
  return exclusive([&](Repository& repository) {
    return repository.erase_package(id, expected_version);
  });
}

EraseOutcome ConcurrentRepository::erase_item(std::string_view id,
                                              std::int64_t expected_version) {
  return exclusive([&](Repository& repository) {
    return repository.erase_item(id, expected_version);
  });
}

BatchOutcome ConcurrentRepository::apply(WriteBatch batch) {
  // The whole batch is one request, so no read can fall between two of its writes.
  return exclusive([&](Repository& repository) {
    return repository.apply(std::move(batch));
  });
}

std::optional<Recipient> ConcurrentRepository::get_recipient(
    std::string_view id) const {
  return read([id](const Repository& r) { return r.get_recipient(id); });
}

std::optional<Package> ConcurrentRepository::get_package(
    std::string_view id) const {
  return read([id](const Repository& r) { return r.get_package(id); });
}

std::optional<Item> ConcurrentRepository::get_item(std::string_view id) const {
  return read([id](const Repository& r) { return r.get_item(id); });
}

std::optional<RecipientAggregate> ConcurrentRepository::recipient_aggregate(
    std::string_view id) const {
  return read([id](const Repository& r) { return r.recipient_aggregate(id); });
}

Page<Recipient> ConcurrentRepository::list_recipients(std::string_view cursor,
                                                      std::size_t limit) const {
  // Each page is a read of its own, so writes may land between two pages. A caller that needs all
  // pages as of one instant must list them inside a single read(f).
  return read(
      [&](const Repository& r) { return r.list_recipients(cursor, limit); });
}

Page<Package> ConcurrentRepository::list_packages(std::string_view cursor,
                                                  std::size_t limit) const {
  return read(
      [&](const Repository& r) { return r.list_packages(cursor, limit); });
}

Page<Item> ConcurrentRepository::list_items(std::string_view cursor,
                                            std::size_t limit) const {
  return read([&](const Repository& r) { return r.list_items(cursor, limit); });
}

StoreCounts ConcurrentRepository::counts() const noexcept {
  // Nothing in this path throws: taking and releasing the shared hold are noexcept, and so is the
  // lambda.
  return read([](const Repository& r) noexcept { return r.counts(); });
}

Repository ConcurrentRepository::copy() const {
  // The lambda's return type is deduced as a value, so the copy is made while the read is still
  // held.
  return read([](const Repository& r) { return r; });
}

namespace internal {

void ReplicaAccess::apply_rows(Repository& repository,
                               const std::vector<WriteBatch::AnyWrite>& rows) {
  // Returns before get_or_create, so an empty list does not give a store to a repository that has
  // none.
  if (rows.empty()) return;
  StoreAccess::get_or_create(repository).apply_rows(rows);
}

void ReplicaAccess::apply_rows(ConcurrentRepository& replica,
                               const std::vector<WriteBatch::AnyWrite>& rows) {
  // Checked before taking the lock, so that an empty list neither waits for readers nor holds them
  // up.
  if (rows.empty()) return;
  replica.exclusive([&rows](Repository& repository) {
    apply_rows(repository, rows);
    // exclusive() keeps the result in a std::optional, which cannot hold void, so the lambda
    // returns a value that is then ignored.
    return true;
  });
}

void ReplicaAccess::replace(ConcurrentRepository& replica,
                            Repository& contents) {
  replica.exclusive([&contents](Repository& repository) {
    // Afterwards `contents` holds what the replica held before, so the caller destroys the old
    // records later, outside the exclusive hold.
    std::swap(repository, contents);
    return true;
  });
}

}  // namespace internal

}  // namespace service
