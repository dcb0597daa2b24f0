#include "records.hpp"

#include <ostream>

#include "internal/render.hpp"

namespace service {

using internal::RecordRendering;

void render_to(std::string& out, const ConfirmedText& value) {
  RecordRendering(out, "ConfirmedText")
      .field("confirmed", value.confirmed)
      .field("value", value.value)
      .finish();
}

void render_to(std::string& out, const TextSlot& value) {
  RecordRendering(out, "TextSlot").field("value", value.value).finish();
}

void render_to(std::string& out, const Recipient& value) {
  RecordRendering(out, "Recipient")
      .field("id", value.id)
      .field("project_item_id", value.project_item_id)
      .field("detail_a", value.detail_a)
      .field("detail_b", value.detail_b)
      .field("handle", value.handle)
      .field("handle_number", value.handle_number)
      .field("data_flags", value.data_flags)
      .field("contact_check", value.contact_check)
      .field("extra_slot", value.extra_slot)
      .field("version", value.version)
      .field("extra_1", value.extra_1)
      .field("extra_2", value.extra_2)
      .field("extra_3", value.extra_3)
      .field("list_a", value.list_a)
      .field("list_b", value.list_b)
      .finish();
}

void render_to(std::string& out, const Package& value) {
  RecordRendering(out, "Package")
      .field("id", value.id)
      .field("recipient_id", value.recipient_id)
      .field("status", value.status)
      .field("note", value.note)
      .field("labels", value.labels)
      .field("version", value.version)
      .finish();
}

void render_to(std::string& out, const Item& value) {
  RecordRendering(out, "Item")
      .field("id", value.id)
      .field("package_id", value.package_id)
      .field("name", value.name)
      .field("detail_1", value.detail_1)
      .field("detail_2", value.detail_2)
      .field("active", value.active)
      .field("version", value.version)
      .finish();
}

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
