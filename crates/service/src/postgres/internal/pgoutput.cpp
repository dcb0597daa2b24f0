/*
 * Turns the bytes of one pgoutput message into a Message, and the text forms of column values into
 * C++ values. decode picks the layout by the message's first byte and takes the fields in wire
 * order through Reader, which checks the remaining length before it reads. read_tuple leaves
 * column values as views into the input, so the input must outlive the Change that holds them. The
 * parse functions then turn such texts into values of their own, and they accept a text only when
 * they have consumed it to its end.
 */
#include "pgoutput.hpp"

#include <charconv>

namespace service::internal::pg::pgoutput {
namespace {

// Reads big-endian integers and texts off the front of a message.
class Reader {
 public:
  explicit Reader(std::string_view data) noexcept : data_(data) {}

  // Builds the number from its most significant byte down: 00 00 01 02 gives 258. At most 8 bytes
  // fit; with more, the leading ones would be shifted out.
  [[nodiscard]] std::uint64_t be(std::size_t bytes) {
    need(bytes);
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < bytes; ++i) {
      value = (value << 8U) | static_cast<unsigned char>(data_[i]);
    }
    data_.remove_prefix(bytes);
    return value;
  }
  [[nodiscard]] char byte() { return static_cast<char>(be(1)); }
  [[nodiscard]] std::uint32_t u32() {
    return static_cast<std::uint32_t>(be(4));
  }
  [[nodiscard]] std::int64_t i64() { return static_cast<std::int64_t>(be(8)); }
  // A NUL-terminated text.
  [[nodiscard]] std::string_view text() {
    const auto end = data_.find('\0');
    if (end == std::string_view::npos)
      throw Malformed("pgoutput: a text runs past its message");
    const std::string_view text = data_.substr(0, end);
    // Drops the NUL along with the text, so that the next read starts at the following field.
    data_.remove_prefix(end + 1);
    return text;
  }
  [[nodiscard]] std::string_view bytes(std::size_t count) {
    need(count);
    const std::string_view bytes = data_.substr(0, count);
    data_.remove_prefix(count);
    return bytes;
  }

 private:
  void need(std::size_t bytes) const {
    if (data_.size() < bytes)
      throw Malformed("pgoutput: a message is cut short");
  }
  std::string_view data_;
};

// Overwrites values in place: resize keeps the vector's capacity, and each slot is assigned below,
// so nothing of an earlier tuple survives. A text of length 0 becomes an empty kText, distinct
// from kNull.
void read_tuple(Reader& in, std::vector<Value>& values) {
  const auto count = static_cast<std::size_t>(in.be(2));
  values.resize(count);
  for (Value& value : values) {
    switch (in.byte()) {
      case 'n':
        value = {Value::Kind::kNull, {}};
        break;
      case 'u':
        value = {Value::Kind::kUnchanged, {}};
        break;
      case 't':
        value = {Value::Kind::kText, in.bytes(in.u32())};
        break;
      default:
        // 'b' (binary) comes only when asked for, which the follower is not.
        throw Malformed("pgoutput: a column of an unknown form");
    }
  }
}

}  // namespace

// Bytes after the last field a case reads are ignored, such as the transaction id that ends a
// Begin. If this throws during a change, message may hold a half-filled Change, so its contents
// must not be used.
void decode(std::string_view data, Message& message) {
  Reader in(data);
  switch (in.byte()) {
    case 'B': {
      Begin begin;
      begin.final_lsn = in.be(8);
      begin.commit_time = in.i64();
      message = begin;
      return;
    }
    case 'C': {
      (void)in.byte();  // flags, none defined
      Commit commit;
      commit.commit_lsn = in.be(8);
      commit.end_lsn = in.be(8);
      commit.commit_time = in.i64();
      message = commit;
      return;
    }
    case 'R': {
      Relation relation;
      relation.oid = in.u32();
      relation.schema = in.text();
      relation.name = in.text();
      (void)in.byte();  // replica identity
      const auto count = static_cast<std::size_t>(in.be(2));
      relation.columns.reserve(count);
      for (std::size_t i = 0; i < count; ++i) {
        (void)in.byte();  // flags: part of the key
        relation.columns.emplace_back(in.text());
        (void)in.u32();  // type
        (void)in.u32();  // type modifier
      }
      message = std::move(relation);
      return;
    }
    case 'I':
    case 'U':
    case 'D': {
      const char op = data[0];
      // Keeps the Change already there, and with it the capacity of its values. Another kind of
      // message in between replaces it, and the next change then allocates again.
      if (!std::holds_alternative<Change>(message)) message = Change{};
      auto& change = std::get<Change>(message);
      change.op = Change::Op::kDelete;
      if (op == 'I') change.op = Change::Op::kInsert;
      if (op == 'U') change.op = Change::Op::kUpdate;
      change.relation = in.u32();
      char tag = in.byte();
      // An update may carry the old key (K) or the old row (O) before its new tuple. It has to be
      // read to find where the new one starts; the second read_tuple overwrites it.
      if (op == 'U' && (tag == 'K' || tag == 'O')) {
        read_tuple(in, change.values);  // the old key, read past
        tag = in.byte();
      }
      // A delete must have K or O here, an insert or update N. An insert tagged K fails the first
      // test; one tagged with an unknown letter passes that and fails the second.
      if ((op == 'D') != (tag == 'K' || tag == 'O') ||
          (op != 'D' && tag != 'N')) {
        throw Malformed("pgoutput: a change without its tuple");
      }
      read_tuple(in, change.values);
      return;
    }
    case 'T': {
      Truncate truncate;
      const std::uint32_t count = in.u32();
      (void)in.byte();  // options: CASCADE, RESTART IDENTITY
      for (std::uint32_t i = 0; i < count; ++i) {
        truncate.relations.push_back(in.u32());
      }
      message = std::move(truncate);
      return;
    }
    case 'O':
    case 'Y':
    case 'M':
      message = Other{};
      return;
    default:
      throw Malformed("pgoutput: a message of an unknown type");
  }
}

