// The messages of PostgreSQL's built-in logical decoding plugin, pgoutput
// (protocol version 1: whole committed transactions, values in their text
// form), decoded from the bytes of an XLogData message, and the text forms
// of the values the tables hold. Pure functions over values, safe from any
// thread. Not installed.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "replication.hpp"

namespace service::internal::pg::pgoutput {

// A message that is not pgoutput's, or is cut short.
class Malformed : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A transaction starts; its changes follow, then its Commit.
struct Begin {
  Lsn final_lsn = 0;             // its commit record's
  std::int64_t commit_time = 0;  // microseconds since 2000-01-01 UTC
};

struct Commit {
  Lsn commit_lsn = 0;
  Lsn end_lsn = 0;  // past the commit record: where the stream resumes
  std::int64_t commit_time = 0;
};

// What the stream's later changes of relation `oid` mean, column by column.
// Sent before a relation's first change in a stream, and again when the
// relation changed.
struct Relation {
  std::uint32_t oid = 0;
  std::string schema;
  std::string name;
  std::vector<std::string> columns;  // in the order tuples hold them
};

// One column of a tuple.
struct Value {
  enum class Kind : std::uint8_t {
    kNull,
    kUnchanged,  // a stored out-of-line value an update did not change
    kText,
  };
  Kind kind = Kind::kNull;
  std::string_view text;  // kText: the value's text form
};

// An insert, an update (its new tuple) or a delete (the key, or the old
// tuple) of a row of `relation`. The values point into the message.
struct Change {
  enum class Op : std::uint8_t { kInsert, kUpdate, kDelete };
  Op op = Op::kInsert;
  std::uint32_t relation = 0;
  std::vector<Value> values;
};

struct Truncate {
  std::vector<std::uint32_t> relations;
};

// Origin, Type and logical Message, which the follower does not act on.
struct Other {};

using Message = std::variant<Begin, Commit, Relation, Change, Truncate, Other>;

// Decodes one message. `change` is reused for a Change, so that a stream of
// them allocates only when a tuple has more columns than any before.
// Throws Malformed.
void decode(std::string_view data, Message& message);

// Text forms, as the server's output functions write them. Each throws
// Malformed for another text.
[[nodiscard]] std::int64_t parse_int8(std::string_view text);
[[nodiscard]] bool parse_bool(std::string_view text);
// A one-dimensional text[] without nulls, e.g. {a,"b c","q\"uote"}.
[[nodiscard]] std::vector<std::string> parse_text_array(std::string_view text);
// A bytea in hex form, \x0a1b..., as its bytes.
[[nodiscard]] std::string parse_bytea(std::string_view text);

}  // namespace service::internal::pg::pgoutput
