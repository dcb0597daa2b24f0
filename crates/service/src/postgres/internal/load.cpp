/*
 * Fills a fresh Repository from the server's tables and looks up those tables' oids. load first
 * checks that the three tables exist, then runs load_kind for one record type after another over
 * the same Link. Each COPY message goes through BinaryReader, which cuts it into fields, and
 * decode_binary, which checks a field's shape and copies it into a record. The rows gather in
 * small batches for the repository. A value of the wrong shape ends the load as refused, a timeout
 * as unavailable.
 */
#include "load.hpp"

#include <cstring>
#include <string_view>
#include <type_traits>
#include <vector>

#include "../../db/internal/store.hpp"
#include "tables.hpp"

namespace service::internal::pg {
namespace {

[[noreturn]] void malformed(const char* what) {
  throw Failure(Failure::Kind::kRefused,
                std::string("PostgreSQL: the initial load met a value of "
                            "an unexpected shape: ") +
                    what);
}

// Reads COPY's binary format off the front of one message.
class BinaryReader {
 public:
  explicit BinaryReader(std::string_view data) noexcept : data_(data) {}

  [[nodiscard]] bool empty() const noexcept { return data_.empty(); }
  [[nodiscard]] std::uint64_t be(std::size_t bytes) {
    if (data_.size() < bytes) malformed("a row is cut short");
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < bytes; ++i) {
      value = (value << 8U) | static_cast<unsigned char>(data_[i]);
    }
    data_.remove_prefix(bytes);
    return value;
  }
  [[nodiscard]] std::string_view bytes(std::size_t count) {
    if (data_.size() < count) malformed("a value is cut short");
    const std::string_view bytes = data_.substr(0, count);
    data_.remove_prefix(count);
    return bytes;
  }
  // The next field: nullopt for a null.
  [[nodiscard]] std::optional<std::string_view> field() {
    // A null is sent as length -1: the bytes FF FF FF FF read as 4294967295 and turn negative in
    // the cast. Length 0 is an empty value, not a null.
    const auto length = static_cast<std::int32_t>(be(4));
    if (length < 0) return std::nullopt;
    return bytes(static_cast<std::size_t>(length));
  }
  void skip_header() {
    // The length is spelled out because the signature ends in a NUL, where a view made from the
    // bare literal would stop one byte short.
    constexpr std::string_view kSignature("PGCOPY\n\377\r\n\0", 11);
    // The header comes once, at the front of the copy, yet the caller may try each message. A row
    // cannot pass for it: its leading column count would have to be 0x5047, or 20551, far above
    // PostgreSQL's limit of 1600 columns.
    if (!data_.starts_with(kSignature)) return;
    data_.remove_prefix(kSignature.size());
    (void)be(4);  // flags
    (void)bytes(be(4));
  }

