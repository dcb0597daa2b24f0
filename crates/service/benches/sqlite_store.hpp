// The same store written the way a user would with SQLite: an in-memory
// database, a table per record kind, an index on packages(recipient_id) and
// on items(package_id), prepared statements, an upsert as a guarded UPDATE
// then INSERT OR IGNORE, and the aggregate as three indexed SELECTs. For the
// benchmarks only; the library does not depend on SQLite.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "service.hpp"

namespace bench {

// Lists of texts are kept as one text, each entry ended by a unit separator.
inline std::string join(const std::vector<std::string>& texts) {
  // Each entry gets its own end mark, so {"a", "bc"} becomes a, 0x1f, b, c, 0x1f. An empty list
  // gives an empty text, while a list holding one empty string gives a lone separator, so the two
  // stay distinct. An entry must not contain 0x1f itself, or split would return it as two.
  std::string joined;
  for (const std::string& text : texts) joined.append(text).push_back('\x1f');
  return joined;
}

// The inverse of join. It expects every entry, the last included, to be ended by the separator,
// because each round cuts up to the next separator and then drops one character more.
inline std::vector<std::string> split(std::string_view joined) {
  std::vector<std::string> texts;
  while (!joined.empty()) {
    const std::size_t end = joined.find('\x1f');
    texts.emplace_back(joined.substr(0, end));
    joined.remove_prefix(end + 1);
  }
  return texts;
}

// Owns one prepared statement for its whole life. A use runs in a fixed order: bind the
// parameters, step, read the columns of the current row, then reset before the next use.
// Parameters count from 1 and result columns from 0.
class Statement {
 public:
  Statement(sqlite3* db, const char* sql) {
    // The persistent flag tells SQLite that the statement will be kept and reused many times. On
    // failure SQLite leaves the handle null, so throwing here leaks no statement although the
    // destructor will not run.
    if (sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, &statement_,
                           nullptr) != SQLITE_OK) {
      throw std::runtime_error(sqlite3_errmsg(db));
    }
  }
  // A copy would hold the same handle and finalize it a second time.
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement() { sqlite3_finalize(statement_); }

  Statement& text(int column, std::string_view value) {
    // SQLITE_STATIC makes SQLite keep the pointer instead of copying the bytes, so the text must
    // stay alive and unchanged until the statement has been stepped and reset.
    sqlite3_bind_text(statement_, column, value.data(),
                      static_cast<int>(value.size()), SQLITE_STATIC);
    return *this;
  }
  // Without this overload a std::string would convert equally well to a string_view and to an
  // optional, and the call would be ambiguous.
  Statement& text(int column, const std::string& value) {
    return text(column, std::string_view(value));
  }
  Statement& text(int column, const std::optional<std::string>& value) {
    if (value) return text(column, std::string_view(*value));
    // An absent value is stored as NULL, which keeps it apart from an empty text when optional_at
    // reads it back.
    sqlite3_bind_null(statement_, column);
    return *this;
  }
  Statement& integer(int column, std::int64_t value) {
    sqlite3_bind_int64(statement_, column, value);
    return *this;
  }
  // Steps once; returns whether a row came back.
  bool step() {
    const int status = sqlite3_step(statement_);
    // SQLITE_ROW and SQLITE_DONE are the two normal results; anything else, such as a failed
    // constraint, becomes an exception carrying the connection's message.
    if (status != SQLITE_ROW && status != SQLITE_DONE) {
      throw std::runtime_error(sqlite3_errmsg(sqlite3_db_handle(statement_)));
    }
    return status == SQLITE_ROW;
  }
  void reset() {
    sqlite3_reset(statement_);
    // sqlite3_reset alone keeps the bindings, so they are cleared too, and no pointer to a
    // caller's text outlasts the use.
    sqlite3_clear_bindings(statement_);
  }
  [[nodiscard]] std::int64_t integer_at(int column) const {
    return sqlite3_column_int64(statement_, column);
  }
  // For columns that cannot be NULL; optional_at tests for NULL first. The text is fetched before
  // its byte count, so the count belongs to the UTF-8 form, and a text with embedded zero bytes
  // keeps its full length.
  [[nodiscard]] std::string text_at(int column) const {
    const auto* bytes = sqlite3_column_text(statement_, column);
    return {reinterpret_cast<const char*>(bytes),
            static_cast<std::size_t>(sqlite3_column_bytes(statement_, column))};
  }
  [[nodiscard]] std::optional<std::string> optional_at(int column) const {
    if (sqlite3_column_type(statement_, column) == SQLITE_NULL)
      return std::nullopt;
    return text_at(column);
  }

