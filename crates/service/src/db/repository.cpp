#include "db/repository.hpp"

#include <limits>
#include <ostream>
#include <stdexcept>
#include <utility>

namespace service {
namespace {

// Returns `stored` + 1. Throws std::overflow_error when `stored` is the
// largest version: the caller has not changed anything yet.
std::int64_t next_version(std::int64_t stored) {
  if (stored == std::numeric_limits<std::int64_t>::max()) {
    throw std::overflow_error(
        "version overflow: the stored version is the "
        "largest std::int64_t");
  }
  return stored + 1;
}

// Makes room for one more element, growing geometrically, so that a later
// insert cannot throw.
template <typename T>
void reserve_one_more(std::vector<T>& list) {
  if (list.size() == list.capacity()) {
    list.reserve(list.empty() ? 1 : 2 * list.size());
  }
}

// Inserts `slot` into `list`, which is ordered by seq. A record stored for
// the first time has the largest seq and simply goes last.
// REQUIRES: list.size() < list.capacity(), so nothing is allocated.
template <typename Member, typename Slot>
void insert_ordered(std::vector<Member>& list, const Slot* slot) noexcept {
  const Member member{slot->seq, slot};
  if (list.empty() || list.back().seq < member.seq) {
    list.push_back(member);
    return;
  }
  const auto position = std::upper_bound(
      list.begin(), list.end(), member.seq,
      [](std::uint64_t seq, const Member& other) { return seq < other.seq; });
  list.insert(position, member);
}

// Removes `slot` from `list`, which is ordered by seq and holds it.
template <typename Member, typename Slot>
void erase_ordered(std::vector<Member>& list, const Slot* slot) noexcept {
  const auto position = std::lower_bound(
      list.begin(), list.end(), slot->seq,
      [](const Member& other, std::uint64_t seq) { return other.seq < seq; });
  list.erase(position);
}

// Undoes the insertion of a fresh slot unless dismissed; the erase cannot
// throw, which is what makes every upsert all-or-nothing.
template <typename Map>
class EraseUnlessDismissed {
 public:
  EraseUnlessDismissed() = default;
  EraseUnlessDismissed(const EraseUnlessDismissed&) = delete;
  EraseUnlessDismissed& operator=(const EraseUnlessDismissed&) = delete;
  ~EraseUnlessDismissed() {
    if (map_ != nullptr) map_->erase(position_);
  }

  void arm(Map& map, typename Map::iterator position) noexcept {
    map_ = &map;
    position_ = position;
  }
  void dismiss() noexcept { map_ = nullptr; }