std::int64_t parse_int8(std::string_view text) {
  std::int64_t value = 0;
  const auto [at, error] =
      std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars stops at the first character that is no digit, so "12x" is caught by the end
  // pointer; an empty text or one out of range is caught by the error code.
  if (error != std::errc() || at != text.data() + text.size())
    throw Malformed("pgoutput: not a bigint");
  return value;
}

bool parse_bool(std::string_view text) {
  if (text == "t") return true;
  if (text == "f") return false;
  throw Malformed("pgoutput: not a boolean");
}

// Walks the text with at, while end marks the closing brace. For {a,"b c"} end is 8: the unquoted
// a stops at the comma at 2, the quoted element runs from 3 to its closing quote at 7, and at is
// then 8, which ends the walk.
std::vector<std::string> parse_text_array(std::string_view text) {
  if (text.size() < 2 || text.front() != '{' || text.back() != '}') {
    throw Malformed("pgoutput: not a one-dimensional array");
  }
  std::vector<std::string> values;
  std::size_t at = 1;
  const std::size_t end = text.size() - 1;
  if (at == end) return values;
  for (;;) {
    std::string element;
    if (text[at] == '"') {
      ++at;
      for (;;) {
        if (at >= end)
          throw Malformed("pgoutput: an array's quote is not closed");
        const char c = text[at++];
        if (c == '"') break;
        if (c == '\\') {
          if (at >= end)
            throw Malformed("pgoutput: an array ends in an escape");
          // The character after a backslash is taken as it stands, so an escaped quote does not
          // close the element.
          element += text[at++];
        } else {
          element += c;
        }
      }
    } else {
      const std::size_t stop = text.find(',', at);
      const std::size_t last = stop == std::string_view::npos ? end : stop;
      element.assign(text.substr(at, last - at));
      // Unquoted, the server writes NULL only for a null element.
      if (element == "NULL") throw Malformed("pgoutput: an array holds a null");
      at = last;
    }
    values.push_back(std::move(element));
    if (at == end) return values;
    // After a closing quote only a comma or the final brace may follow: {"a"b} is refused here.
    if (text[at] != ',')
      throw Malformed("pgoutput: an array's elements run together");
    ++at;
  }
}

std::string parse_bytea(std::string_view text) {
  if (!text.starts_with("\\x") || text.size() % 2 != 0) {
    throw Malformed("pgoutput: not a bytea in hex form");
  }
  std::string bytes;
  // Two digits make a byte and the prefix takes two characters: \x0a1b has 6 characters, and 6 / 2
  // - 1 is 2 bytes.
  bytes.reserve(text.size() / 2 - 1);
  for (std::size_t i = 2; i < text.size(); i += 2) {
    unsigned value = 0;
    const auto [at, error] =
        std::from_chars(text.data() + i, text.data() + i + 2, value, 16);
    // With a bad second digit, as in 0g, from_chars reports success after one character, so the
    // end pointer has to be tested too.
    if (error != std::errc() || at != text.data() + i + 2) {
      throw Malformed("pgoutput: not a bytea in hex form");
    }
    bytes += static_cast<char>(value);
  }
  return bytes;
}

}  // namespace service::internal::pg::pgoutput
