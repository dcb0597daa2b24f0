// Builds the renderings of the library's values as text, in one form: a
// record as `Name { field: value, ... }`, a text quoted (see quote.hpp), an
// optional as `Some(...)` or `None`, a list as `[a, b]`, a flag as `true` or
// `false`, a number in decimal. Every operator<< of the library builds its
// rendering here first and writes it in one piece (write_rendering), so that
// a throw writes nothing and the stream's state plays no part (only its width
// is reset, as standard inserters do). Not installed; stateless.
#pragma once

#include <charconv>
#include <concepts>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "../quote.hpp"
#include "../records.hpp"
#include "schema.hpp"

namespace service {

// Append the records' renderings to `out` (records.cpp); other values of the
// library declare theirs beside their operator<<'s definitions.
void render_to(std::string& out, const ConfirmedText& value);
void render_to(std::string& out, const TextSlot& value);
void render_to(std::string& out, const Recipient& value);
void render_to(std::string& out, const Package& value);
void render_to(std::string& out, const Item& value);

}  // namespace service

namespace service::internal {

// Appends `value`'s rendering to `out`. Records provide an overload of
// render_to (found by argument-dependent lookup) and use RecordRendering.
inline void render_value(std::string& out, std::string_view text) {
  out += quote(text);
}
inline void render_value(std::string& out, const std::string& text) {
  out += quote(text);
}
inline void render_value(std::string& out, bool flag) {
  out += flag ? "true" : "false";
}
template <std::integral Number>
  requires(!std::same_as<Number, bool> && !std::same_as<Number, char>)
void render_value(std::string& out, Number number) {
  char digits[24];
  const auto end =
      std::to_chars(std::begin(digits), std::end(digits), number).ptr;
  out.append(digits, end);
}
template <typename Record>
  requires requires(std::string& out, const Record& r) { render_to(out, r); }
void render_value(std::string& out, const Record& record) {
  render_to(out, record);
}
template <typename T>
void render_value(std::string& out, const std::vector<T>& list);
template <typename T>
void render_value(std::string& out, const std::optional<T>& value) {
  if (!value) {
    out += "None";
    return;
  }
  out += "Some(";
  render_value(out, *value);
  out += ')';
}
template <typename T>
void render_value(std::string& out, const std::vector<T>& list) {
  out += '[';
  const char* separator = "";
  for (const T& element : list) {
    out += separator;
    render_value(out, element);
    separator = ", ";
  }
  out += ']';
}

// `Name { a: 1, b: "x" }`, one field at a time.
class RecordRendering {
 public:
  RecordRendering(std::string& out, std::string_view name) : out_(out) {
    out_ += name;
    out_ += " { ";
  }
  RecordRendering(const RecordRendering&) = delete;
  RecordRendering& operator=(const RecordRendering&) = delete;
  ~RecordRendering() = default;

  template <typename T>
  RecordRendering& field(std::string_view name, const T& value) {
    out_ += separator_;
    out_ += name;
    out_ += ": ";
    render_value(out_, value);
    separator_ = ", ";
    return *this;
  }
  void finish() { out_ += " }"; }

 private:
  std::string& out_;
  const char* separator_ = "";
};

// Renders a described record (see schema.hpp): `Name { field: value, ... }`
// over every field of its schema, in order.
template <typename Record>
void render_record(std::string& out, const Record& record) {
  RecordRendering rendering(out, Schema<Record>::name);
  for_each_field<Record>([&](const auto& field) {
    rendering.field(field.name, field.of(record));
  });
  rendering.finish();
}

// Writes a finished rendering in one unformatted write, which reads none of
// the stream's flags, width or fill. Then, as every standard inserter does,
// sets the width to 0, so that a width meant for this value does not pad the
// next one; flags and fill stay as they were.
inline std::ostream& write_rendering(std::ostream& out,
                                     const std::string& rendering) {
  out.write(rendering.data(), static_cast<std::streamsize>(rendering.size()));
  out.width(0);
  return out;
}

// The operator<< of every value with a render_to.
template <typename T>
std::ostream& render_to_stream(std::ostream& out, const T& value) {
  std::string rendering;
  render_value(rendering, value);
  return write_rendering(out, rendering);
}

}  // namespace service::internal