 private:
  sqlite3_stmt* statement_ = nullptr;
};

// One connection plus a fixed set of statements prepared once and reused by every call. Each
// upsert tries a version-guarded UPDATE, then an insert, then a read of the stored version;
// aggregate collects a recipient with its packages and active items.
class SqliteStore {
 public:
  SqliteStore() : db_(open()) {
    // The INSERT statements give their values by position without naming columns, so the column
    // order here must match them, with version second in each table.
    exec(
        "CREATE TABLE recipients(id TEXT PRIMARY KEY NOT NULL, version INTEGER "
        "NOT NULL, project_item_id TEXT, detail_a TEXT, detail_b TEXT, handle "
        "TEXT, handle_number TEXT, data_flags TEXT NOT NULL, confirmed INTEGER "
        "NOT NULL, contact_value TEXT, extra_slot TEXT, extra_1 TEXT, extra_2 "
        "TEXT, extra_3 TEXT, list_a TEXT NOT NULL, list_b TEXT NOT NULL);"
        "CREATE TABLE packages(id TEXT PRIMARY KEY NOT NULL, version INTEGER "
        "NOT NULL, recipient_id TEXT NOT NULL, status TEXT, note TEXT, labels "
        "TEXT NOT NULL);"
        "CREATE TABLE items(id TEXT PRIMARY KEY NOT NULL, version INTEGER NOT "
        "NULL, package_id TEXT NOT NULL, name TEXT NOT NULL, detail_1 TEXT, "
        "detail_2 TEXT, active INTEGER NOT NULL);"
        "CREATE INDEX packages_by_recipient ON packages(recipient_id);"
        "CREATE INDEX items_by_package ON items(package_id);");
    // Must follow the table creation, since SQLite resolves table and column names while
    // preparing.
    prepare();
  }
  SqliteStore(const SqliteStore&) = delete;
  SqliteStore& operator=(const SqliteStore&) = delete;
  ~SqliteStore() {
    // sqlite3_close refuses to close a connection that still has unfinalized statements, and
    // members are destroyed only after this body, so they are cleared by hand first.
    statements_.clear();
    sqlite3_close(db_);
  }

  // Upserts between begin and commit share one transaction; outside of it each statement commits
  // by itself. SQLite does not nest transactions, so a second begin before commit throws.
  void begin() { exec("BEGIN"); }
  void commit() { exec("COMMIT"); }

  service::UpsertOutcome upsert_item(const service::Item& item,
                                     std::int64_t expected) {
    Statement& update = *statements_[kUpdateItem];
    // Parameters 1 to 6 mean the same in the UPDATE and the INSERT, so bind_item serves both; the
    // seventh, the expected version, exists only in the UPDATE.
    bind_item(update, item).integer(7, expected);
    return finish(update, *statements_[kInsertItem],
                  bind_item(*statements_[kInsertItem], item),
                  *statements_[kItemVersion], item.id, expected);
  }
  service::UpsertOutcome upsert_package(const service::Package& package,
                                        std::int64_t expected) {
    Statement& update = *statements_[kUpdatePackage];
    bind_package(update, package).integer(6, expected);
    return finish(update, *statements_[kInsertPackage],
                  bind_package(*statements_[kInsertPackage], package),
                  *statements_[kPackageVersion], package.id, expected);
  }
  service::UpsertOutcome upsert_recipient(const service::Recipient& r,
                                          std::int64_t expected) {
    Statement& update = *statements_[kUpdateRecipient];
    bind_recipient(update, r).integer(16, expected);
    return finish(update, *statements_[kInsertRecipient],
                  bind_recipient(*statements_[kInsertRecipient], r),
                  *statements_[kRecipientVersion], r.id, expected);
  }

