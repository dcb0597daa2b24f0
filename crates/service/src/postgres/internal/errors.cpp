/*
 * Turns SQLSTATEs and libpq message text into a Failure whose disposition tells the caller whether
 * to try again. Both failure builders end in the same table lookup: server_failure is handed its
 * state, while connect_failure first has to dig one out of the text. With no state,
 * connect_failure falls back on matching known phrases. The functions keep no state between calls.
 */
#include "errors.hpp"

#include <algorithm>
#include <cctype>
#include <string>

namespace service::internal::pg {
namespace {

bool is_state_char(char c) {
  return std::isdigit(static_cast<unsigned char>(c)) != 0 ||
         (c >= 'A' && c <= 'Z');
}

// The SQLSTATE that verbose messages put after the severity: "FATAL:  3D000:
// database ...". Empty when the message has none.
std::string_view state_in(std::string_view message) {
  for (const std::string_view severity : {"FATAL:  ", "ERROR:  "}) {
    const std::size_t at = message.find(severity);
    if (at == std::string_view::npos) continue;
    const std::string_view rest = message.substr(at + severity.size());
    // The length test comes first because it makes the reads at 5 and 6 valid. "3D000: database"
    // passes; "database ..." fails since its sixth character is no colon.
    if (rest.size() >= 7 && rest[5] == ':' && rest[6] == ' ' &&
        std::all_of(rest.begin(), rest.begin() + 5, is_state_char)) {
      return rest.substr(0, 5);
    }
  }
  return {};
}

}  // namespace

const StateRule* rule_of(std::string_view state) noexcept {
  // Without this, a bare class such as "40" would equal its own class row below.
  if (state.size() != 5) return nullptr;
  for (const StateRule& rule : kStateRules) {
    if (rule.state == state) return &rule;
  }
  // Classes are tried only once no full state matched, so row order doesn't matter: "40001" finds
  // its own row, "40003" falls to "40".
  for (const StateRule& rule : kStateRules) {
    if (rule.state.size() == 2 && state.starts_with(rule.state)) return &rule;
  }
  return nullptr;
}

Disposition disposition_of(std::string_view state) noexcept {
  // Must precede the lookup, which finds no row for an empty state and would give kRefused.
  if (state.empty()) return Disposition::kUnavailable;
  const StateRule* rule = rule_of(state);
  return rule == nullptr ? Disposition::kRefused : rule->disposition;
}

std::string one_line(std::string_view text) {
  std::string line(text);
  while (!line.empty() && (line.back() == '\n' || line.back() == ' ')) {
    line.pop_back();
  }
  std::ranges::replace(line, '\n', ' ');
  std::ranges::replace(line, '\t', ' ');
  return line;
}

ApiError api_error(const Failure& failure) {
  return ApiError{failure.kind() == Disposition::kRefused
                      ? ApiError::Kind::Refused
                      : ApiError::Kind::Unavailable,
                  failure.what()};
}

Failure server_failure(const char* doing, std::string_view primary,
                       std::string_view state) {
  std::string message = "PostgreSQL: ";
  message += doing;
  message += ": ";
  if (const StateRule* rule = rule_of(state); rule != nullptr) {
    message += rule->cause;
    message += ": ";
  }
  message += one_line(primary);
  if (!state.empty()) {
    message += " (SQLSTATE ";
    message += state;
    message += ')';
  }
  return {disposition_of(state), message};
}

Failure connect_failure(std::string_view libpq_message) {
  // Drop the LOCATION line (and any after it) that verbose messages add.
  std::string_view text = libpq_message;
  // Cut before one_line, which turns the newline searched for here into a space.
  if (const std::size_t at = text.find("\nLOCATION:");
      at != std::string_view::npos) {
    text = text.substr(0, at);
  }
  const std::string_view state = state_in(text);
  std::string line = one_line(text);
  if (!state.empty()) {
    // The code moves to the end, as every other message of the library
    // gives it.
    const std::size_t at = line.find(std::string(state) + ": ");
    // Removes the code, colon and space, seven characters: "FATAL:  3D000: database" becomes
    // "FATAL:  database".
    if (at != std::string::npos) line.erase(at, state.size() + 2);
  }
  Failure shaped = server_failure("connecting failed", line, state);
  if (state.empty()) {
    const bool refused =
        std::ranges::any_of(kRefusedClientMessages, [&](std::string_view part) {
          return line.find(part) != std::string::npos;
        });
    // Without a state, shaped is always kUnavailable; a Failure's kind can't be changed, so a new
    // one takes over its text.
    return {refused ? Disposition::kRefused : Disposition::kUnavailable,
            shaped.what()};
  }
  return shaped;
}

}  // namespace service::internal::pg
