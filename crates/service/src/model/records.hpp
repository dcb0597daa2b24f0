// The stored record kinds: recipients, the packages addressed to them and the
// items packed in them. Records are plain values: copying one copies every
// text and list it holds, and a copy never shares storage with its source.
// Records compare equal when every field does, and print in one form, e.g.
// `Package { id: "p-1", recipient_id: "r-1", status: Some("Not Shipped"),
// note: None, labels: [], version: 1 }`. Distinct records may be used from
// different threads freely.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

#include "../export.hpp"

namespace service {

// A text together with whether it has been confirmed.
struct ConfirmedText {
  bool confirmed = false;
  std::optional<std::string> value{};
  bool operator==(const ConfirmedText&) const = default;
};

// A slot that may hold one text.
struct TextSlot {
  std::optional<std::string> value{};
  bool operator==(const TextSlot&) const = default;
};

// A person who receives packages. Links are by exact, byte-for-byte equality
// of ids; nothing checks that a linked record exists.
struct Recipient {
  std::string id{};                              // key in the repository
  std::optional<std::string> project_item_id{};  // stored only
  std::optional<std::string> detail_a{};
  std::optional<std::string> detail_b{};
  std::optional<std::string> handle{};  // source of the snapshot's display name
  std::optional<std::string> handle_number{};
  std::vector<std::string> data_flags{};  // non-empty: partial; "stale": stale
  ConfirmedText contact_check{};
  TextSlot extra_slot{};     // stored only
  std::int64_t version = 0;  // assigned by the repository on every upsert
  std::optional<std::string> extra_1{};  // stored only
  std::optional<std::string> extra_2{};  // stored only
  std::optional<std::string> extra_3{};  // stored only
  std::vector<std::string> list_a{};     // stored only
  std::vector<std::string> list_b{};     // stored only
  bool operator==(const Recipient&) const = default;
};

// A package addressed to the recipient whose id is `recipient_id`.
struct Package {
  std::string id{};                     // key in the repository
  std::string recipient_id{};           // the owning recipient's id
  std::optional<std::string> status{};  // shipping state, e.g. "Not Shipped"
  std::optional<std::string> note{};
  std::vector<std::string> labels{};  // stored only
  std::int64_t version = 0;  // assigned by the repository on every upsert
  bool operator==(const Package&) const = default;
};

// An item packed in the package whose id is `package_id`.
struct Item {
  std::string id{};          // key in the repository
  std::string package_id{};  // the containing package's id
  std::string name{};
  std::optional<std::string> detail_1{};  // stored only
  std::optional<std::string> detail_2{};  // stored only
  // Inactive items are left out of aggregates and snapshots; point reads
  // (get_item) return them like any other.
  bool active = false;
  std::int64_t version = 0;  // assigned by the repository on every upsert
  bool operator==(const Item&) const = default;
};

// Render every field in declaration order, texts quoted (see quote.hpp):
// `Item { id: "i-1", package_id: "p-1", name: "Lamp", detail_1: None,
// detail_2: None, active: true, version: 1 }`. A rendering is built first and
// written whole, so a throw writes nothing; it does not depend on the
// stream's flags, width or fill, and, like the standard inserters, it resets
// the width to 0 (flags and fill stay as they were).
SERVICE_EXPORT std::ostream& operator<<(std::ostream& out,
                                        const ConfirmedText& value);
SERVICE_EXPORT std::ostream& operator<<(std::ostream& out,
                                        const TextSlot& value);
SERVICE_EXPORT std::ostream& operator<<(std::ostream& out,
                                        const Recipient& value);
SERVICE_EXPORT std::ostream& operator<<(std::ostream& out,
                                        const Package& value);
SERVICE_EXPORT std::ostream& operator<<(std::ostream& out, const Item& value);

}  // namespace service