 private:
  std::string_view data_;
};

template <typename Value>
void decode_binary(std::optional<std::string_view> field, Value& value) {
  if constexpr (std::is_same_v<Value, std::optional<std::string>>) {
    // A null leaves value as it was, so the caller has to pass a newly made record, not one that
    // held an earlier row.
    if (field) value.emplace(*field);
    return;
  } else {
    if (!field) malformed("a null where the table holds none");
    if constexpr (std::is_same_v<Value, std::string>) {
      value.assign(*field);
    } else if constexpr (std::is_same_v<Value, bool>) {
      if (field->size() != 1) malformed("a boolean");
      value = (*field)[0] != 0;
    } else if constexpr (std::is_same_v<Value, std::int64_t>) {
      if (field->size() != 8) malformed("a bigint");
      value = static_cast<std::int64_t>(BinaryReader(*field).be(8));
    } else {
      static_assert(std::is_same_v<Value, std::vector<std::string>>);
      BinaryReader array(*field);
      const std::uint64_t dimensions = array.be(4);
      (void)array.be(4);  // whether it holds nulls
      (void)array.be(4);  // the element type
      value.clear();
      // An empty array has zero dimensions and ends after the element type, so reading on for a
      // count would fail as cut short.
      if (dimensions == 0) return;
      if (dimensions != 1) malformed("an array of more than one dimension");
      const std::uint64_t count = array.be(4);
      (void)array.be(4);  // the lower bound
      value.reserve(count);
      for (std::uint64_t i = 0; i < count; ++i) {
        // Elements are laid out as a length and its bytes, just as a row's fields are, so the same
        // reader serves both.
        const auto element = array.field();
        if (!element) malformed("an array holding a null");
        value.emplace_back(*element);
      }
    }
  }
}

// Few rows at a time, so that each goes through the batch path that
// searches its earlier writes instead of indexing them.
constexpr std::size_t kChunk = 32;

template <typename Record>
void load_kind(Link& link, const std::string& schema, Repository& repository,
               Deadline deadline) {
  const std::string table = schema + "." + std::string(Table<Record>::kName);
  std::vector<WriteBatch::AnyWrite> rows;
  rows.reserve(kChunk);
  const auto flush = [&] {
    ReplicaAccess::apply_rows(repository, rows);
    rows.clear();
  };
  const auto copy = [&](const std::string& sql, const auto& on_row) {
    link.start_copy("COPY (" + sql + ") TO STDOUT (FORMAT binary)", deadline,
                    "loading the tables");
    // The message is a view into the link's buffer, which the next receive frees, so on_row must
    // copy what it keeps, as decode_binary does.
    while (auto message = link.receive(deadline, "loading the tables")) {
      BinaryReader in(*message);
      in.skip_header();
      while (!in.empty()) {
        const auto fields = static_cast<std::int16_t>(in.be(2));
        // This leaves the inner loop alone; receive still runs to the copy's end, so that the link
        // is idle for the next command.
        if (fields < 0) break;  // the trailer
        on_row(in);
        if (rows.size() == kChunk) flush();
      }
    }
    // receive returns nullopt both at the copy's end and at the deadline. copy_done tells them
    // apart, so that part of a table is not taken for the whole.
    if (!link.copy_done()) {
      throw Failure(Failure::Kind::kUnavailable,
                    "PostgreSQL: loading the tables timed out");
    }
    // Applies the last short batch: 70 rows go in as 32, 32 and 6. It also puts the last
    // tombstones in before the second copy starts.
    flush();
  };
  // Tombstones first, in any order: only their versions matter.
  copy("SELECT id, version FROM " + table + " WHERE erased",
       [&](BinaryReader& in) {
         WriteBatch::Erase<Record> tombstone;
         decode_binary(in.field(), tombstone.id);
         decode_binary(in.field(), tombstone.expected_version);
         rows.emplace_back(std::move(tombstone));
       });
  // Stored records in first-store order, which the replica's first stores
  // then repeat.
  copy("SELECT " + column_list<Record>("") + " FROM " + table +
           " WHERE NOT erased ORDER BY seq",
       [&](BinaryReader& in) {
         WriteBatch::Write<Record> write;
         // Binary rows carry no column names, so for_each_leaf has to visit the leaves in the
         // order in which column_list named them.
         for_each_leaf<Record>([&](const auto& leaf) {
           decode_binary(in.field(), leaf.of(write.record));
         });
         rows.emplace_back(std::move(write));
       });
}

}  // namespace

Loaded load(Link& link, const std::string& schema, Deadline deadline) {
  Loaded loaded;
  // to_regclass gives null for a missing table instead of an error, so one query tests the three
  // names and the failure below can name the schema.
  const PgResult oids = link.exec(
      "SELECT pg_catalog.to_regclass($1)::oid, "
      "pg_catalog.to_regclass($2)::oid, pg_catalog.to_regclass($3)::oid",
      {schema + "." + std::string(Table<Recipient>::kName),
       schema + "." + std::string(Table<Package>::kName),
       schema + "." + std::string(Table<Item>::kName)},
      deadline, "finding the tables");
  for (int kind = 0; kind < 3; ++kind) {
    if (PQntuples(oids.get()) != 1 || PQgetisnull(oids.get(), 0, kind) != 0) {
      throw Failure(
          Failure::Kind::kRefused,
          "PostgreSQL: the schema " + schema + " lacks the library's tables");
    }
    loaded.oids[static_cast<std::size_t>(kind)] =
        static_cast<std::uint32_t>(std::stoul(PQgetvalue(oids.get(), 0, kind)));
  }
  load_kind<Recipient>(link, schema, loaded.repository, deadline);
  load_kind<Package>(link, schema, loaded.repository, deadline);
  load_kind<Item>(link, schema, loaded.repository, deadline);
  return loaded;
}

}  // namespace service::internal::pg
