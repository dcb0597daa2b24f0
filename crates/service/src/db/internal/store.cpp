#include "store.hpp"

#include <algorithm>
#include <limits>
#include <random>
#include <sstream>
#include <stdexcept>
#include <type_traits>
#include <utility>

#include "../../model/quote.hpp"

namespace service::internal {
namespace {

// Returns `stored` + 1. Throws std::overflow_error when `stored` is the
// largest version: the caller has not changed anything yet.
std::int64_t next_version(std::int64_t stored) {
  if (stored == std::numeric_limits<std::int64_t>::max()) {
    throw std::overflow_error(
        "version overflow: the stored version is the largest std::int64_t");
  }
  return stored + 1;
}

// How each record kind hangs below its owner kind.
template <typename Record>
struct Traits;
template <>
struct Traits<Recipient> {
  static constexpr bool kOwned = false;
};
template <>
struct Traits<Package> {
  using Owner = Recipient;
  static constexpr bool kOwned = true;
  static const std::string& owner_id(const Package& p) {
    return p.recipient_id;
  }
  static void set_owner_id(Package& p, std::string_view id) {
    p.recipient_id.assign(id);
  }
};
template <>
struct Traits<Item> {
  using Owner = Package;
  static constexpr bool kOwned = true;
  static const std::string& owner_id(const Item& i) { return i.package_id; }
  static void set_owner_id(Item& i, std::string_view id) {
    i.package_id.assign(id);
  }
};

// A keyed hash for the batch's own lookups of earlier writes.
struct KeyedHash {
  SipKey key;
  std::size_t operator()(std::string_view id) const noexcept {
    return static_cast<std::size_t>(hash_id(key, id));
  }
};

}  // namespace

Store::Store() {
  std::random_device device;
  const auto word = [&device] {
    return (static_cast<std::uint64_t>(device()) << 32) | device();
  };
  key_.k0 = word();
  key_.k1 = word();
}

namespace {

template <typename Record, typename HashOf>
Kind<Record> copy_kind(const Kind<Record>& source, HashOf&& hash_of) {
  return Kind<Record>{NodePool<Record>(source.pool),
                      IdTable(source.table, hash_of)};
}

}  // namespace

Store::Store(const Store& other)
    : key_(other.key_),
      recipients_(
          copy_kind(other.recipients_,
                    [&](Ref r) { return hash_of(other.recipients_, r); })),
      packages_(copy_kind(other.packages_,
                          [&](Ref r) { return hash_of(other.packages_, r); })),
      items_(copy_kind(other.items_,
                       [&](Ref r) { return hash_of(other.items_, r); })),
      last_seq_(other.last_seq_),
      seq_limit_(other.seq_limit_),
      extra_lists_(other.extra_lists_) {}

void Store::give_back_room() noexcept {
  const auto give_back = [this](auto& own) {
    if (own.pool.worth_trimming()) own.pool.trim();
    if (own.table.oversized()) {
      try {
        own.table.shrink([&](Ref r) { return hash_of(own, r); });
      } catch (const std::bad_alloc&) {  // NOLINT(bugprone-empty-catch)
        // The room stays, which is all a failed shrink costs; the next
        // write tries again.
      }
    }
  };
  give_back(recipients_);
  give_back(packages_);
  give_back(items_);
}

template <typename Record>
auto& Store::kind() noexcept {
  if constexpr (std::is_same_v<Record, Recipient>) {
    return recipients_;
  } else if constexpr (std::is_same_v<Record, Package>) {
    return packages_;
  } else {
    return items_;
  }
}

template <typename Record>
const auto& Store::kind() const noexcept {
  return const_cast<Store*>(this)->kind<Record>();
}

template <typename Record>
Ref Store::find(const Kind<Record>& kind, std::string_view id,
                std::uint64_t hash) const noexcept {
  return kind.table.find(id, hash, [&kind](Ref ref) {
    return payload_id(kind.pool.at(ref).payload);
  });
}

template <typename Record>
std::uint64_t Store::hash_of(const Kind<Record>& kind, Ref ref) const noexcept {
  return hash_id(key_, payload_id(kind.pool.at(ref).payload));
}

template <typename Record>
Prepared Store::prepare(const Record& record, std::int64_t new_version,
                        std::uint64_t hash, Ref ref, bool settled,
                        bool first_in_batch) const {
  const auto& own = kind<Record>();
  const Node* node = ref == kNoRef ? nullptr : &own.pool.at(ref);
  const bool stored = node != nullptr && node->seq != 0;
  Prepared prepared;
  prepared.hash = hash;
  prepared.ref = ref;
  prepared.ref_known = settled || stored;
  prepared.payload = encode(record, new_version);
  if constexpr (Traits<Record>::kOwned) {
    using Owner = typename Traits<Record>::Owner;
    const std::string& owner_id = Traits<Record>::owner_id(record);
    const auto& owners = kind<Owner>();
    // Most writes keep their owner: one look at it avoids a lookup.
    if (stored && first_in_batch &&
        payload_id(owners.pool.at(node->owner).payload) == owner_id) {
      prepared.owner_plan = Prepared::OwnerPlan::kStays;
      return prepared;
    }
    prepared.owner_hash = hash_id(key_, owner_id);
    const Ref owner = find(owners, owner_id, prepared.owner_hash);
    if (owner != kNoRef && (settled || owners.pool.at(owner).seq != 0)) {
      prepared.owner_plan = Prepared::OwnerPlan::kKnown;
      prepared.owner = owner;
      return prepared;
    }
    if (settled) prepared.owner_plan = Prepared::OwnerPlan::kKnown;
    prepared.placeholder = encode(Owner{.id = owner_id}, 0);
  }
  return prepared;
}

template <typename Record>
void Store::attach(Node& owner, Ref owner_ref, NodePool<Record>& children,
                   Ref ref) noexcept {
  Node& node = children.at(ref);
  SERVICE_ASSERT(node.seq != 0 && node.owner == kNoRef,
                 "attach: the record is a placeholder or in a ring already");
  node.owner = owner_ref;
  if (owner.last_child == kNoRef) {
    node.next = ref;
    owner.last_child = ref;
    return;
  }
  Node& last = children.at(owner.last_child);
  if (last.seq < node.seq) {  // every first store lands here
    node.next = last.next;
    last.next = ref;
    owner.last_child = ref;
    return;
  }
  Ref previous = owner.last_child;
  while (children.at(children.at(previous).next).seq < node.seq) {
    previous = children.at(previous).next;
  }
  node.next = children.at(previous).next;
  children.at(previous).next = ref;
}

template <typename Owner, typename Record>
void Store::detach(Kind<Owner>& owners, NodePool<Record>& children,
                   Ref ref) noexcept {
  Node& node = children.at(ref);
  const Ref owner_ref = node.owner;
  SERVICE_ASSERT(owner_ref != kNoRef, "detach: the record is in no ring");
  Node& owner = owners.pool.at(owner_ref);
  Ref previous = owner.last_child;
  while (children.at(previous).next != ref) {
    previous = children.at(previous).next;
  }
  if (previous == ref) {
    owner.last_child = kNoRef;
  } else {
    children.at(previous).next = node.next;
    if (owner.last_child == ref) owner.last_child = previous;
  }
  node.owner = kNoRef;
  node.next = kNoRef;
  if (owner.seq == 0 && owner.last_child == kNoRef) {
    owners.table.erase(owner_ref, hash_of(owners, owner_ref),
                       [&](Ref other) { return hash_of(owners, other); });
    owners.pool.release(owner_ref);
  }
}

template <typename Record>
void Store::commit(const Record& record, Prepared& prepared) noexcept {
  auto& own = kind<Record>();
  Ref ref =
      prepared.ref_known ? prepared.ref : find(own, record.id, prepared.hash);
  if (ref == kNoRef) {
    ref = own.pool.take();
    own.table.insert(prepared.hash, ref);
  }
  Node& node = own.pool.at(ref);
  const bool was_stored = node.seq != 0;
  if (!was_stored) node.seq = ++last_seq_;
  SERVICE_ASSERT(prepared.payload != nullptr, "commit: nothing prepared");
  node.payload = std::move(prepared.payload);
  if constexpr (Traits<Record>::kOwned) {
    if (prepared.owner_plan == Prepared::OwnerPlan::kStays) return;
    auto& owners = kind<typename Traits<Record>::Owner>();
    Ref owner = prepared.owner;
    if (prepared.owner_plan == Prepared::OwnerPlan::kLookUp) {
      owner =
          find(owners, Traits<Record>::owner_id(record), prepared.owner_hash);
    }
    if (was_stored && node.owner == owner) return;
    if (was_stored) detach(owners, own.pool, ref);
    if (owner == kNoRef) {
      SERVICE_ASSERT(prepared.placeholder != nullptr,
                     "commit: an owner to create, but no placeholder");
      owner = owners.pool.take();
      owners.table.insert(prepared.owner_hash, owner);
      owners.pool.at(owner).payload = std::move(prepared.placeholder);
    }
    attach(owners.pool.at(owner), owner, own.pool, ref);
  }
}

template <typename Record>
UpsertOutcome Store::upsert(const Record& record,
                            std::int64_t expected_version) {
  auto& own = kind<Record>();
  const std::uint64_t hash = hash_id(key_, record.id);
  const Ref ref = find(own, record.id, hash);
  const bool stored = ref != kNoRef && own.pool.at(ref).seq != 0;
  std::int64_t new_version = 1;
  if (stored) {
    const std::int64_t actual = payload_version(own.pool.at(ref).payload);
    if (expected_version != actual) return Conflict{expected_version, actual};
    new_version = next_version(actual);
  } else if (last_seq_ == seq_limit_) {
    throw std::length_error("repository: too many records");
  }
  Prepared prepared = prepare(record, new_version, hash, ref,
                              /*settled=*/true, /*first_in_batch=*/true);
  if (ref == kNoRef) {
    own.pool.reserve(1);
    own.table.reserve(1, [&](Ref other) { return hash_of(own, other); });
  }
  if constexpr (Traits<Record>::kOwned) {
    if (prepared.placeholder) {
      auto& owners = kind<typename Traits<Record>::Owner>();
      owners.pool.reserve(1);
      owners.table.reserve(1,
                           [&](Ref other) { return hash_of(owners, other); });
    }
  }
  // Nothing below throws.
  commit(record, prepared);
  give_back_room();
  return Updated{new_version};
}

BatchOutcome Store::apply(const std::vector<WriteBatch::AnyWrite>& writes) {
  const std::size_t count = writes.size();
  Applied applied;
  applied.new_versions.reserve(count);

  // Each write is checked against the version the batch's earlier writes
  // leave, else the stored one. Small batches search their earlier writes;
  // large ones index them, keyed like the tables so that no ids can flood
  // the index.
  constexpr std::size_t kScanLimit = 32;
  const auto id_of = [](const WriteBatch::AnyWrite& write) {
    return std::visit(
        [](const auto& w) -> std::string_view { return w.record.id; }, write);
  };
  // Small batches: each write's kind and id, searched backwards.
  struct Seen {
    std::size_t kind;
    std::string_view id;
  };
  std::array<Seen, kScanLimit> seen;  // the first `index` entries are set
  // Large batches: per kind, each id's latest write.
  using Index = std::unordered_map<std::string_view, std::size_t, KeyedHash>;
  std::optional<std::array<Index, 3>> latest;
  if (count > kScanLimit) {
    latest.emplace(std::array<Index, 3>{Index(count, KeyedHash{key_}),
                                        Index(count, KeyedHash{key_}),
                                        Index(count, KeyedHash{key_})});
  }
  const auto earlier_write =
      [&](std::size_t index) -> std::optional<std::size_t> {
    const std::size_t kind = writes[index].index();
    const std::string_view id = id_of(writes[index]);
    if (!latest) {
      seen[index] = {kind, id};
      for (std::size_t i = index; i-- > 0;) {
        if (seen[i].kind == kind && seen[i].id == id) return i;
      }
      return std::nullopt;
    }
    const auto [position, inserted] = (*latest)[kind].try_emplace(id, index);
    if (inserted) return std::nullopt;
    return std::exchange(position->second, index);
  };

  // One pass checks each write against the state the earlier writes leave
  // and allocates everything it will need; nothing of the store changes
  // until every write has passed.
  std::vector<Prepared> prepared;
  prepared.reserve(count);
  std::array<std::size_t, 3> room{};  // nodes each kind may gain, at most
  std::size_t first_stores = 0;
  for (std::size_t index = 0; index < count; ++index) {
    const std::optional<std::size_t> previous = earlier_write(index);
    std::optional<BatchConflict> conflict;
    std::visit(
        [&](const auto& write) {
          using Record = std::decay_t<decltype(write.record)>;
          const auto& own = kind<Record>();
          const std::uint64_t hash = hash_id(key_, write.record.id);
          const Ref ref = find(own, write.record.id, hash);
          std::optional<std::int64_t> actual;
          if (previous) {
            actual = applied.new_versions[*previous];
          } else if (ref != kNoRef && own.pool.at(ref).seq != 0) {
            actual = payload_version(own.pool.at(ref).payload);
          }
          std::int64_t new_version = 1;
          if (actual) {
            if (write.expected_version != *actual) {
              conflict = BatchConflict{index, write.expected_version, *actual};
              return;
            }
            new_version = next_version(*actual);
          } else {
            ++first_stores;
          }
          applied.new_versions.push_back(new_version);
          prepared.push_back(prepare(write.record, new_version, hash, ref,
                                     /*settled=*/false,
                                     /*first_in_batch=*/!previous));
          // Room only for nodes the batch may create, so that a batch of
          // updates costs its writes whatever the store holds: the record's
          // own when no node has its id (a placeholder found now may be
          // erased by an earlier write), its owner's when a placeholder may
          // be needed.
          if (!previous && (ref == kNoRef || own.pool.at(ref).seq == 0)) {
            ++room[writes[index].index()];
          }
          if constexpr (Traits<Record>::kOwned) {
            if (prepared.back().placeholder) ++room[writes[index].index() - 1];
          }
        },
        writes[index]);
    if (conflict) return *conflict;
  }
  if (first_stores > seq_limit_ - last_seq_) {
    throw std::length_error("repository: too many records");
  }
  recipients_.pool.reserve(room[0]);
  recipients_.table.reserve(room[0],
                            [&](Ref r) { return hash_of(recipients_, r); });
  packages_.pool.reserve(room[1]);
  packages_.table.reserve(room[1],
                          [&](Ref r) { return hash_of(packages_, r); });
  items_.pool.reserve(room[2]);
  items_.table.reserve(room[2], [&](Ref r) { return hash_of(items_, r); });

  // Nothing below throws.
  for (std::size_t index = 0; index < count; ++index) {
    std::visit(
        [&](const auto& write) { commit(write.record, prepared[index]); },
        writes[index]);
  }
  give_back_room();
  return applied;
}

template <typename Record>
std::optional<Record> Store::get(std::string_view id) const {
  const auto& own = kind<Record>();
  const Ref ref = find(own, id, hash_id(key_, id));
  std::optional<Record> record;  // one object on every path
  if (ref == kNoRef || own.pool.at(ref).seq == 0) return record;
  const Node& node = own.pool.at(ref);
  record.emplace();
  decode_into(node.payload.get(), *record);
  if constexpr (Traits<Record>::kOwned) {
    const auto& owners = kind<typename Traits<Record>::Owner>();
    Traits<Record>::set_owner_id(
        *record, payload_id(owners.pool.at(node.owner).payload));
  }
  return record;
}

const Node* Store::stored_recipient(std::string_view id) const noexcept {
  const Ref ref = find(recipients_, id, hash_id(key_, id));
  if (ref == kNoRef || recipients_.pool.at(ref).seq == 0) return nullptr;
  return &recipients_.pool.at(ref);
}

std::optional<RecipientAggregate> Store::aggregate(std::string_view id) const {
  // One object on every path, so that it is built where the caller wants it.
  std::optional<RecipientAggregate> aggregate;
  const Node* recipient = stored_recipient(id);
  if (recipient == nullptr) return aggregate;
  aggregate.emplace();
  decode_into(recipient->payload.get(), aggregate->recipient);
  const std::string_view recipient_id = payload_id(recipient->payload);
  std::size_t packages = 0;
  for_each_package(*recipient, [&packages](const Node&) { ++packages; });
  aggregate->packages.resize(packages);
  std::size_t package = 0;
  for_each_package(*recipient, [&](const Node& node) {
    Package& copy = aggregate->packages[package++];
    decode_into(node.payload.get(), copy);
    copy.recipient_id.assign(recipient_id);
  });
  // One merge finds the active items, so that the list is sized once and
  // each item is decoded into its place.
  struct Found {  // trivial, so that the inline array costs nothing to make
    const Node* node;
    const char* package_id;
    std::size_t package_id_size;
  };
  constexpr std::size_t kInlineFound = 64;
  std::array<Found, kInlineFound> inline_found;  // written before read
  std::vector<Found> more_found;
  std::size_t items = 0;
  for_each_active_item(*recipient, [&](const Node& node, const auto& item) {
    const std::string_view package_id = value_of<&Item::package_id>(item);
    const Found found{&node, package_id.data(), package_id.size()};
    if (items < kInlineFound) {
      inline_found[items] = found;
    } else {
      if (more_found.empty()) {
        more_found.reserve(2 * kInlineFound);
        more_found.assign(inline_found.begin(), inline_found.end());
      }
      more_found.push_back(found);
    }
    ++items;
  });
  const Found* found =
      items <= kInlineFound ? inline_found.data() : more_found.data();
  aggregate->items.resize(items);
  for (std::size_t n = 0; n < items; ++n) {
    Item& copy = aggregate->items[n];
    decode_into(found[n].node->payload.get(), copy);
    copy.package_id.assign(found[n].package_id, found[n].package_id_size);
  }
  return aggregate;
}

}  // namespace service::internal