  std::optional<service::RecipientAggregate> aggregate(std::string_view id) {
    Statement& recipient = *statements_[kSelectRecipient];
    recipient.text(1, id);
    if (!recipient.step()) {
      // The statement is reset on this early return as well, so the next call finds it ready to
      // bind.
      recipient.reset();
      return std::nullopt;
    }
    std::optional<service::RecipientAggregate> result(std::in_place);
    service::Recipient& r = result->recipient;
    r.id = recipient.text_at(0);
    r.version = recipient.integer_at(1);
    r.project_item_id = recipient.optional_at(2);
    r.detail_a = recipient.optional_at(3);
    r.detail_b = recipient.optional_at(4);
    r.handle = recipient.optional_at(5);
    r.handle_number = recipient.optional_at(6);
    r.data_flags = split(recipient.text_at(7));
    // Columns 8 and 9 together form one field: the stored 0 or 1 becomes a bool, and the contact
    // value may be absent.
    r.contact_check = {recipient.integer_at(8) != 0, recipient.optional_at(9)};
    r.extra_slot.value = recipient.optional_at(10);
    r.extra_1 = recipient.optional_at(11);
    r.extra_2 = recipient.optional_at(12);
    r.extra_3 = recipient.optional_at(13);
    r.list_a = split(recipient.text_at(14));
    r.list_b = split(recipient.text_at(15));
    recipient.reset();

    // Column 1 is the version in each SELECT, so the column numbers do not follow the field order
    // below.
    Statement& packages = *statements_[kSelectPackages];
    packages.text(1, id);
    while (packages.step()) {
      result->packages.push_back(
          service::Package{.id = packages.text_at(0),
                           .recipient_id = packages.text_at(2),
                           .status = packages.optional_at(3),
                           .note = packages.optional_at(4),
                           .labels = split(packages.text_at(5)),
                           .version = packages.integer_at(1)});
    }
    packages.reset();
    // The join reaches items through their packages, since an item stores only its package id. The
    // query keeps active items only, which is why active is set to true without being read.
    Statement& items = *statements_[kSelectItems];
    items.text(1, id);
    while (items.step()) {
      result->items.push_back(service::Item{.id = items.text_at(0),
                                            .package_id = items.text_at(2),
                                            .name = items.text_at(3),
                                            .detail_1 = items.optional_at(4),
                                            .detail_2 = items.optional_at(5),
                                            .active = true,
                                            .version = items.integer_at(1)});
    }
    items.reset();
    return result;
  }

 private:
  // Indexes into statements_. The order must match the sql array in prepare entry for entry, or a
  // call would run the wrong statement.
  enum {
    kUpdateRecipient,
    kInsertRecipient,
    kRecipientVersion,
    kUpdatePackage,
    kInsertPackage,
    kPackageVersion,
    kUpdateItem,
    kInsertItem,
    kItemVersion,
    kSelectRecipient,
    kSelectPackages,
    kSelectItems,
  };

