// One call form for every store: free functions that reach Repository,
// ConcurrentRepository and PostgresRepository (or any type with their
// members) alike, so that code written once as a template runs on each.
// Thread safety is the store's: each call is one member call of it.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>
#include <utility>

#include "../api/recipients.hpp"
#include "../model/records.hpp"
#include "repository.hpp"
#include "write_batch.hpp"

namespace service {

namespace internal {

// The kinds of record that a store keeps.
template <typename Record>
concept StoredKind =
    std::same_as<Record, Recipient> || std::same_as<Record, Package> ||
    std::same_as<Record, Item>;

// A member's result R answers for T when it is T itself (a store that cannot
// fail) or T or an ApiError (one that can); either converts to the free
// function's std::expected<T, ApiError> without touching what it holds.
template <typename R, typename T>
concept Answers =
    std::same_as<R, T> || std::same_as<R, std::expected<T, ApiError>>;

// The members that serve each kind: the one place their names are spelled.
// Each is usable only where the store has the member, so that the free
// functions below drop out of overload resolution for stores without it.
template <StoredKind Record>
struct KindMembers;

template <>
struct KindMembers<Recipient> {
  [[nodiscard]] static auto upsert(auto& store, Recipient&& record,
                                   std::int64_t expected_version)
      -> decltype(store.upsert_recipient(std::move(record), expected_version)) {
    return store.upsert_recipient(std::move(record), expected_version);
  }
  [[nodiscard]] static auto erase(auto& store, std::string_view id,
                                  std::int64_t expected_version)
      -> decltype(store.erase_recipient(id, expected_version)) {
    return store.erase_recipient(id, expected_version);
  }
  [[nodiscard]] static auto get(const auto& store, std::string_view id)
      -> decltype(store.get_recipient(id)) {
    return store.get_recipient(id);
  }
  [[nodiscard]] static auto list(const auto& store, std::string_view cursor,
                                 std::size_t limit)
      -> decltype(store.list_recipients(cursor, limit)) {
    return store.list_recipients(cursor, limit);
  }
};

template <>
struct KindMembers<Package> {
  [[nodiscard]] static auto upsert(auto& store, Package&& record,
                                   std::int64_t expected_version)
      -> decltype(store.upsert_package(std::move(record), expected_version)) {
    return store.upsert_package(std::move(record), expected_version);
  }
  [[nodiscard]] static auto erase(auto& store, std::string_view id,
                                  std::int64_t expected_version)
      -> decltype(store.erase_package(id, expected_version)) {
    return store.erase_package(id, expected_version);
  }
  [[nodiscard]] static auto get(const auto& store, std::string_view id)
      -> decltype(store.get_package(id)) {
    return store.get_package(id);
  }
  [[nodiscard]] static auto list(const auto& store, std::string_view cursor,
                                 std::size_t limit)
      -> decltype(store.list_packages(cursor, limit)) {
    return store.list_packages(cursor, limit);
  }
};

template <>
struct KindMembers<Item> {
  [[nodiscard]] static auto upsert(auto& store, Item&& record,
                                   std::int64_t expected_version)
      -> decltype(store.upsert_item(std::move(record), expected_version)) {
    return store.upsert_item(std::move(record), expected_version);
  }
  [[nodiscard]] static auto erase(auto& store, std::string_view id,
                                  std::int64_t expected_version)
      -> decltype(store.erase_item(id, expected_version)) {
    return store.erase_item(id, expected_version);
  }
  [[nodiscard]] static auto get(const auto& store, std::string_view id)
      -> decltype(store.get_item(id)) {
    return store.get_item(id);
  }
  [[nodiscard]] static auto list(const auto& store, std::string_view cursor,
                                 std::size_t limit)
      -> decltype(store.list_items(cursor, limit)) {
    return store.list_items(cursor, limit);
  }
};

// Whether S has the member of each call for Record, answering as it should.
template <typename S, typename Record>
concept Upserts = StoredKind<Record> && requires(S& store, Record record,
                                                 std::int64_t version) {
  {
    KindMembers<Record>::upsert(store, std::move(record), version)
  } -> Answers<UpsertOutcome>;
};

template <typename S, typename Record>
concept Erases = StoredKind<Record> &&
                 requires(S& store, std::string_view id, std::int64_t version) {
                   {
                     KindMembers<Record>::erase(store, id, version)
                   } -> Answers<EraseOutcome>;
                 };

template <typename S, typename Record>
concept Gets =
    StoredKind<Record> && requires(const S& store, std::string_view id) {
      { KindMembers<Record>::get(store, id) } -> Answers<std::optional<Record>>;
    };

template <typename S, typename Record>
concept Lists =
    StoredKind<Record> &&
    requires(const S& store, std::string_view cursor, std::size_t limit) {
      {
        KindMembers<Record>::list(store, cursor, limit)
      } -> Answers<Page<Record>>;
    };

}  // namespace internal

// Every function here is exactly one member call of `store`, with the same
// arguments, and returns its result: a plain result (the in-memory stores')
// wrapped in std::expected, which costs one move of it, and a std::expected
// (PostgresRepository's) as it is. So each has the member's contract: its
// results, its errors (none on the in-memory stores but the snapshot's
// NotFound), its exceptions, what it leaves unchanged when it fails, its
// cost and its thread safety; see the store's header. Reads take the store
// by const&, writes by &. A function is usable exactly where the store has
// the member with the result stated, so templates can be constrained on
// them (see Store below). Call them qualified, `service::get<Item>(store,
// id)`; argument-dependent lookup finds them too.

// upsert_recipient, upsert_package or upsert_item, as the record's type says.
template <typename S>
  requires internal::Upserts<S, Recipient>
[[nodiscard]] std::expected<UpsertOutcome, ApiError> upsert(
    S& store, Recipient record, std::int64_t expected_version) {
  return internal::KindMembers<Recipient>::upsert(store, std::move(record),
                                                  expected_version);
}
template <typename S>
  requires internal::Upserts<S, Package>
[[nodiscard]] std::expected<UpsertOutcome, ApiError> upsert(
    S& store, Package record, std::int64_t expected_version) {
  return internal::KindMembers<Package>::upsert(store, std::move(record),
                                                expected_version);
}
template <typename S>
  requires internal::Upserts<S, Item>
[[nodiscard]] std::expected<UpsertOutcome, ApiError> upsert(
    S& store, Item record, std::int64_t expected_version) {
  return internal::KindMembers<Item>::upsert(store, std::move(record),
                                             expected_version);
}

// erase_recipient, erase_package or erase_item, as Record says.
template <typename Record, typename S>
  requires internal::Erases<S, Record>
[[nodiscard]] std::expected<EraseOutcome, ApiError> erase(
    S& store, std::string_view id, std::int64_t expected_version) {
  return internal::KindMembers<Record>::erase(store, id, expected_version);
}

// get_recipient, get_package or get_item, as Record says.
template <typename Record, typename S>
  requires internal::Gets<S, Record>
[[nodiscard]] std::expected<std::optional<Record>, ApiError> get(
    const S& store, std::string_view id) {
  return internal::KindMembers<Record>::get(store, id);
}

// list_recipients, list_packages or list_items, as Record says.
template <typename Record, typename S>
  requires internal::Lists<S, Record>
[[nodiscard]] std::expected<Page<Record>, ApiError> list(
    const S& store, std::string_view cursor = {}, std::size_t limit = 1000) {
  return internal::KindMembers<Record>::list(store, cursor, limit);
}

// The store's apply.
template <typename S>
  requires requires(S& store, WriteBatch batch) {
    { store.apply(std::move(batch)) } -> internal::Answers<BatchOutcome>;
  }
[[nodiscard]] std::expected<BatchOutcome, ApiError> apply(S& store,
                                                          WriteBatch batch) {
  return store.apply(std::move(batch));
}

// The store's recipient_aggregate.
template <typename S>
  requires requires(const S& store, std::string_view id) {
    {
      store.recipient_aggregate(id)
    } -> internal::Answers<std::optional<RecipientAggregate>>;
  }
[[nodiscard]] std::expected<std::optional<RecipientAggregate>, ApiError>
aggregate(const S& store, std::string_view id) {
  return store.recipient_aggregate(id);
}

// The recipient_snapshot overload declared for the store's type (found by
// argument-dependent lookup, so a store's own header brings its overload).
template <typename S>
  requires requires(const S& store, std::string_view id) {
    { recipient_snapshot(store, id) } -> internal::Answers<RecipientSnapshot>;
  }
[[nodiscard]] std::expected<RecipientSnapshot, ApiError> snapshot(
    const S& store, std::string_view id) {
  return recipient_snapshot(store, id);
}

// The store's counts; noexcept where the member is.
template <typename S>
  requires requires(const S& store) {
    { store.counts() } -> internal::Answers<StoreCounts>;
  }
[[nodiscard]] std::expected<StoreCounts, ApiError> counts(
    const S& store) noexcept(noexcept(store.counts())) {
  return store.counts();
}

namespace internal {

// Whether every call for Record can be made on S.
template <typename S, typename Record>
concept KeepsKind =
    requires(S& store, const S& view, Record record, std::string_view text,
             std::int64_t version, std::size_t limit) {
      service::upsert(store, std::move(record), version);
      service::erase<Record>(store, text, version);
      service::get<Record>(view, text);
      service::list<Record>(view);
      service::list<Record>(view, text, limit);
    };

}  // namespace internal

// Holds for a store type on which every function above can be called:
// Repository, ConcurrentRepository and PostgresRepository, and any type
// with the same members giving the same results, plain or as
// std::expected<..., ApiError>, and a recipient_snapshot overload.
template <class S>
concept Store =
    internal::KeepsKind<S, Recipient> && internal::KeepsKind<S, Package> &&
    internal::KeepsKind<S, Item> &&
    requires(S& store, const S& view, WriteBatch batch, std::string_view id) {
      service::apply(store, std::move(batch));
      service::aggregate(view, id);
      service::snapshot(view, id);
      service::counts(view);
    };

}  // namespace service
