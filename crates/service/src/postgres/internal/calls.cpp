#include "calls.hpp"

#include <algorithm>
#include <charconv>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "../../db/internal/cursor.hpp"
#include "../../db/internal/version_rules.hpp"
#include "statements.hpp"

namespace service::internal::pg {
namespace {

// The column of the transaction's id in the first result of each write:
// after the version in an upsert's or a batch write's, after the found
// state in found_statement's.
constexpr int kWriteXidColumn = 1;
constexpr int kFoundXidColumn = 3;

[[noreturn]] void digest_collision() {
  throw Failure(Failure::Kind::kRefused,
                "PostgreSQL: two ids share one SHA-256 digest");
}

// The record kind of a batch's erase.
template <typename Write>
struct ErasedKind;
template <typename Record>
struct ErasedKind<WriteBatch::Erase<Record>> {
  using type = Record;
};

// The parameters of found_statement.
void bind_found(std::string_view id, Params& params) {
  params.add_text(id);
  params.add_digest(sha256(id));
}

// The parameters of an erase. No record can have an id that PostgreSQL
// cannot hold: such an id is sent as null, which no row matches, with an
// empty digest, which no row has (and costs nothing to compute).
void bind_erase(std::string_view id, std::int64_t expected, Params& params) {
  const bool held = storable(id);
  if (held) {
    params.add_text(id);
  } else {
    params.add_null(kTextOid);
  }
  params.add_int8(expected);
  if (held) {
    params.add_digest(sha256(id));
  } else {
    params.add_text({}, kByteaOid);
  }
}

// What found_statement's result says was under the id: nullopt when the
// digest's row is another id's (or there is none and `missing_is_empty`
// is false).
IdState found_state(const PGresult* result, bool for_upsert) {
  if (PQresultStatus(result) != PGRES_TUPLES_OK) {
    fail_with(result, "reading a write's record failed");
  }
  if (PQntuples(result) == 0) {
    // An upsert that did not hold met a row; a vanished one is a table
    // changed by hand.
    if (for_upsert) {
      throw Failure(Failure::Kind::kRefused,
                    "PostgreSQL: a refused write's row is gone");
    }
    return {};
  }
  if (!decode_bool(result, 0, 2)) {
    // Another id holds the digest: the upsert cannot store this one; for
    // an erase the id was never stored.
    if (for_upsert) digest_collision();
    return {};
  }
  return IdState{decode_int8(result, 0, 0), !decode_bool(result, 0, 1)};
}

// The actual version of a write that the rule refuses. A write the rule
// accepts was refused against a version the statement saw before a racing
// writer's (a batch's erase reads its explanation in the statement's
// snapshot): the batch runs again. At the largest version the rule throws
// std::overflow_error.
template <typename Rule>
std::int64_t refused_actual(Rule rule, IdState found, std::int64_t expected) {
  const Decision decision = rule(found, expected);
  if (decision.accepted) {
    throw Failure(Failure::Kind::kRetry,
                  "PostgreSQL: a write was refused against an older version");
  }
  return decision.version;
}

// What was under the id of a write refused inside a batch (see
// refuse_write): nullopt when the statement found no row under the id.
std::optional<IdState> refused_state(const PGresult* result) {
  const char* text = PQresultErrorField(result, PG_DIAG_MESSAGE_PRIMARY);
  const std::string_view found = text == nullptr ? "" : text;
  std::int64_t version = 0;
  const auto [end, error] =
      std::from_chars(found.data(), found.data() + found.size(), version);
  if (found.empty() || error != std::errc() ||
      end != found.data() + found.size()) {
    return std::nullopt;
  }
  const char* detail = PQresultErrorField(result, PG_DIAG_MESSAGE_DETAIL);
  const bool erased = detail != nullptr && detail == kErasedDetail;
  return IdState{version, !erased};
}

// Runs prepared statement `name` alone as a read and returns `read` of its
// result; see Store::read for `part_of_a_call`.
template <typename Read>
auto read_alone(Store& store, const char* name, Params& params,
                const char* doing, Read read, bool part_of_a_call = false) {
  return store.read(
      [&](Connection& connection, Deadline deadline) {
        connection.send_prepared(name, params.resolve());
        connection.sync(deadline);
        const std::vector<Result> results =
            receive_all(connection, 1, deadline);
        expect_status(results[0], PGRES_TUPLES_OK, doing);
        return read(results[0].get());
      },
      part_of_a_call);
}

}  // namespace

template <typename Record>
std::expected<UpsertOutcome, ApiError> upsert(Store& store,
                                              const Record& record,
                                              std::int64_t expected) {
  check_storable(record);
  Params params;
  bind(record, expected, params);
  const StatementNames<Record>& names = StatementNames<Record>::of();
  for (int attempt = 0;; ++attempt) {
    // Set when the write did not hold: its statement answers with no row.
    bool refused = false;
    auto written = store.write<UpsertOutcome>(
        1, kWriteXidColumn,
        [&](Connection& connection) {
          connection.send_prepared(names.upsert.c_str(), params.resolve());
        },
        [&](std::span<const Result> results)
            -> std::optional<Verdict<UpsertOutcome>> {
          if (results.empty()) return std::nullopt;
          const PGresult* answer = results[0].get();
          if (PQresultStatus(answer) != PGRES_TUPLES_OK) {
            fail_with(answer, "a write failed");
          }
          if (PQntuples(answer) == 1) {
            return Verdict<UpsertOutcome>{Updated{decode_int8(answer, 0, 0)},
                                          true, false};
          }
          // Refused: nothing is stored; the row is read below.
          refused = true;
          return Verdict<UpsertOutcome>{Conflict{expected, 0}, false, true};
        });
    if (!written || !refused) return written;
    // The row as it is now, in a statement of its own: a version that the
    // write does not hold against is a conflict at this instant too.
    Params found;
    bind_found(record.id, found);
    auto now = read_alone(
        store, names.explain.c_str(), found, "explaining a refused write",
        [](const PGresult* result) { return found_state(result, true); },
        /*part_of_a_call=*/true);
    if (!now) return std::unexpected(std::move(now.error()));
    const Decision decision = upsert_rule(*now, expected);
    if (!decision.accepted) return Conflict{expected, decision.version};
    // Rare: the row moved on to a version the write would hold against;
    // only running it again tells its outcome.
    if (attempt >= 3) {
      return std::unexpected(store.fail(
          Failure(Failure::Kind::kUnavailable,
                  "PostgreSQL: racing writers kept a refused write from "
                  "being explained; nothing was stored")));
    }
  }
}

template <typename Record>
std::expected<EraseOutcome, ApiError> erase(Store& store, std::string_view id,
                                            std::int64_t expected) {
  if (!storable(id)) {
    store.count_conflict();
    return Conflict{expected, refused_actual(erase_rule, {}, expected)};
  }
  Params found;
  bind_found(id, found);
  Params params;
  bind_erase(id, expected, params);
  const StatementNames<Record>& names = StatementNames<Record>::of();
  return store.write<EraseOutcome>(
      2, kFoundXidColumn,
      [&](Connection& connection) {
        connection.send_prepared(names.found.c_str(), found.resolve());
        connection.send_prepared(names.erase.c_str(), params.resolve());
      },
      [&](std::span<const Result> results)
          -> std::optional<Verdict<EraseOutcome>> {
        if (results.empty()) return std::nullopt;
        // The found row is locked: the erase that follows holds exactly
        // when the rule says so, with the rule's version.
        const IdState state = found_state(results[0].get(), false);
        const Decision decision = erase_rule(state, expected);
        if (!decision.accepted) {
          return Verdict<EraseOutcome>{Conflict{expected, decision.version},
                                       false, true};
        }
        if (results.size() >= 2) {
          const PGresult* erased = results[1].get();
          if (PQresultStatus(erased) != PGRES_TUPLES_OK) {
            fail_with(erased, "an erase failed");
          }
          if (PQntuples(erased) != 1 ||
              decode_int8(erased, 0, 0) != decision.version) {
            throw Failure(Failure::Kind::kRetry,
                          "PostgreSQL: an erase met a row that changed");
          }
        }
        return Verdict<EraseOutcome>{Erased{decision.version}, true, false};
      });
}

template <typename Record>
std::expected<std::optional<Record>, ApiError> get(Store& store,
                                                   std::string_view id) {
  // No record can have an id that PostgreSQL cannot hold.
  if (!storable(id)) return std::optional<Record>();
  Params params;
  params.add_text(id);
  params.add_digest(sha256(id));
  return read_alone(
      store, StatementNames<Record>::of().get.c_str(), params, "a read failed",
      [](const PGresult* result) {
        if (PQntuples(result) == 0) {
          return std::optional<Record>();
        }
        return std::optional<Record>(decode<Record>(result, 0, 0));
      });
}

template <typename Record>
std::expected<Page<Record>, ApiError> list(Store& store,
                                           std::string_view cursor,
                                           std::size_t limit) {
  const auto after = cursor_seq<Record, std::int64_t>(cursor);
  // One row more than the page tells whether a record follows it. No table
  // holds as many rows as the largest limit, so capping it changes nothing.
  constexpr auto kLargest =
      static_cast<std::size_t>(std::numeric_limits<std::int64_t>::max() - 1);
  const std::size_t wanted = std::clamp<std::size_t>(limit, 1, kLargest);
  Params params;
  params.add_int8(after);
  params.add_int8(static_cast<std::int64_t>(wanted) + 1);
  return read_alone(store, StatementNames<Record>::of().list.c_str(), params,
                    "a listing failed", [&](const PGresult* result) {
                      const auto rows =
                          static_cast<std::size_t>(PQntuples(result));
                      const std::size_t count = std::min(rows, wanted);
                      Page<Record> page;
                      page.records.reserve(count);
                      for (std::size_t row = 0; row < count; ++row) {
                        page.records.push_back(
                            decode<Record>(result, static_cast<int>(row), 1));
                      }
                      if (rows > wanted) {
                        page.next = cursor_of<Record>(decode_int8(
                            result, static_cast<int>(wanted) - 1, 0));
                      }
                      return page;
                    });
}

namespace {

// The bytes a batch's texts take, to keep the batch function's arguments
// within one field's limit.
std::size_t text_bytes(const WriteBatch& batch) {
  std::size_t bytes = 0;
  for (const auto& write : batch.writes()) {
    std::visit(
        [&](const auto& one) {
          if constexpr (requires { one.record; }) {
            for_each_leaf<std::remove_cvref_t<decltype(one.record)>>(
                [&](const auto& leaf) {
                  using Value =
                      typename std::remove_cvref_t<decltype(leaf)>::Value;
                  const auto& value = leaf.of(one.record);
                  if constexpr (std::is_same_v<Value, std::string>) {
                    bytes += value.size() + 8;
                  } else if constexpr (std::is_same_v<
                                           Value, std::optional<std::string>>) {
                    bytes += (value ? value->size() : 0) + 8;
                  } else if constexpr (std::is_same_v<
                                           Value, std::vector<std::string>>) {
                    bytes += text_array_size(value) + 8;
                  } else {
                    bytes += 16;
                  }
                });
            bytes += 128;
          } else {
            bytes += one.id.size() + 64;
          }
        },
        write);
  }
  return bytes;
}

// The batch function's erase arguments: the ids, and their digests. An id
// PostgreSQL cannot hold was never stored: null, which no row matches, with
// an empty digest.
void add_erases(Params& params, const std::vector<std::string_view>& erase_ids,
                const std::vector<bool>& erase_held) {
  params.add_binary(binary_array(kTextOid, erase_ids.size(),
                                 [&](std::size_t i, std::string& out) {
                                   if (!erase_held[i]) {
                                     put_be32(out, 0xFFFFFFFFU);
                                     return true;
                                   }
                                   put_be32(out, static_cast<std::uint32_t>(
                                                     erase_ids[i].size()));
                                   out.append(erase_ids[i]);
                                   return false;
                                 }),
                    kTextArrayOid);
  params.add_binary(
      binary_array(kByteaOid, erase_ids.size(),
                   [&](std::size_t i, std::string& out) {
                     if (!erase_held[i]) {
                       put_be32(out, 0);
                       return false;
                     }
                     const Digest digest = sha256(erase_ids[i]);
                     put_be32(out, static_cast<std::uint32_t>(digest.size()));
                     out.append(reinterpret_cast<const char*>(digest.data()),
                                digest.size());
                     return false;
                   }),
      kByteaArrayOid);
}

// Whether the upserts function may take `writes`: upserts alone, none
// expecting the largest version, no record twice.
bool upserts_only(const std::vector<WriteBatch::AnyWrite>& writes) {
  std::vector<std::pair<int, std::string_view>> records;
  records.reserve(writes.size());
  for (const auto& write : writes) {
    const bool upsert = std::visit(
        [&](const auto& one) {
          if constexpr (requires { one.record; }) {
            using Record = std::remove_cvref_t<decltype(one.record)>;
            records.emplace_back(kKindIndex<Record>, one.record.id);
            return one.expected_version <
                   std::numeric_limits<std::int64_t>::max();
          } else {
            return false;
          }
        },
        write);
    if (!upsert) return false;
  }
  std::ranges::sort(records);
  return std::ranges::adjacent_find(records) == records.end();
}

// The batch as one call of the batch function (see batch_function), or of
// the upserts function when `upserts` (see upserts_only).
std::expected<BatchOutcome, ApiError> apply_in_one_call(Store& store,
                                                        const WriteBatch& batch,
                                                        bool upserts) {
  const auto& writes = batch.writes();
  const Names& names = store.names();
  std::vector<std::int16_t> operations;
  std::vector<std::int64_t> expected;
  std::string rows[3];
  std::size_t row_counts[3] = {0, 0, 0};
  std::vector<std::string_view> erase_ids;
  std::vector<bool> erase_held;
  operations.reserve(writes.size());
  expected.reserve(writes.size());
  for (const auto& write : writes) {
    std::visit(
        [&](const auto& one) {
          expected.push_back(one.expected_version);
          if constexpr (requires { one.record; }) {
            using Record = std::remove_cvref_t<decltype(one.record)>;
            constexpr int kind = kKindIndex<Record>;
            operations.push_back(static_cast<std::int16_t>(kind));
            // Each element is its length, then the row, written in place.
            std::string& out = rows[kind];
            const std::size_t length_at = out.size();
            put_be32(out, 0);
            // The upserts function reads the expected version plus one.
            append_row(
                out, one.record,
                upserts ? one.expected_version + 1 : one.expected_version,
                sha256(one.record.id));
            set_be32(out, length_at,
                     static_cast<std::uint32_t>(out.size() - length_at - 4));
            ++row_counts[kind];
          } else {
            using Record =
                typename ErasedKind<std::remove_cvref_t<decltype(one)>>::type;
            operations.push_back(static_cast<std::int16_t>(kEraseOperation +
                                                           kKindIndex<Record>));
            erase_ids.push_back(one.id);
            erase_held.push_back(storable(one.id));
          }
        },
        write);
  }
  Params params;
  params.add_binary(binary_array(kInt2Oid, operations.size(),
                                 [&](std::size_t i, std::string& out) {
                                   put_be32(out, 2);
                                   const auto bits = static_cast<std::uint16_t>(
                                       operations[i]);
                                   out += static_cast<char>(bits >> 8U);
                                   out += static_cast<char>(bits & 0xFFU);
                                   return false;
                                 }),
                    kInt2ArrayOid);
  params.add_binary(
      binary_array(kInt8Oid, expected.size(),
                   [&](std::size_t i, std::string& out) {
                     put_be32(out, 8);
                     put_be64(out, static_cast<std::uint64_t>(expected[i]));
                     return false;
                   }),
      kInt8ArrayOid);
  for (int kind = 0; kind < 3; ++kind) {
    // The rows are already laid out as the array's elements.
    std::string array =
        binary_array(names.row_types[kind], 0,
                     [](std::size_t, std::string&) { return false; });
    if (row_counts[kind] > 0) {
      array.clear();
      put_be32(array, 1);
      put_be32(array, 0);
      put_be32(array, names.row_types[kind]);
      put_be32(array, static_cast<std::uint32_t>(row_counts[kind]));
      put_be32(array, 1);
      array += rows[kind];
    }
    params.add_binary(array, 0);
  }
  if (!upserts) add_erases(params, erase_ids, erase_held);
  constexpr int kXidColumn = 5;
  return store.write<BatchOutcome>(
      1, kXidColumn,
      [&](Connection& connection) {
        connection.send_prepared(upserts ? kUpsertsName : kBatchName,
                                 params.resolve());
      },
      [&](std::span<const Result> results)
          -> std::optional<Verdict<BatchOutcome>> {
        if (results.empty()) return std::nullopt;
        const PGresult* result = results[0].get();
        if (PQresultStatus(result) != PGRES_TUPLES_OK) {
          fail_with(result, "a batch failed");
        }
        if (PQntuples(result) != 1 || PQgetlength(result, 0, 0) != 4) {
          throw Failure(Failure::Kind::kRefused,
                        "PostgreSQL: the batch function answered in an "
                        "unexpected shape");
        }
        const auto* index_bytes =
            reinterpret_cast<const unsigned char*>(PQgetvalue(result, 0, 0));
        const auto failed =
            static_cast<std::int32_t>((std::uint32_t{index_bytes[0]} << 24U) |
                                      (std::uint32_t{index_bytes[1]} << 16U) |
                                      (std::uint32_t{index_bytes[2]} << 8U) |
                                      std::uint32_t{index_bytes[3]});
        if (failed < 0) {
          std::vector<std::int64_t> versions;
          if (upserts && PQgetisnull(result, 0, 1) != 0) {
            // Every write held on its expected version (see
            // upserts_function).
            versions.reserve(expected.size());
            for (const std::int64_t version : expected) {
              versions.push_back(version + 1);
            }
          } else {
            versions = decode_int8_array(result, 0, 1);
          }
          if (versions.size() != writes.size()) {
            throw Failure(Failure::Kind::kRefused,
                          "PostgreSQL: the batch function answered for "
                          "another number of writes");
          }
          return Verdict<BatchOutcome>{Applied{std::move(versions)}, true,
                                       false};
        }
        const auto i = static_cast<std::size_t>(failed);
        if (i >= writes.size()) {
          throw Failure(Failure::Kind::kRefused,
                        "PostgreSQL: the batch function named a write the "
                        "batch does not have");
        }
        const bool known = PQgetisnull(result, 0, 2) == 0;
        const IdState found = known ? IdState{decode_int8(result, 0, 2),
                                              !decode_bool(result, 0, 3)}
                                    : IdState{};
        return std::visit(
            [&](const auto& one) {
              const std::int64_t wanted = one.expected_version;
              std::int64_t actual = 0;
              if constexpr (requires { one.record; }) {
                if (!known || !decode_bool(result, 0, 4)) digest_collision();
                actual = refused_actual(upsert_rule, found, wanted);
              } else {
                actual = refused_actual(erase_rule, found, wanted);
              }
              return Verdict<BatchOutcome>{BatchConflict{i, wanted, actual},
                                           false, true};
            },
            writes[i]);
      });
}

// The largest share of one field's limit a batch sent in one call may take;
// a larger batch is sent as pipelined statements.
constexpr std::size_t kOneCallBytes = kMaxFieldBytes / 2;

}  // namespace

std::expected<BatchOutcome, ApiError> apply(Store& store,
                                            const WriteBatch& batch) {
  const auto& writes = batch.writes();
  for (const auto& write : writes) {
    std::visit(
        [](const auto& one) {
          if constexpr (requires { one.record; }) check_storable(one.record);
        },
        write);
  }
  if (writes.empty()) return BatchOutcome(Applied{});
  if (store.names().has_batch_function && text_bytes(batch) <= kOneCallBytes) {
    return apply_in_one_call(
        store, batch,
        store.names().has_upserts_function && upserts_only(batch.writes()));
  }
  // A schema without the batch functions (one made by 0.3.0, connected to
  // by a role that may not add them), or a batch too large for one call: its
  // writes as pipelined statements, where a refusal is the error that stops
  // them.
  std::vector<Params> bound(writes.size());
  for (std::size_t i = 0; i < writes.size(); ++i) {
    std::visit(
        [&](const auto& one) {
          if constexpr (requires { one.record; }) {
            bind(one.record, one.expected_version, bound[i]);
          } else {
            bind_erase(one.id, one.expected_version, bound[i]);
          }
        },
        writes[i]);
  }
  return store.write<BatchOutcome>(
      writes.size(), kWriteXidColumn,
      [&](Connection& connection) {
        // The writes share the implicit transaction that the Sync ends: it
        // commits when every write holds, and an error (the first write
        // that does not hold raises one) skips the rest and rolls all back.
        for (std::size_t i = 0; i < writes.size(); ++i) {
          std::visit(
              [&](const auto& one) {
                if constexpr (requires { one.record; }) {
                  using Record = std::remove_cvref_t<decltype(one.record)>;
                  connection.send_prepared(
                      StatementNames<Record>::of().batch_upsert.c_str(),
                      bound[i].resolve());
                } else {
                  using Record = typename ErasedKind<
                      std::remove_cvref_t<decltype(one)>>::type;
                  connection.send_prepared(
                      StatementNames<Record>::of().batch_erase.c_str(),
                      bound[i].resolve());
                }
              },
              writes[i]);
        }
      },
      [&](std::span<const Result> results)
          -> std::optional<Verdict<BatchOutcome>> {
        Applied applied;
        applied.new_versions.reserve(writes.size());
        for (std::size_t i = 0; i < results.size(); ++i) {
          const PGresult* result = results[i].get();
          if (PQresultStatus(result) == PGRES_TUPLES_OK) {
            applied.new_versions.push_back(decode_int8(result, 0, 0));
            continue;
          }
          if (!has_state(result, kRefusedState)) {
            fail_with(result, "a batch failed");
          }
          const std::optional<IdState> found = refused_state(result);
          return std::visit(
              [&](const auto& one) {
                const std::int64_t expected = one.expected_version;
                std::int64_t actual = 0;
                if constexpr (requires { one.record; }) {
                  if (!found) digest_collision();
                  actual = refused_actual(upsert_rule, *found, expected);
                } else {
                  actual = refused_actual(erase_rule, found.value_or(IdState{}),
                                          expected);
                }
                return Verdict<BatchOutcome>{BatchConflict{i, expected, actual},
                                             false, true};
              },
              writes[i]);
        }
        if (results.size() < writes.size()) return std::nullopt;
        return Verdict<BatchOutcome>{std::move(applied), true, false};
      });
}

std::expected<std::optional<RecipientAggregate>, ApiError> aggregate(
    Store& store, std::string_view id) {
  if (!storable(id)) return std::optional<RecipientAggregate>();
  Params params;
  params.add_text(id);
  params.add_digest(sha256(id));
  return read_alone(store, kAggregateName, params, "an aggregate read failed",
                    [](const PGresult* result) {
                      const int rows = PQntuples(result);
                      // The kind column, int2 in binary: 0 recipient, 1
                      // package, 2 item.
                      const auto kind = [result](int row) {
                        return PQgetvalue(result, row, 0)[1];
                      };
                      // Without the recipient, its owner id's packages and
                      // items are not an aggregate.
                      if (rows == 0 || kind(0) != 0) {
                        return std::optional<RecipientAggregate>();
                      }
                      std::optional<RecipientAggregate> found(std::in_place);
                      found->recipient = decode<Recipient>(
                          result, 0, kAggregateRecipientColumn);
                      for (int row = 1; row < rows; ++row) {
                        if (kind(row) == 1) {
                          found->packages.push_back(decode<Package>(
                              result, row, kAggregatePackageColumn));
                        } else {
                          found->items.push_back(
                              decode<Item>(result, row, kAggregateItemColumn));
                        }
                      }
                      return found;
                    });
}

std::expected<StoreCounts, ApiError> counts(Store& store) {
  Params none;
  return read_alone(
      store, kCountsName, none, "counting failed", [](const PGresult* result) {
        const auto count = [result](int column) {
          return static_cast<std::uint64_t>(decode_int8(result, 0, column));
        };
        return StoreCounts{count(0), count(1), count(2)};
      });
}

// Every call of every kind, named once so that the templates above are made
// here, where the header's declarations find them.
template <typename... Records>
struct EveryKind {
  static constexpr auto kCalls = std::make_tuple(std::make_tuple(
      &upsert<Records>, &erase<Records>, &get<Records>, &list<Records>)...);
};
template struct EveryKind<Recipient, Package, Item>;

}  // namespace service::internal::pg
