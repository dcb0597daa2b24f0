// The stored record kinds: recipients, the packages addressed to them and the
// items packed in them. Records are plain values: copying one copies every
// text and list it holds, and a copy never shares storage with its source.
// Distinct records may be used from different threads freely.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace service {

// A text together with whether it has been confirmed.
struct ConfirmedText {
  bool confirmed = false;
  std::optional<std::string> value{};
};

// A slot that may hold one text.
struct TextSlot {
  std::optional<std::string> value{};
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
};

// A package addressed to the recipient whose id is `recipient_id`.
struct Package {
  std::string id{};                     // key in the repository
  std::string recipient_id{};           // the owning recipient's id
  std::optional<std::string> status{};  // shipping state, e.g. "Not Shipped"
  std::optional<std::string> note{};
  std::vector<std::string> labels{};  // stored only
  std::int64_t version = 0;  // assigned by the repository on every upsert
};

// An item packed in the package whose id is `package_id`.
struct Item {
  std::string id{};          // key in the repository
  std::string package_id{};  // the containing package's id
  std::string name{};
  std::optional<std::string> detail_1{};  // stored only
  std::optional<std::string> detail_2{};  // stored only
  bool active = false;       // inactive items are left out of every read
  std::int64_t version = 0;  // assigned by the repository on every upsert
};

}  // namespace service
