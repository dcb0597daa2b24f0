/*
 * Gives the five record kinds their text form by passing each on to one of two shared templates:
 * render_to hands a string to render_record, and the stream operators hand theirs to
 * render_to_stream, so no overload here formats a field itself.
 */
#include "records.hpp"

#include <ostream>

#include "internal/render.hpp"

namespace service {

// Each record renders its schema's fields, in order, under their names.
void render_to(std::string& out, const ConfirmedText& value) {
  internal::render_record(out, value);
}
void render_to(std::string& out, const TextSlot& value) {
  internal::render_record(out, value);
}
void render_to(std::string& out, const Recipient& value) {
  internal::render_record(out, value);
}
void render_to(std::string& out, const Package& value) {
  internal::render_record(out, value);
}
void render_to(std::string& out, const Item& value) {
  internal::render_record(out, value);
}

// The argument's type alone selects the template instance, and returning the helper's stream lets
// insertions chain.
std::ostream& operator<<(std::ostream& out, const ConfirmedText& value) {
  return internal::render_to_stream(out, value);
}
std::ostream& operator<<(std::ostream& out, const TextSlot& value) {
  return internal::render_to_stream(out, value);
}
std::ostream& operator<<(std::ostream& out, const Recipient& value) {
  return internal::render_to_stream(out, value);
}
std::ostream& operator<<(std::ostream& out, const Package& value) {
  return internal::render_to_stream(out, value);
}
std::ostream& operator<<(std::ostream& out, const Item& value) {
  return internal::render_to_stream(out, value);
}

}  // namespace service
