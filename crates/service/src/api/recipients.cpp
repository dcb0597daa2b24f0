/*
 * Turns the recipient API's errors, notes and snapshots into text and answers a snapshot request
 * on a concurrent repository. The render_to overloads append to a string the caller passes in. The
 * stream operators for a kind, a note and a snapshot hand their value to
 * internal::render_to_stream, while the one for an error assembles its own string and gives it to
 * internal::write_rendering. The snapshot function at the end takes a shared read and runs the
 * plain Repository overload inside it.
 */
#include "api/recipients.hpp"

#include <ostream>
#include <type_traits>
#include <utility>

#include "../model/internal/render.hpp"
#include "../model/quote.hpp"

namespace service {
void render_to(std::string& out, ApiError::Kind kind);
void render_to(std::string& out, const SnapshotNote& note);
void render_to(std::string& out, const RecipientSnapshot& snapshot);

void render_to(std::string& out, ApiError::Kind kind) {
  switch (kind) {
    case ApiError::Kind::NotFound:
      out += "NotFound";
      return;
    case ApiError::Kind::Conflict:
      out += "Conflict";
      return;
    case ApiError::Kind::Unavailable:
      out += "Unavailable";
      return;
    case ApiError::Kind::Refused:
      out += "Refused";
      return;
    case ApiError::Kind::InDoubt:
      out += "InDoubt";
      return;
  }
  // Each case above returns, so control gets here for a value that no case names: 7 appends
  // "Kind(7)". An enumerator added without a case would also render as its number.
  out += "Kind(";
  internal::render_value(
      out, static_cast<std::underlying_type_t<ApiError::Kind>>(kind));
  out += ')';
}

void render_to(std::string& out, const SnapshotNote& note) {
  internal::RecordRendering(out, "SnapshotNote")
      .field("label", note.label)
      .field("text", note.text)
      .field("reference", note.reference)
      .finish();
}

void render_to(std::string& out, const RecipientSnapshot& snapshot) {
  // The chain is kept by hand, whereas operator== is defaulted and picks up a new member by
  // itself. A member left out here would let two unequal snapshots render alike.
  internal::RecordRendering(out, "RecipientSnapshot")
      .field("recipient_id", snapshot.recipient_id)
      .field("display_name", snapshot.display_name)
      .field("handle", snapshot.handle)
      .field("handle_number", snapshot.handle_number)
      .field("detail_a", snapshot.detail_a)
      .field("detail_b", snapshot.detail_b)
      .field("placeholder_a", snapshot.placeholder_a)
      .field("package_status", snapshot.package_status)
      .field("placeholder_b", snapshot.placeholder_b)
      .field("notes", snapshot.notes)
      .field("item_names", snapshot.item_names)
      .field("stale", snapshot.stale)
      .field("contact_confirmed", snapshot.contact_confirmed)
      .field("contact_value", snapshot.contact_value)
      .field("partial_data", snapshot.partial_data)
      .field("package_count", snapshot.package_count)
      .field("item_count", snapshot.item_count)
      .field("data_flags", snapshot.data_flags)
      .field("all_item_names", snapshot.all_item_names)
      .field("current_package_id", snapshot.current_package_id)
      .field("current_package_items", snapshot.current_package_items)
      .field("current_package_status", snapshot.current_package_status)
      .finish();
}

std::ostream& operator<<(std::ostream& out, const ApiError& error) {
  std::string rendering;
  render_to(rendering, error.kind);
  rendering += '(';
  internal::render_value(rendering, error.message);
  rendering += ')';
  return internal::write_rendering(out, rendering);
}

std::ostream& operator<<(std::ostream& out, ApiError::Kind kind) {
  return internal::render_to_stream(out, kind);
}

std::ostream& operator<<(std::ostream& out, const SnapshotNote& note) {
  return internal::render_to_stream(out, note);
}

std::ostream& operator<<(std::ostream& out, const RecipientSnapshot& snapshot) {
  return internal::render_to_stream(out, snapshot);
}

std::expected<RecipientSnapshot, ApiError> recipient_snapshot(
    const ConcurrentRepository& repository, std::string_view id) {
  // `stored` is a plain Repository, so the inner call picks the other overload and does not
  // recurse. The result owns its texts, so it can leave the read.
  return repository.read([id](const Repository& stored) {
    return recipient_snapshot(stored, id);
  });
}

}  // namespace service