namespace service::internal {

template <typename Record>
void Store::set_version(std::string_view id, std::int64_t version) {
  auto& own = kind<Record>();
  const Ref ref = find(own, id, hash_id(key_, id));
  SERVICE_ASSERT(ref != kNoRef,
                 "set_version: no node of that kind under the id");
  Node& node = own.pool.at(ref);
  Record record;
  decode_into(node.payload.get(), record);
  node.payload = encode(record, version);
}

namespace {

// Collects the first broken invariant's description.
class Findings {
 public:
  // Called only when an invariant is broken, so that checking costs no
  // strings when all hold.
  template <typename... Parts>
  void fail(const Parts&... parts) {
    if (!first_.empty()) return;
    std::ostringstream out;
    (out << ... << parts);
    first_ = out.str();
  }
  [[nodiscard]] bool any() const noexcept { return !first_.empty(); }
  [[nodiscard]] std::string take() { return std::move(first_); }

 private:
  std::string first_;
};

}  // namespace

std::string Store::check_invariants() const {
  Findings findings;
  std::vector<bool> seq_used(std::size_t{last_seq_} + 1, false);
  std::array<std::size_t, 3> in_rings{};

  const auto check_kind = [&](const auto& own, const char* name,
                              bool may_hold_placeholders) {
    // 1: table and pool agree.
    if (own.table.size() != own.pool.size())
      findings.fail(name, ": table holds ", own.table.size(), " entries, pool ",
                    own.pool.size(), " nodes");
    own.table.for_each([&](Ref ref) {
      if (!own.pool.holds(ref)) {
        findings.fail(name, ": table entry ", ref, " names no node in use");
        return;
      }
      const Node& node = own.pool.at(ref);
      const std::string_view id = payload_id(node.payload);
      const std::uint64_t hash = hash_id(key_, id);
      if (!own.table.reachable(ref, hash))
        findings.fail(name, " ", quote(id), ": not where probing finds it");
    });
    // Each node is what a lookup of its id finds: none is missing from the
    // table, and no two share an id. The lookup meets entries that may name
    // no node (found above), so it checks each before reading its id.
    const auto checked_id = [&own](Ref ref) -> std::optional<std::string_view> {
      if (!own.pool.holds(ref)) return std::nullopt;
      return payload_id(own.pool.at(ref).payload);
    };
    own.pool.for_each([&](Ref ref, const Node& node) {
      const std::string_view id = payload_id(node.payload);
      if (own.table.find(id, hash_id(key_, id), checked_id) != ref)
        findings.fail(name, " ", quote(id), ": not found under its id");
    });
    own.pool.for_each([&](Ref, const Node& node) {
      const std::string_view id = payload_id(node.payload);
      if (node.seq == 0) {
        // 2: placeholders.
        if (!may_hold_placeholders)
          findings.fail(name, " ", quote(id),
                        ": a placeholder of a kind that owns nothing");
        if (payload_version(node.payload) != 0)
          findings.fail(name, " ", quote(id), ": placeholder with a version");
        if (node.owner != kNoRef)
          findings.fail(name, " ", quote(id), ": placeholder with an owner");
        if (node.last_child == kNoRef)
          findings.fail(name, " ", quote(id),
                        ": placeholder that no record names");
      } else {
        if (node.seq > last_seq_ || seq_used[node.seq])
          findings.fail(name, " ", quote(id), ": seq ", node.seq,
                        " out of range or used twice");
        if (node.seq <= last_seq_) seq_used[node.seq] = true;
      }
    });
  };
  check_kind(recipients_, "recipient", true);
  check_kind(packages_, "package", true);
  check_kind(items_, "item", false);

  // 3 and 4: rings.
  const auto check_rings = [&](const auto& owners, const auto& children,
                               std::size_t child_kind, const char* name) {
    owners.pool.for_each([&](Ref owner_ref, const Node& owner) {
      if (owner.last_child == kNoRef) return;
      // The walk trusts no reference: each is checked before it is
      // followed (5), and a ring that never comes back to its last record is
      // cut off after as many steps as there are records.
      if (!children.pool.holds(owner.last_child)) {
        findings.fail(name, "s of ", quote(payload_id(owner.payload)),
                      ": the ring's last is no ", name);
        return;
      }
      std::uint32_t previous_seq = 0;
      std::size_t steps = 0;
      Ref ref = children.pool.at(owner.last_child).next;
      while (!findings.any()) {
        if (!children.pool.holds(ref)) {
          findings.fail(name, "s of ", quote(payload_id(owner.payload)),
                        ": the ring leads to no ", name);
          return;
        }
        const Node& child = children.pool.at(ref);
        if (child.owner != owner_ref)
          findings.fail(name, " ", quote(payload_id(child.payload)),
                        ": in a ring of another owner");
        if (child.seq <= previous_seq)
          findings.fail(name, " ", quote(payload_id(child.payload)),
                        ": ring out of first-store order");
        previous_seq = child.seq;
        ++in_rings[child_kind];
        if (ref == owner.last_child) return;
        if (++steps > children.pool.size()) {
          findings.fail(name, "s of ", quote(payload_id(owner.payload)),
                        ": the ring never comes back to its last");
          return;
        }
        ref = child.next;
      }
    });
  };
  check_rings(recipients_, packages_, 1, "package");
  check_rings(packages_, items_, 2, "item");

  const auto check_owned = [&](const auto& children, const auto& owners,
                               std::size_t child_kind, const char* name) {
    std::size_t stored = 0;
    children.pool.for_each([&](Ref, const Node& node) {
      if (node.seq == 0) return;
      ++stored;
      if (!owners.pool.holds(node.owner))
        findings.fail(name, " ", quote(payload_id(node.payload)),
                      ": stored without an owner");
    });
    if (stored != in_rings[child_kind])
      findings.fail(name, "s: ", stored, " stored, ", in_rings[child_kind],
                    " in rings");
  };
  check_owned(packages_, recipients_, 1, "package");
  check_owned(items_, packages_, 2, "item");
  recipients_.pool.for_each([&](Ref, const Node& node) {
    if (node.owner != kNoRef)
      findings.fail("recipient ", quote(payload_id(node.payload)),
                    ": has an owner");
  });
  items_.pool.for_each([&](Ref, const Node& node) {
    if (node.last_child != kNoRef)
      findings.fail("item ", quote(payload_id(node.payload)), ": has records");
  });
  return findings.take();
}

std::string Store::dump() const {
  std::vector<std::string> lines;
  const auto members = [](const auto& children, const Node& owner) {
    std::string text;
    for (RingCursor cursor(children.pool, owner); !cursor.done();
         cursor.advance()) {
      text += ' ' + std::to_string(cursor.node().seq) + ':' +
              quote(payload_id(cursor.node().payload));
    }
    return text;
  };
  recipients_.pool.for_each([&](Ref, const Node& node) {
    lines.push_back("recipient " + quote(payload_id(node.payload)) + " seq " +
                    std::to_string(node.seq) + " v" +
                    std::to_string(payload_version(node.payload)) + " [" +
                    members(packages_, node) + " ]");
  });
  packages_.pool.for_each([&](Ref, const Node& node) {
    const std::string owner =
        node.owner == kNoRef
            ? "-"
            : quote(payload_id(recipients_.pool.at(node.owner).payload));
    lines.push_back("package " + quote(payload_id(node.payload)) + " seq " +
                    std::to_string(node.seq) + " v" +
                    std::to_string(payload_version(node.payload)) + " of " +
                    owner + " [" + members(items_, node) + " ]");
  });
  items_.pool.for_each([&](Ref, const Node& node) {
    const auto item = decode<Item>(node.payload.get());
    lines.push_back("item " + quote(value_of<&Item::id>(item)) + " seq " +
                    std::to_string(node.seq) + " v" +
                    std::to_string(value_of<&Item::version>(item)) + " in " +
                    quote(payload_id(packages_.pool.at(node.owner).payload)) +
                    (value_of<&Item::active>(item) ? " active" : " inactive"));
  });
  std::ranges::sort(lines);
  std::string text;
  for (const std::string& line : lines) text += line + '\n';
  return text + "last seq " + std::to_string(last_seq_) + '\n';
}

template UpsertOutcome Store::upsert(const Recipient&, std::int64_t);
template UpsertOutcome Store::upsert(const Package&, std::int64_t);
template UpsertOutcome Store::upsert(const Item&, std::int64_t);
template std::optional<Recipient> Store::get(std::string_view) const;
template std::optional<Package> Store::get(std::string_view) const;
template std::optional<Item> Store::get(std::string_view) const;
template void Store::set_version<Recipient>(std::string_view, std::int64_t);
template void Store::set_version<Package>(std::string_view, std::int64_t);
template void Store::set_version<Item>(std::string_view, std::int64_t);

}  // namespace service::internal
