// Renderings of the values that checks and test diagnostics show: texts
// quoted and escaped, optional texts as Some(...) or None, lists in square
// brackets, counts in decimal, everything else through its operator<<.
#pragma once

#include <concepts>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "model/quote.hpp"

namespace checks {

inline void render(std::ostream& out, std::string_view text) {
  service::write_quoted(out, text);
}
inline void render(std::ostream& out, const std::string& text) {
  service::write_quoted(out, text);
}
inline void render(std::ostream& out, const char* text) {
  service::write_quoted(out, text);
}
inline void render(std::ostream& out, bool flag) {
  out << (flag ? "true" : "false");
}
template <std::integral Number>
  requires(!std::same_as<Number, bool> && !std::same_as<Number, char>)
void render(std::ostream& out, Number number) {
  out << +number;
}
// Everything else renders through its operator<< (records, outcomes, errors);
// declared first so that optionals and lists of them find it.
template <typename T>
  requires(!std::integral<T> &&
           requires(std::ostream& out, const T& value) { out << value; })
void render(std::ostream& out, const T& value);

template <typename T>
void render(std::ostream& out, const std::optional<T>& value) {
  if (!value.has_value()) {
    out << "None";
    return;
  }
  out << "Some(";
  render(out, *value);
  out << ')';
}
template <typename T>
void render(std::ostream& out, const std::vector<T>& list) {
  out << '[';
  const char* separator = "";
  for (const T& element : list) {
    out << separator;
    render(out, element);
    separator = ", ";
  }
  out << ']';
}
template <typename T>
  requires(!std::integral<T> &&
           requires(std::ostream& out, const T& value) { out << value; })
void render(std::ostream& out, const T& value) {
  out << value;
}

template <typename T>
std::string rendered(const T& value) {
  std::ostringstream out;
  render(out, value);
  return out.str();
}

}  // namespace checks