  static sqlite3* open() {
    sqlite3* db = nullptr;
    // Each connection to ":memory:" gets a private database, so every store starts empty.
    if (sqlite3_open(":memory:", &db) != SQLITE_OK) {
      throw std::runtime_error("sqlite3_open failed");
    }
    return db;
  }
  void exec(const char* sql) {
    if (sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) != SQLITE_OK) {
      throw std::runtime_error(sqlite3_errmsg(db_));
    }
  }
  void prepare() {
    // The UPDATEs match on id and expected version together and return the raised version; the
    // INSERTs start at version 1. Ordering by rowid lists rows in insertion order, which an update
    // does not disturb.
    const char* const sql[] = {
        "UPDATE recipients SET project_item_id = ?2, detail_a = ?3, detail_b = "
        "?4, handle = ?5, handle_number = ?6, data_flags = ?7, confirmed = ?8, "
        "contact_value = ?9, extra_slot = ?10, extra_1 = ?11, extra_2 = ?12, "
        "extra_3 = ?13, list_a = ?14, list_b = ?15, version = version + 1 "
        "WHERE id = ?1 AND version = ?16 RETURNING version",
        "INSERT OR IGNORE INTO recipients VALUES(?1, 1, ?2, ?3, ?4, ?5, ?6, "
        "?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15)",
        "SELECT version FROM recipients WHERE id = ?1",
        "UPDATE packages SET recipient_id = ?2, status = ?3, note = ?4, labels "
        "= ?5, version = version + 1 WHERE id = ?1 AND version = ?6 RETURNING "
        "version",
        "INSERT OR IGNORE INTO packages VALUES(?1, 1, ?2, ?3, ?4, ?5)",
        "SELECT version FROM packages WHERE id = ?1",
        "UPDATE items SET package_id = ?2, name = ?3, detail_1 = ?4, detail_2 "
        "= ?5, active = ?6, version = version + 1 WHERE id = ?1 AND version = "
        "?7 RETURNING version",
        "INSERT OR IGNORE INTO items VALUES(?1, 1, ?2, ?3, ?4, ?5, ?6)",
        "SELECT version FROM items WHERE id = ?1",
        "SELECT id, version, project_item_id, detail_a, detail_b, handle, "
        "handle_number, data_flags, confirmed, contact_value, extra_slot, "
        "extra_1, extra_2, extra_3, list_a, list_b FROM recipients WHERE id = "
        "?1",
        "SELECT id, version, recipient_id, status, note, labels FROM packages "
        "WHERE recipient_id = ?1 ORDER BY rowid",
        "SELECT items.id, items.version, items.package_id, items.name, "
        "items.detail_1, items.detail_2 FROM items JOIN packages ON "
        "items.package_id = packages.id WHERE packages.recipient_id = ?1 AND "
        "items.active ORDER BY items.rowid",
    };
    for (const char* text : sql) {
      statements_.push_back(std::make_unique<Statement>(db_, text));
    }
  }

  static Statement& bind_item(Statement& s, const service::Item& item) {
    return s.text(1, item.id)
        .text(2, item.package_id)
        .text(3, item.name)
        .text(4, item.detail_1)
        .text(5, item.detail_2)
        .integer(6, item.active ? 1 : 0);
  }
  static Statement& bind_package(Statement& s, const service::Package& p) {
    return s.text(1, p.id)
        .text(2, p.recipient_id)
        .text(3, p.status)
        .text(4, p.note)
        .text(5, std::string_view(scratch() = join(p.labels)));
  }
  Statement& bind_recipient(Statement& s, const service::Recipient& r) {
    lists_[0] = join(r.data_flags);
    lists_[1] = join(r.list_a);
    lists_[2] = join(r.list_b);
    return s.text(1, r.id)
        .text(2, r.project_item_id)
        .text(3, r.detail_a)
        .text(4, r.detail_b)
        .text(5, r.handle)
        .text(6, r.handle_number)
        .text(7, std::string_view(lists_[0]))
        .integer(8, r.contact_check.confirmed ? 1 : 0)
        .text(9, r.contact_check.value)
        .text(10, r.extra_slot.value)
        .text(11, r.extra_1)
        .text(12, r.extra_2)
        .text(13, r.extra_3)
        .text(14, std::string_view(lists_[1]))
        .text(15, std::string_view(lists_[2]));
  }
  static std::string& scratch() {
    thread_local std::string text;
    return text;
  }

  // The guarded UPDATE has run bound; if it changed nothing, the INSERT OR
  // IGNORE stores a new record, and if that did nothing too, the stored
  // version is read for the conflict.
  service::UpsertOutcome finish(Statement& update, Statement& insert,
                                Statement& /*bound*/, Statement& version,
                                std::string_view id, std::int64_t expected) {
    // With version 3 stored, expecting 3 returns Updated{4}. Expecting 2 matches no row, the
    // insert is ignored because the id exists, and the result is Conflict{2, 3}. An unknown id is
    // inserted and gives Updated{1}, whatever version was expected.
    if (update.step()) {
      const std::int64_t new_version = update.integer_at(0);
      // Runs the UPDATE to completion after its RETURNING row; id is the primary key, so no second
      // row can come.
      update.step();
      update.reset();
      // The insert was bound but never stepped, so this only drops its bindings.
      insert.reset();
      return service::Updated{new_version};
    }
    update.reset();
    insert.step();
    insert.reset();
    // The count belongs to the latest completed write, here the insert: 1 if it stored the row, 0
    // if it was ignored. No other write may come between.
    if (sqlite3_changes(db_) == 1) return service::Updated{1};
    version.text(1, id);
    version.step();
    const std::int64_t actual = version.integer_at(0);
    version.reset();
    return service::Conflict{expected, actual};
  }

  sqlite3* db_;
  // Held by pointer because a Statement can be neither copied nor moved, which a growing vector
  // would need.
  std::vector<std::unique_ptr<Statement>> statements_;
  std::string lists_[3];
};

}  // namespace bench