 private:
  Map* map_ = nullptr;
  typename Map::iterator position_{};
};

// Returns the slot stored under `id` in `map`, inserting an empty placeholder
// when there is none; `guard` is armed to remove an inserted one.
template <typename Map>
typename Map::mapped_type& find_or_insert(Map& map, const std::string& id,
                                          EraseUnlessDismissed<Map>& guard) {
  auto [position, inserted] = map.try_emplace(id);
  if (inserted) guard.arm(map, position);
  return position->second;
}

}  // namespace

std::ostream& operator<<(std::ostream& out, const Updated& outcome) {
  return out << "Updated { new_version: " << outcome.new_version << " }";
}

std::ostream& operator<<(std::ostream& out, const Conflict& outcome) {
  return out << "Conflict { expected: " << outcome.expected
             << ", actual: " << outcome.actual << " }";
}

std::ostream& operator<<(std::ostream& out, const UpsertOutcome& outcome) {
  std::visit([&out](const auto& value) { out << value; }, outcome);
  return out;
}

Repository::Repository(const Repository& other)
    : recipients_(other.recipients_),
      packages_(other.packages_),
      items_(other.items_),
      extra_lists_(other.extra_lists_),
      last_seq_(other.last_seq_) {
  relink();
}

Repository& Repository::operator=(const Repository& other) {
  if (this != &other) {
    Repository copy(other);
    *this = std::move(copy);
  }
  return *this;
}

void Repository::relink() noexcept {
  // The copied lists still point into the source; every pointee is found in
  // this copy under the same id, and the lists keep their order and length.
  for (auto& [id, recipient] : recipients_) {
    for (Member<PackageSlot>& package : recipient.packages) {
      package.slot = &packages_.find(package.slot->record.id)->second;
    }
  }
  for (auto& [id, package] : packages_) {
    for (Member<ItemSlot>& item : package.items) {
      item.slot = &items_.find(item.slot->record.id)->second;
    }
  }
}

UpsertOutcome Repository::upsert_recipient(Recipient record,
                                           std::int64_t expected_version) {
  // One probe serves both paths: try_emplace allocates only for a new id.
  RecipientSlot& slot = recipients_.try_emplace(record.id).first->second;
  const bool stored = slot.seq != 0;
  std::int64_t new_version = 1;
  if (stored) {
    const std::int64_t actual = slot.record.version;
    if (expected_version != actual) return Conflict{expected_version, actual};
    new_version = next_version(actual);
  }
  // Nothing below throws.
  if (!stored) slot.seq = ++last_seq_;
  record.version = new_version;
  slot.record = std::move(record);
  return Updated{new_version};
}

UpsertOutcome Repository::upsert_package(Package record,
                                         std::int64_t expected_version) {
  // Everything that may allocate happens first; the guards undo it if a
  // later step throws. The id's slot is found, or inserted, in one probe.
  EraseUnlessDismissed<Map<PackageSlot>> self_guard;
  PackageSlot& slot = find_or_insert(packages_, record.id, self_guard);
  const bool stored = slot.seq != 0;
  std::int64_t new_version = 1;
  if (stored) {
    const std::int64_t actual = slot.record.version;
    if (expected_version != actual) return Conflict{expected_version, actual};
    new_version = next_version(actual);
  }
  const bool moves = !stored || slot.record.recipient_id != record.recipient_id;
  EraseUnlessDismissed<Map<RecipientSlot>> owner_guard;
  RecipientSlot* new_owner = nullptr;
  if (moves) {
    new_owner = &find_or_insert(recipients_, record.recipient_id, owner_guard);
    reserve_one_more(new_owner->packages);
  }
  owner_guard.dismiss();
  self_guard.dismiss();

  // Nothing below throws.
  if (moves) {
    if (stored) {
      const auto old_owner = recipients_.find(slot.record.recipient_id);
      erase_ordered(old_owner->second.packages, &slot);
      if (old_owner->second.seq == 0 && old_owner->second.packages.empty()) {
        recipients_.erase(old_owner);
      }
    } else {
      slot.seq = ++last_seq_;
    }
    insert_ordered(new_owner->packages, &slot);
  }
  record.version = new_version;
  slot.record = std::move(record);
  return Updated{new_version};
}

UpsertOutcome Repository::upsert_item(Item record,
                                      std::int64_t expected_version) {
  EraseUnlessDismissed<Map<ItemSlot>> self_guard;
  ItemSlot& slot = find_or_insert(items_, record.id, self_guard);
  const bool stored = slot.seq != 0;
  std::int64_t new_version = 1;
  if (stored) {
    const std::int64_t actual = slot.record.version;
    if (expected_version != actual) return Conflict{expected_version, actual};
    new_version = next_version(actual);
  }
  const bool was_listed = stored && slot.record.active;
  const bool stays = was_listed && record.active &&
                     slot.record.package_id == record.package_id;
  EraseUnlessDismissed<Map<PackageSlot>> owner_guard;
  PackageSlot* new_owner = nullptr;
  if (record.active && !stays) {
    new_owner = &find_or_insert(packages_, record.package_id, owner_guard);
    reserve_one_more(new_owner->items);
  }
  owner_guard.dismiss();
  self_guard.dismiss();

  // Nothing below throws.
  if (!stored) slot.seq = ++last_seq_;
  if (was_listed && !stays) {
    const auto old_owner = packages_.find(slot.record.package_id);
    erase_ordered(old_owner->second.items, &slot);
    if (old_owner->second.seq == 0 && old_owner->second.items.empty()) {
      packages_.erase(old_owner);
    }
  }
  if (new_owner != nullptr) insert_ordered(new_owner->items, &slot);
  record.version = new_version;
  slot.record = std::move(record);
  return Updated{new_version};
}

const Repository::RecipientSlot* Repository::find_recipient(
    std::string_view id) const noexcept {
  const auto position = recipients_.find(id);
  if (position == recipients_.end() || position->second.seq == 0) {
    return nullptr;
  }
  return &position->second;
}

std::optional<RecipientAggregate> Repository::recipient_aggregate(
    std::string_view id) const {
  const RecipientSlot* slot = find_recipient(id);
  if (slot == nullptr) return std::nullopt;
  std::optional<RecipientAggregate> aggregate(std::in_place);
  aggregate->recipient = slot->record;
  aggregate->packages.reserve(slot->packages.size());
  std::size_t item_count = 0;
  for (const Member<PackageSlot>& package : slot->packages) {
    aggregate->packages.push_back(package.slot->record);
    item_count += package.slot->items.size();
  }
  aggregate->items.reserve(item_count);
  for_each_item(*slot, [&aggregate](const ItemSlot& item) {
    aggregate->items.push_back(item.record);
  });
  return aggregate;
}

}  // namespace service
