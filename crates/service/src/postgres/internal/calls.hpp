// The calls of PostgresRepository, each on the store's pool: the statements
// it sends and how its results become the in-memory store's outcomes. Safe
// from any number of threads, as the store is. Not installed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>

#include "../../api/recipients.hpp"
#include "../../db/repository.hpp"
#include "../../db/write_batch.hpp"
#include "store.hpp"

namespace service::internal::pg {

// For Record in Recipient, Package and Item; each as the member of the same
// name in postgres/repository.hpp promises.
template <typename Record>
[[nodiscard]] std::expected<UpsertOutcome, ApiError> upsert(
    Store& store, const Record& record, std::int64_t expected);
template <typename Record>
[[nodiscard]] std::expected<EraseOutcome, ApiError> erase(
    Store& store, std::string_view id, std::int64_t expected);
template <typename Record>
[[nodiscard]] std::expected<std::optional<Record>, ApiError> get(
    Store& store, std::string_view id);
template <typename Record>
[[nodiscard]] std::expected<Page<Record>, ApiError> list(
    Store& store, std::string_view cursor, std::size_t limit);

[[nodiscard]] std::expected<BatchOutcome, ApiError> apply(
    Store& store, const WriteBatch& batch);
[[nodiscard]] std::expected<std::optional<RecipientAggregate>, ApiError>
aggregate(Store& store, std::string_view id);
[[nodiscard]] std::expected<StoreCounts, ApiError> counts(Store& store);

}  // namespace service::internal::pg
