/*
 * Keeps recipients, packages and items in memory, each kind in a node pool with a table from id to
 * node and an index in order of first store. Owned records also hang in circular lists, called
 * rings, from their owner's node. A write is judged by the version rules, then prepared and given
 * room, which may throw, and only then committed by code that must not throw. Single writes and
 * batches share these steps, and spare room is handed back afterwards. Lookups also meet nodes
 * with seq 0, which are placeholders or tombstones, so reads treat those as absent. The invariant
 * check and the dump walk the same structures.
 */
#include "store.hpp"

#include <algorithm>
#include <limits>
#include <random>
#include <sstream>
#include <stdexcept>
#include <type_traits>
#include <utility>

#include "../../model/quote.hpp"
#include "cursor.hpp"
#include "version_rules.hpp"

namespace service::internal {
namespace {

// How each record kind hangs below its owner kind.
template <typename Record>
struct Traits;
// A recipient has no owner, so the shared templates compile out their ring and owner steps for it
// wherever they test kOwned.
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
  // copy_of fills the owner id through this from the owner node's payload, after decoding the
  // child's own fields.
  static void set_owner_id(Package& p, std::string_view id) {
    p.recipient_id.assign(id);
  }
  // A recipient has one ring of packages.
  static bool inactive(const Package& /*every package*/) noexcept {
    return false;
  }
  static bool inactive(const Payload& /*every package*/) noexcept {
    return false;
  }
  // Returns a reference to the owner's link, not a copy, because attach and unlink must be able to
  // move or clear it in place.
  static Ref& ring(Node<Recipient>& owner, bool /*inactive*/) noexcept {
    return owner.last_child;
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
  // A package has a ring of active items and one of inactive items.
  static bool inactive(const Item& i) noexcept { return !i.active; }
  // Reads the flag from the encoded payload, which tells which ring a stored item sits in now. The
  // overload above reads it from a record about to be written, and comparing the two shows whether
  // the item changes rings.
  static bool inactive(const Payload& payload) noexcept {
    const View<Item> item = decode<Item>(payload.get());
    return !value_of<&Item::active>(item);
  }
  static Ref& ring(Node<Package>& owner, bool inactive) noexcept {
    return inactive ? owner.last_inactive : owner.last_child;
  }
};

// Whether an owner node's rings are all empty.
bool rings_empty(const Node<Recipient>& owner) noexcept {
  return owner.last_child == kNoRef;
}
// Both rings count: a package placeholder whose only items are inactive is still named by them and
// must not be released.
bool rings_empty(const Node<Package>& owner) noexcept {
  return owner.last_child == kNoRef && owner.last_inactive == kNoRef;
}

template <typename Record>
IdState found_in(const Kind<Record>& own, Ref ref) noexcept {
  // An id without a node gets the default IdState, so the version rules can be asked about unknown
  // ids as well.
  if (ref == kNoRef) return {};
  return {payload_version(own.pool.payload(ref)), own.pool.at(ref).seq != 0};
}

// Whether node `ref` (kNoRef: none) stays until the commit of a batch's
// later write whatever the earlier writes do: a stored node or a tombstone,
// not a placeholder (see Prepared).
template <typename Record>
bool durable(const Kind<Record>& own, Ref ref) noexcept {
  // For example, a node with seq 7 is durable, and so is one with seq 0 and version 3, a
  // tombstone. One with seq 0 and version 0 is not, as an earlier write in the batch may take away
  // its last child, and release_if_unused then frees it.
  const IdState found = found_in(own, ref);
  return found.stored || found.version != 0;
}

// The kind of record a batch's write is about, and whether it erases.
template <typename Write>
struct WriteOf;
template <typename R>
struct WriteOf<WriteBatch::Write<R>> {
  using Record = R;
  static constexpr bool kErase = false;
  static std::string_view id(const WriteBatch::Write<R>& write) noexcept {
    return write.record.id;
  }
};
template <typename R>
struct WriteOf<WriteBatch::Erase<R>> {
  using Record = R;
  static constexpr bool kErase = true;
  static std::string_view id(const WriteBatch::Erase<R>& write) noexcept {
    return write.id;
  }
};

// Each kind's place in per-kind arrays (owners come before what they own).
template <typename Record>
struct KindNames;
// The indexes must stay consecutive from owner to owned, because apply_writes books an owner's
// placeholder under the record's index minus one: an item (2) books room for a package (1), a
// package for a recipient (0).
template <>
struct KindNames<Recipient> {
  static constexpr std::size_t kIndex = 0;
};
template <>
struct KindNames<Package> {
  static constexpr std::size_t kIndex = 1;
};
template <>
struct KindNames<Item> {
  static constexpr std::size_t kIndex = 2;
};
template <typename Record>
constexpr std::size_t kKindIndex = KindNames<Record>::kIndex;

// A keyed hash for the batch's own lookups of earlier writes.
struct KeyedHash {
  SipKey key;
  std::size_t operator()(std::string_view id) const noexcept {
    return static_cast<std::size_t>(hash_id(key, id));
  }
};

}  // namespace

// Each newly built store draws its own key, so the same ids hash differently from one store to the
// next. A copied store takes over the key instead.
Store::Store() {
  std::random_device device;
  const auto word = [&device] {
    // The device gives an unsigned int per call, so two draws make up the 64-bit word: draws of 1
    // and 2 give 0x0000000100000002, whichever the order of halves would be the other way round.
    return (static_cast<std::uint64_t>(device()) << 32) | device();
  };
  key_.k0 = word();
  key_.k1 = word();
}

namespace {

// Table and order are copied by ref, so a ref must name the same node in the copied pool as in the
// source. hash_of is asked about the source's nodes.
template <typename Record, typename HashOf>
Kind<Record> copy_kind(const Kind<Record>& source, HashOf&& hash_of) {
  return Kind<Record>{NodePool<Record>(source.pool),
                      IdTable(source.table, hash_of), OrderIndex(source.order)};
}

}  // namespace

// The lambdas call this store's hash_of, which reads key_ of the new object. So key_ must be
// initialised before the three kinds, and members are initialised in the order the class declares
// them, not the order written here.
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

// Runs after a commit, when the write has already taken effect. It is noexcept so that trouble in
// tidying up cannot be reported as a failed write.
void Store::give_back_room() noexcept {
  const auto give_back = [this](auto& own) {
    own.order.drop_spares();
    if (own.pool.worth_trimming()) own.pool.trim();
    if (own.table.oversized()) {
      try {
        // Shrinking places the entries afresh, so the table asks for the hash of each ref it
        // holds; the nodes and their payloads must be intact at this point.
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

// Returns whatever node carries the id, placeholder or tombstone included. Callers that want a
// stored record must test seq as well.
template <typename Record>
Ref Store::find(const Kind<Record>& kind, std::string_view id,
                std::uint64_t hash) const noexcept {
  return kind.table.find(id, hash, [&kind](Ref ref) {
    return payload_id(kind.pool.payload(ref));
  });
}

// Works the hash out again from the id in the node's payload, so it may be asked only about nodes
// whose payload is in place.
template <typename Record>
std::uint64_t Store::hash_of(const Kind<Record>& kind, Ref ref) const noexcept {
  return hash_id(key_, payload_id(kind.pool.payload(ref)));
}

// Does the part of a write that can throw and changes nothing in the store. `settled` means that
// no other write comes between this call and the commit, so whatever is found now, even that there
// is no node, still holds then. In a batch it is false, and only durable nodes may be remembered.
template <typename Record>
Prepared Store::prepare(const Record& record, std::int64_t new_version,
                        std::uint64_t hash, Ref ref, bool settled,
                        bool first_in_batch) const {
  const auto& own = kind<Record>();
  const bool stored = ref != kNoRef && own.pool.at(ref).seq != 0;
  Prepared prepared;
  prepared.hash = hash;
  prepared.ref = ref;
  // With `settled`, a ref of kNoRef is a known answer too: commit creates the node without
  // searching again. Otherwise an unknown ref makes commit repeat the lookup, since an earlier
  // write may have created or released the node.
  prepared.ref_known = settled || durable(own, ref);
  prepared.payload = encode(record, new_version);
  if constexpr (Traits<Record>::kOwned) {
    using Owner = typename Traits<Record>::Owner;
    // The shortcut below compares the new record with the stored payload, so it holds only for the
    // batch's first write to this record. An earlier write could already have moved the record to
    // another owner or ring by the time this one commits.
    const std::string& owner_id = Traits<Record>::owner_id(record);
    const auto& owners = kind<Owner>();
    // Most writes keep their owner and their ring: one look at both avoids
    // a lookup.
    if (stored && first_in_batch &&
        Traits<Record>::inactive(own.pool.payload(ref)) ==
            Traits<Record>::inactive(record) &&
        payload_id(owners.pool.payload(own.pool.at(ref).owner)) == owner_id) {
      // Commit will then swap the payload and leave all links alone.
      prepared.owner_plan = Prepared::OwnerPlan::kStays;
      return prepared;
    }
    prepared.owner_hash = hash_id(key_, owner_id);
    const Ref owner = find(owners, owner_id, prepared.owner_hash);
    // An owner that is only a placeholder may vanish before a batch's later commit. Its ref is
    // then not kept, and commit looks the owner up again by owner_hash.
    if (owner != kNoRef && (settled || durable(owners, owner))) {
      prepared.owner_plan = Prepared::OwnerPlan::kKnown;
      prepared.owner = owner;
      return prepared;
    }
    // The plan is known but the owner stays kNoRef, which tells commit to create the owner from
    // the placeholder made on the next line.
    if (settled) prepared.owner_plan = Prepared::OwnerPlan::kKnown;
    // Made here because encoding allocates and commit may not throw. Version 0 marks the node as a
    // placeholder. In a batch, commit may find that the owner exists after all, and then this
    // payload goes unused.
    prepared.placeholder = encode_empty<Owner>(owner_id, 0);
  }
  return prepared;
}

// Puts a stored record into a ring, which is singly linked and runs in rising seq. The owner holds
// only the last member, whose `next` leads back to the first, so both ends are reached without a
// walk.
template <typename Record>
void Store::attach(Ref& last_link, Ref owner_ref, NodePool<Record>& children,
                   Ref ref) noexcept {
  auto& node = children.at(ref);
  SERVICE_ASSERT(node.seq != 0 && node.owner == kNoRef,
                 "attach: the record is a placeholder or in a ring already");
  node.owner = owner_ref;
  // The only member of a ring points at itself, which keeps the ring closed for every later walk.
  if (last_link == kNoRef) {
    node.next = ref;
    last_link = ref;
    return;
  }
  auto& last = children.at(last_link);
  if (last.seq < node.seq) {  // every first store lands here
    // The new last takes over the link to the first. With members 3 and 5, adding 8 sets 8 to 3
    // and 5 to 8, and the owner's link moves to 8.
    node.next = last.next;
    last.next = ref;
    last_link = ref;
    return;
  }
  // An older record that changes owner or ring must go in by its seq. The walk starts at the last,
  // whose next is the first, and must stop there at the latest because the last has a higher seq.
  // Adding 4 to 3, 5, 9 passes 3, stops before 5 and links 4 between them; the last stays 9.
  Ref previous = last_link;
  while (children.at(children.at(previous).next).seq < node.seq) {
    previous = children.at(previous).next;
  }
  node.next = children.at(previous).next;
  children.at(previous).next = ref;
}

// Takes a record out of the ring whose last link is given. It has to be the ring that holds the
// record: the walk below ends only when it meets `ref`.
template <typename Record>
void Store::unlink(Ref& last_link, NodePool<Record>& children,
                   Ref ref) noexcept {
  auto& node = children.at(ref);
  SERVICE_ASSERT(node.owner != kNoRef && last_link != kNoRef,
                 "unlink: the record is in no ring");
  // Links run one way, so the predecessor is found by going round from the last. Removing the
  // first member needs no step, while removing the last takes a whole turn.
  Ref previous = last_link;
  while (children.at(previous).next != ref) {
    previous = children.at(previous).next;
  }
  // A node that is its own predecessor was alone, so the ring becomes empty.
  if (previous == ref) {
    last_link = kNoRef;
  } else {
    // Taking 9 out of 3, 5, 9 links 5 to 3 and makes 5 the last, so the owner's link does not stay
    // on a removed node.
    children.at(previous).next = node.next;
    if (last_link == ref) last_link = previous;
  }
  // Clearing the owner marks the record as being in no ring, which attach asserts before it links
  // the record again.
  node.owner = kNoRef;
  node.next = kNoRef;
}

// Called when a child has left `ref`. Frees the node only if it is a bare placeholder: stored
// owners stay, and so do owners that other records still name.
template <typename Owner>
void Store::release_if_unused(Kind<Owner>& owners, Ref ref) noexcept {
  const auto& owner = owners.pool.at(ref);
  if (owner.seq != 0 || !rings_empty(owner)) return;
  if (payload_version(owners.pool.payload(ref)) != 0) return;  // a tombstone
  // The table entry goes first, because its hash comes from the id in the payload, which must be
  // read before the node is released.
  owners.table.erase(ref, hash_of(owners, ref),
                     [&](Ref other) { return hash_of(owners, other); });
  owners.pool.release(ref);
}

// Carries out what prepare set up. Being noexcept, it relies on the caller having reserved pool,
// table and order room for each node and entry it may add.
template <typename Record>
void Store::commit(const Record& record, Prepared& prepared) noexcept {
  auto& own = kind<Record>();
  Ref ref =
      prepared.ref_known ? prepared.ref : find(own, record.id, prepared.hash);
  if (ref == kNoRef) {
    // The hash is passed in as prepared, since the new node gets its payload, and with it its id,
    // only further down.
    ref = own.pool.take();
    own.table.insert(prepared.hash, ref);
  }
  auto& node = own.pool.at(ref);
  const bool was_stored = node.seq != 0;
  if (!was_stored) {
    // A record gets its seq when first stored and a new one when stored again after an erase, so
    // it then moves to the end of the listing. Updates keep the seq and the place. Counting up
    // before use means the appended entry has the highest seq, as the order index needs.
    node.seq = ++last_seq_;
    own.order.append(ref, [&own](Ref held) { return own.pool.at(held).seq; });
  }
  SERVICE_ASSERT(prepared.payload != nullptr, "commit: nothing prepared");
  if constexpr (Traits<Record>::kOwned) {
    // The ring the record sits in follows from the payload it replaces.
    const bool was_inactive =
        was_stored && Traits<Record>::inactive(own.pool.payload(ref));
    // Must follow the reading of was_inactive: the old payload is the only record of which ring
    // the node is in.
    own.pool.payload(ref) = std::move(prepared.payload);
    if (prepared.owner_plan == Prepared::OwnerPlan::kStays) return;
    auto& owners = kind<typename Traits<Record>::Owner>();
    Ref owner = prepared.owner;
    // Earlier commits of the batch may have created or released the owner since prepare ran, so
    // the search here sees their result.
    if (prepared.owner_plan == Prepared::OwnerPlan::kLookUp) {
      owner =
          find(owners, Traits<Record>::owner_id(record), prepared.owner_hash);
    }
    const bool inactive = Traits<Record>::inactive(record);
    const Ref old_owner = node.owner;
    // Reached when the shortcut in prepare was not open, as for a batch's second write to one
    // record, yet owner and ring turn out unchanged. Relinking would cost a walk and change
    // nothing.
    if (was_stored && old_owner == owner && was_inactive == inactive) return;
    // Leaving the old ring comes first, because a node has a single `next` and can be in one ring
    // at a time.
    if (was_stored) {
      unlink(Traits<Record>::ring(owners.pool.at(old_owner), was_inactive),
             own.pool, ref);
    }
    // A record may name an owner that is not stored yet. Storing an item of package p1 then
    // creates a p1 node with seq 0 that holds the ring, and a later upsert of p1 fills that same
    // node and finds its items attached.
    if (owner == kNoRef) {
      SERVICE_ASSERT(prepared.placeholder != nullptr,
                     "commit: an owner to create, but no placeholder");
      owner = owners.pool.take();
      owners.table.insert(prepared.owner_hash, owner);
      owners.pool.payload(owner) = std::move(prepared.placeholder);
    }
    attach(Traits<Record>::ring(owners.pool.at(owner), inactive), owner,
           own.pool, ref);
    // Only now: the old owner may be the new one, in its other ring.
    if (was_stored && old_owner != owner) release_if_unused(owners, old_owner);
  } else {
    own.pool.payload(ref) = std::move(prepared.payload);
  }
}

// Each step that can refuse or throw comes before commit, so a conflict, a full store or a failed
// allocation leaves the records as they were.
template <typename Record>
UpsertOutcome Store::upsert(const Record& record,
                            std::int64_t expected_version) {
  auto& own = kind<Record>();
  const std::uint64_t hash = hash_id(key_, record.id);
  const Ref ref = find(own, record.id, hash);
  const IdState found = found_in(own, ref);
  const Decision decision = upsert_rule(found, expected_version);
  if (!decision.accepted) return Conflict{expected_version, decision.version};
  const std::int64_t new_version = decision.version;
  // Only a write that needs a new seq is refused at the limit; updates of stored records still
  // pass.
  if (!found.stored && last_seq_ == seq_limit_) {
    throw std::length_error("repository: too many records");
  }
  Prepared prepared = prepare(record, new_version, hash, ref,
                              /*settled=*/true, /*first_in_batch=*/true);
  // A placeholder or tombstone under this id is reused, so only an unknown id needs a node and a
  // table entry.
  if (ref == kNoRef) {
    own.pool.reserve(1);
    own.table.reserve(1, [&](Ref other) { return hash_of(own, other); });
  }
  // Needed for a reused node as well, since placeholders and tombstones are not in the order
  // index.
  if (!found.stored) own.order.reserve(1);
  if constexpr (Traits<Record>::kOwned) {
    // A single upsert has a placeholder only when the owner lookup found no node, so this is just
    // the case where commit will create one.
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

// The tombstone payload, which keeps the id and the version without the other fields, is allocated
// here so that commit_erase has nothing left that could fail.
template <typename Record>
Prepared Store::prepare_erase(std::string_view id, std::int64_t version,
                              std::uint64_t hash, Ref ref) const {
  Prepared prepared;
  prepared.hash = hash;
  prepared.ref = ref;
  prepared.ref_known = durable(kind<Record>(), ref);
  prepared.payload = encode_empty<Record>(id, version);
  return prepared;
}

template <typename Record>
void Store::commit_erase(std::string_view id, Prepared& prepared) noexcept {
  auto& own = kind<Record>();
  const Ref ref =
      prepared.ref_known ? prepared.ref : find(own, id, prepared.hash);
  SERVICE_ASSERT(ref != kNoRef && own.pool.at(ref).seq != 0,
                 "commit_erase: the record is not stored");
  SERVICE_ASSERT(prepared.payload != nullptr, "commit_erase: nothing prepared");
  auto& node = own.pool.at(ref);
  if constexpr (Traits<Record>::kOwned) {
    auto& owners = kind<typename Traits<Record>::Owner>();
    // Copied before unlink, which resets node.owner, because the owner is needed once more
    // afterwards.
    const Ref owner = node.owner;
    unlink(
        Traits<Record>::ring(owners.pool.at(owner),
                             Traits<Record>::inactive(own.pool.payload(ref))),
        own.pool, ref);
    // If the erased record was the last one to name an owner that is not stored, that owner's
    // placeholder goes too.
    release_if_unused(owners, owner);
  }
  // Has to run while node.seq still has its value, since the entry is found by seq. Setting it to
  // 0 below turns the node into an unstored one.
  own.order.remove(ref, node.seq,
                   [&own](Ref held) { return own.pool.at(held).seq; });
  // The node keeps its own rings: records it owns stay, naming a tombstone.
  node.seq = 0;
  // Replaced last, as the old payload named the ring to leave. The id stays the same, so the table
  // entry remains valid.
  own.pool.payload(ref) = std::move(prepared.payload);
}

template <typename Record>
EraseOutcome Store::erase(std::string_view id, std::int64_t expected_version) {
  auto& own = kind<Record>();
  const std::uint64_t hash = hash_id(key_, id);
  const Ref ref = find(own, id, hash);
  // commit_erase asserts that the record is stored, so the rule must accept only erases of stored
  // records here.
  const Decision decision = erase_rule(found_in(own, ref), expected_version);
  if (!decision.accepted) return Conflict{expected_version, decision.version};
  Prepared prepared = prepare_erase<Record>(id, decision.version, hash, ref);
  // Nothing below throws.
  commit_erase<Record>(id, prepared);
  give_back_room();
  return Erased{decision.version};
}

// For an erase of a record that is not stored. The flag sends the second pass to commit_tombstone,
// because commit_erase would assert on such a node.
template <typename Record>
Prepared Store::prepare_tombstone(std::string_view id, std::int64_t version,
                                  std::uint64_t hash, Ref ref) const {
  Prepared prepared = prepare_erase<Record>(id, version, hash, ref);
  prepared.tombstone_only = true;
  return prepared;
}

template <typename Record>
void Store::commit_tombstone(std::string_view id, Prepared& prepared) noexcept {
  auto& own = kind<Record>();
  Ref ref = prepared.ref_known ? prepared.ref : find(own, id, prepared.hash);
  // A node may be there even if none was found in the first pass, for instance a placeholder that
  // an earlier write of the batch created. Only without one is a new node taken. It gets no seq,
  // so it appears in no listing.
  if (ref == kNoRef) {
    ref = own.pool.take();
    own.table.insert(prepared.hash, ref);
  }
  SERVICE_ASSERT(own.pool.at(ref).seq == 0,
                 "commit_tombstone: the record is stored");
  // A placeholder keeps its rings: the records that name it now name a
  // tombstone, which is never released.
  own.pool.payload(ref) = std::move(prepared.payload);
}

BatchOutcome Store::apply(const std::vector<WriteBatch::AnyWrite>& writes) {
  return apply_writes(writes, /*as_stored=*/false);
}

// Takes rows with the versions they carry and skips the version rules. No conflict can arise that
// way, so the outcome is dropped; running out of seqs or memory still throws.
void Store::apply_rows(const std::vector<WriteBatch::AnyWrite>& rows) {
  if (rows.empty()) return;
  (void)apply_writes(rows, /*as_stored=*/true);
}

// The first pass adds one entry per write to `prepared` and to the new versions, so the same index
// serves all three lists. The second pass commits in that order. Leaving during the first pass, by
// conflict or exception, discards only local data.
BatchOutcome Store::apply_writes(
    const std::vector<WriteBatch::AnyWrite>& writes, bool as_stored) {
  const std::size_t count = writes.size();
  Applied applied;
  applied.new_versions.reserve(count);

  // Each write is checked against the version the batch's earlier writes
  // leave, else the stored one. Small batches search their earlier writes;
  // large ones index them, keyed like the tables so that no ids can flood
  // the index.
  constexpr std::size_t kScanLimit = 32;
  // Each write's kind and id: an erase of an id and an upsert of it are
  // writes to one record.
  struct Key {
    std::size_t kind;
    // Points into the caller's writes, which must stay unchanged until the batch is done.
    std::string_view id;
  };
  const auto key_of = [](const WriteBatch::AnyWrite& write) {
    return std::visit(
        [](const auto& w) {
          using Of = WriteOf<std::decay_t<decltype(w)>>;
          return Key{kKindIndex<typename Of::Record>, Of::id(w)};
        },
        write);
  };
  const auto erases = [](const WriteBatch::AnyWrite& write) {
    return std::visit(
        [](const auto& w) {
          return WriteOf<std::decay_t<decltype(w)>>::kErase;
        },
        write);
  };
  // Small batches: each write's key, searched backwards.
  std::array<Key, kScanLimit> seen;  // the first `index` entries are set
  // Large batches: per kind, each id's latest write.
  using Index = std::unordered_map<std::string_view, std::size_t, KeyedHash>;
  std::optional<std::array<Index, 3>> latest;
  // A batch of 32 writes still scans; one of 33 builds the maps. Each map gets buckets for the
  // whole batch, as all writes may be of one kind.
  if (count > kScanLimit) {
    latest.emplace(std::array<Index, 3>{Index(count, KeyedHash{key_}),
                                        Index(count, KeyedHash{key_}),
                                        Index(count, KeyedHash{key_})});
  }
  // Gives the nearest earlier write to the same record and notes the current one, so it must be
  // called once per index, in rising order.
  const auto earlier_write =
      [&](std::size_t index) -> std::optional<std::size_t> {
    const Key key = key_of(writes[index]);
    if (!latest) {
      seen[index] = key;
      // Counts down from index - 1 to 0 and does nothing for index 0. The latest match comes
      // first, and its version is the one that counts.
      for (std::size_t i = index; i-- > 0;) {
        if (seen[i].kind == key.kind && seen[i].id == key.id) return i;
      }
      return std::nullopt;
    }
    const auto [position, inserted] =
        (*latest)[key.kind].try_emplace(key.id, index);
    if (inserted) return std::nullopt;
    // Returns the earlier index and stores the current one in a single step. If writes 4, 9 and 15
    // share an id, 4 is inserted and gives none, 9 gives 4 and 15 gives 9.
    return std::exchange(position->second, index);
  };

  // One pass checks each write against the state the earlier writes leave
  // and allocates everything it will need; nothing of the store changes
  // until every write has passed.
  std::vector<Prepared> prepared;
  prepared.reserve(count);
  std::array<std::size_t, 3> room{};  // nodes each kind may gain, at most
  std::array<std::size_t, 3> first_stores{};  // re-creations included
  for (std::size_t index = 0; index < count; ++index) {
    const std::optional<std::size_t> previous = earlier_write(index);
    std::optional<BatchConflict> conflict;
    std::visit(
        [&](const auto& write) {
          using Of = WriteOf<std::decay_t<decltype(write)>>;
          using Record = typename Of::Record;
          constexpr std::size_t kind_index = kKindIndex<Record>;
          const std::string_view id = Of::id(write);
          const auto& own = kind<Record>();
          const std::uint64_t hash = hash_id(key_, id);
          const Ref ref = find(own, id, hash);
          // The store does not change during this pass, so the outcome of an earlier write must
          // stand in for it. If the stored version is 3 and write 0 brings it to 4, write 1 is
          // judged against 4. After an erase the record counts as not stored.
          const IdState found = previous
                                    ? IdState{applied.new_versions[*previous],
                                              !erases(writes[*previous])}
                                    : found_in(own, ref);
          Decision decision;
          // Rows bring their own version. For an erase, expected_version is used as the version of
          // the tombstone itself.
          if (as_stored) {
            if constexpr (Of::kErase) {
              decision = {true, write.expected_version};
            } else {
              decision = {true, write.record.version};
            }
          } else {
            decision = Of::kErase ? erase_rule(found, write.expected_version)
                                  : upsert_rule(found, write.expected_version);
          }
          if (!decision.accepted) {
            conflict =
                BatchConflict{index, write.expected_version, decision.version};
            // Leaves only the visitor; the loop sees `conflict` and ends the batch. Nothing is
            // pushed for this write.
            return;
          }
          applied.new_versions.push_back(decision.version);
          if constexpr (Of::kErase) {
            // True also for a record that an earlier write of this batch stores. `ref` may then be
            // kNoRef, and commit_erase finds the node by its hash.
            if (found.stored) {
              // An erase only releases: it needs no room.
              prepared.push_back(
                  prepare_erase<Record>(id, decision.version, hash, ref));
            } else {
              // Only a row as stored elsewhere gets here; its tombstone
              // needs a node of its own when no durable one has the id.
              prepared.push_back(
                  prepare_tombstone<Record>(id, decision.version, hash, ref));
              // With an earlier write to the same id, that id's node is already counted or
              // durable, so counting it again would only reserve too much.
              if (!previous && !durable(own, ref)) ++room[kind_index];
            }
          } else {
            // Counts seqs, not nodes. An upsert, an erase and another upsert of one new id need
            // one node but two seqs, so this count becomes 2 while room grows by 1.
            if (!found.stored) ++first_stores[kind_index];
            prepared.push_back(prepare(write.record, decision.version, hash,
                                       ref, /*settled=*/false,
                                       /*first_in_batch=*/!previous));
            // Room only for nodes the batch may create, so that a batch of
            // updates costs its writes whatever the store holds: the
            // record's own when no durable node has its id (a placeholder
            // found now may be released by an earlier write), its owner's
            // when a placeholder may be needed.
            if (!previous && !durable(own, ref)) ++room[kind_index];
            if constexpr (Traits<Record>::kOwned) {
              if (prepared.back().placeholder) ++room[kind_index - 1];
            }
          }
        },
        writes[index]);
    if (conflict) return *conflict;
  }
  // Compares with what is left instead of adding to last_seq_, which could overflow. With a limit
  // of 10 and last_seq_ at 8, two first stores fit and a third makes the whole batch throw before
  // any commit.
  if (first_stores[0] + first_stores[1] + first_stores[2] >
      seq_limit_ - last_seq_) {
    throw std::length_error("repository: too many records");
  }
  // Room for every kind is set aside before the first commit, because a later write may not fail
  // once an earlier one has changed the store.
  recipients_.pool.reserve(room[0]);
  recipients_.table.reserve(room[0],
                            [&](Ref r) { return hash_of(recipients_, r); });
  packages_.pool.reserve(room[1]);
  packages_.table.reserve(room[1],
                          [&](Ref r) { return hash_of(packages_, r); });
  items_.pool.reserve(room[2]);
  items_.table.reserve(room[2], [&](Ref r) { return hash_of(items_, r); });
  // Sized by first stores instead of nodes: placeholders take a node without an order entry, and
  // re-creations take an entry without a new node.
  recipients_.order.reserve(first_stores[0]);
  packages_.order.reserve(first_stores[1]);
  items_.order.reserve(first_stores[2]);

  // Nothing below throws.
  for (std::size_t index = 0; index < count; ++index) {
    // Must run in the order of the first pass, since each version and plan was worked out as if
    // the writes before it had been done.
    std::visit(
        [&](const auto& write) {
          using Of = WriteOf<std::decay_t<decltype(write)>>;
          if constexpr (Of::kErase) {
            if (prepared[index].tombstone_only) {
              commit_tombstone<typename Of::Record>(write.id, prepared[index]);
            } else {
              commit_erase<typename Of::Record>(write.id, prepared[index]);
            }
          } else {
            commit(write.record, prepared[index]);
          }
        },
        writes[index]);
  }
  give_back_room();
  return applied;
}

// Wants the ref of a stored record: a placeholder or tombstone of an owned kind has no owner node
// to read the id from.
template <typename Record>
Record Store::copy_of(Ref ref) const {
  const auto& own = kind<Record>();
  Record record;
  decode_into(own.pool.payload(ref).get(), record);
  if constexpr (Traits<Record>::kOwned) {
    const auto& owners = kind<typename Traits<Record>::Owner>();
    Traits<Record>::set_owner_id(
        record, payload_id(owners.pool.payload(own.pool.at(ref).owner)));
  }
  return record;
}

template <typename Record>
std::optional<Record> Store::get(std::string_view id) const {
  const auto& own = kind<Record>();
  const Ref ref = find(own, id, hash_id(key_, id));
  std::optional<Record> record;  // one object on every path
  if (ref == kNoRef || own.pool.at(ref).seq == 0) return record;
  record.emplace(copy_of<Record>(ref));
  return record;
}

// Returns the records with a seq above `after`. With seqs 2, 5, 7, after 2 and limit 1, the page
// holds 5 and a cursor made from 5; the call after 5 returns 7 and no cursor, as nothing follows.
template <typename Record>
Page<Record> Store::list(std::uint32_t after, std::size_t limit) const {
  const auto& own = kind<Record>();
  // A limit of 0 counts as 1. So whenever records remain beyond the page, it holds at least one,
  // and `last` names a node when the cursor is made from it.
  const std::size_t wanted = std::max<std::size_t>(limit, 1);
  const auto seq_of = [&own](Ref ref) { return own.pool.at(ref).seq; };
  const OrderIndex::Position first = own.order.upper_bound(after, seq_of);
  // A first pass over the references sizes the page, so that a large
  // limit reserves nothing beyond the records that follow.
  std::size_t count = 0;
  OrderIndex::Position past = first;
  for (; past != own.order.end() && count < wanted; ++count) {
    past = own.order.next(past);
  }
  Page<Record> page;
  page.records.reserve(count);
  Ref last = kNoRef;
  for (OrderIndex::Position at = first; at != past; at = own.order.next(at)) {
    last = own.order.at(at);
    page.records.push_back(copy_of<Record>(last));
  }
  // The cursor rests on a seq rather than a position, so it stays usable when records are stored
  // or erased between two pages.
  if (past != own.order.end()) page.next = cursor_of<Record>(seq_of(last));
  return page;
}

Ref Store::stored_recipient(std::string_view id) const noexcept {
  const Ref ref = find(recipients_, id, hash_id(key_, id));
  if (ref == kNoRef || recipients_.pool.at(ref).seq == 0) return kNoRef;
  return ref;
}

std::optional<RecipientAggregate> Store::aggregate(std::string_view id) const {
  // One object on every path, so that it is built where the caller wants it.
  std::optional<RecipientAggregate> aggregate;
  const Ref recipient = stored_recipient(id);
  if (recipient == kNoRef) return aggregate;
  aggregate.emplace();
  decode_into(recipients_.pool.payload(recipient).get(), aggregate->recipient);
  const std::string_view recipient_id =
      payload_id(recipients_.pool.payload(recipient));
  // The packages are counted in one walk and decoded in a second, so the vector is sized once.
  // Both walks visit the ring in the same order.
  std::size_t packages = 0;
  for_each_package(recipient, [&packages](Ref) { ++packages; });
  aggregate->packages.resize(packages);
  std::size_t package = 0;
  for_each_package(recipient, [&](Ref ref) {
    Package& copy = aggregate->packages[package++];
    decode_into(packages_.pool.payload(ref).get(), copy);
    copy.recipient_id.assign(recipient_id);
  });
  // One merge finds the active items, so that the list is sized once and
  // each item is decoded into its place.
  struct ActiveItem {  // trivial, so that the inline array costs nothing
    Ref ref;
    const char* package_id;
    std::size_t package_id_size;
  };
  constexpr std::size_t kInlineFound = 64;
  std::array<ActiveItem, kInlineFound> inline_found;  // written before read
  std::vector<ActiveItem> more_found;
  std::size_t items = 0;
  for_each_active_item(recipient, [&](Ref ref, const auto& item) {
    // Only pointer and size are kept. The bytes are copied into the result in the last loop, so
    // they must stay in place until then.
    const std::string_view package_id = value_of<&Item::package_id>(item);
    const ActiveItem found{ref, package_id.data(), package_id.size()};
    if (items < kInlineFound) {
      inline_found[items] = found;
    } else {
      // Happens once, at the 65th item: the 64 inline entries move over first, so that more_found
      // holds the whole list in order. From then on it is not empty.
      if (more_found.empty()) {
        more_found.reserve(2 * kInlineFound);
        more_found.assign(inline_found.begin(), inline_found.end());
      }
      more_found.push_back(found);
    }
    ++items;
  });
  // The same test as in the walk decides which list is complete: 64 items are all inline, while 65
  // are all in more_found.
  const ActiveItem* found =
      items <= kInlineFound ? inline_found.data() : more_found.data();
  aggregate->items.resize(items);
  for (std::size_t n = 0; n < items; ++n) {
    Item& copy = aggregate->items[n];
    decode_into(items_.pool.payload(found[n].ref).get(), copy);
    copy.package_id.assign(found[n].package_id, found[n].package_id_size);
  }
  return aggregate;
}

}  // namespace service::internal

namespace service::internal {

// Rewrites the version of whatever node has the id without asking the version rules. Seq, owner
// and rings are left as they are.
template <typename Record>
void Store::set_version(std::string_view id, std::int64_t version) {
  auto& own = kind<Record>();
  const Ref ref = find(own, id, hash_id(key_, id));
  SERVICE_ASSERT(ref != kNoRef,
                 "set_version: no node of that kind under the id");
  Record record;
  decode_into(own.pool.payload(ref).get(), record);
  own.pool.payload(ref) = encode(record, version);
}

namespace {

// Collects the first broken invariant's description.
class Findings {
 public:
  // Called only when an invariant is broken, so that checking costs no
  // strings when all hold.
  template <typename... Parts>
  void fail(const Parts&... parts) {
    // Later findings are dropped, since one broken rule often brings others with it and the first
    // is the closest to the cause.
    if (!first_.empty()) return;
    std::ostringstream out;
    (out << ... << parts);
    first_ = out.str();
  }
  [[nodiscard]] bool any() const noexcept { return !first_.empty(); }
  // Moves the text out, so it is called last. An empty string means that no check failed.
  [[nodiscard]] std::string take() { return std::move(first_); }

 private:
  std::string first_;
};

}  // namespace

// Returns the first broken rule as text, or an empty string when all hold. The parts build on each
// other: ring members are counted before they are compared with the stored records.
std::string Store::check_invariants() const {
  Findings findings;
  // One list for all three kinds, because they draw from a single counter and may not share a seq.
  // It is indexed by seq, hence one more entry than last_seq_; widening first keeps that sum from
  // wrapping.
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
        // Leaves before the payload is read, as the ref names no node to read from.
        return;
      }
      const std::string_view id = payload_id(own.pool.payload(ref));
      const std::uint64_t hash = hash_id(key_, id);
      if (!own.table.reachable(ref, hash))
        findings.fail(name, " ", quote(id), ": not where probing finds it");
    });
    // Each node is what a lookup of its id finds: none is missing from the
    // table, and no two share an id. The lookup meets entries that may name
    // no node (found above), so it checks each before reading its id.
    const auto checked_id = [&own](Ref ref) -> std::optional<std::string_view> {
      if (!own.pool.holds(ref)) return std::nullopt;
      return payload_id(own.pool.payload(ref));
    };
    own.pool.for_each([&](Ref ref) {
      const std::string_view id = payload_id(own.pool.payload(ref));
      // If two nodes share an id, the lookup can return only one of them, so the other one fails
      // here.
      if (own.table.find(id, hash_id(key_, id), checked_id) != ref)
        findings.fail(name, " ", quote(id), ": not found under its id");
    });
    own.pool.for_each([&](Ref ref) {
      const auto& node = own.pool.at(ref);
      const std::string_view id = payload_id(own.pool.payload(ref));
      if (node.seq == 0) {
        // 2: placeholders (version 0) and tombstones.
        using Record = typename std::remove_cvref_t<decltype(own)>::Stored;
        const std::int64_t version = payload_version(own.pool.payload(ref));
        const char* what = version == 0 ? "placeholder" : "tombstone";
        if (version == 0 && !may_hold_placeholders)
          findings.fail(name, " ", quote(id),
                        ": a placeholder of a kind that owns nothing");
        if (version < 0)
          findings.fail(name, " ", quote(id), ": tombstone of version ",
                        version);
        if (!payload_is_empty<Record>(own.pool.payload(ref).get()))
          findings.fail(name, " ", quote(id), ": ", what, " with fields");
        // One generic lambda checks all kinds; this test and the one for last_child drop the
        // checks on members that a kind's node lacks.
        if constexpr (requires { node.owner; }) {
          if (node.owner != kNoRef)
            findings.fail(name, " ", quote(id), ": ", what, " with an owner");
        }
        if constexpr (requires { node.last_child; }) {
          // Such a placeholder should have gone with its last child, in release_if_unused. A
          // tombstone may have empty rings.
          if (version == 0 && rings_empty(node))
            findings.fail(name, " ", quote(id),
                          ": placeholder that no record names");
        }
      } else {
        // The range test comes first so that seq_used is not read past its end.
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

  // 3 and 4: rings. The walk trusts no reference: each is checked before it
  // is followed (5), and a ring that never comes back to its last record is
  // cut off after as many steps as there are records.
  const auto check_ring = [&](const auto& owners, Ref owner_ref, Ref last,
                              const auto& children, bool inactive,
                              std::size_t child_kind, const char* name) {
    if (last == kNoRef) return;
    const std::string_view owner_id =
        payload_id(owners.pool.payload(owner_ref));
    if (!children.pool.holds(last)) {
      findings.fail(name, "s of ", quote(owner_id), ": the ring's last is no ",
                    name);
      return;
    }
    using Child = typename std::remove_cvref_t<decltype(children)>::Stored;
    // Seqs of stored records start above 0, so a node with seq 0 in a ring fails the order test at
    // the first step already.
    std::uint32_t previous_seq = 0;
    std::size_t steps = 0;
    Ref ref = children.pool.at(last).next;
    while (!findings.any()) {
      if (!children.pool.holds(ref)) {
        findings.fail(name, "s of ", quote(owner_id), ": the ring leads to no ",
                      name);
        return;
      }
      const auto& child = children.pool.at(ref);
      const Payload& payload = children.pool.payload(ref);
      const std::string_view id = payload_id(payload);
      if (child.owner != owner_ref)
        findings.fail(name, " ", quote(id), ": in a ring of another owner");
      if (child.seq <= previous_seq)
        findings.fail(name, " ", quote(id), ": ring out of first-store order");
      if (Traits<Child>::inactive(payload) != inactive)
        findings.fail(name, " ", quote(id), ": in the ring of the other flag");
      previous_seq = child.seq;
      ++in_rings[child_kind];
      // The last member is counted and checked before the walk ends, so a ring of one record still
      // adds 1.
      if (ref == last) return;
      if (++steps > children.pool.size()) {
        findings.fail(name, "s of ", quote(owner_id),
                      ": the ring never comes back to its last");
        return;
      }
      ref = child.next;
    }
  };
  recipients_.pool.for_each([&](Ref ref) {
    check_ring(recipients_, ref, recipients_.pool.at(ref).last_child, packages_,
               false, 1, "package");
  });
  packages_.pool.for_each([&](Ref ref) {
    check_ring(packages_, ref, packages_.pool.at(ref).last_child, items_, false,
               2, "item");
    check_ring(packages_, ref, packages_.pool.at(ref).last_inactive, items_,
               true, 2, "item");
  });

  const auto check_owned = [&](const auto& children, const auto& owners,
                               std::size_t child_kind, const char* name) {
    std::size_t stored = 0;
    children.pool.for_each([&](Ref ref) {
      const auto& node = children.pool.at(ref);
      if (node.seq == 0) return;
      ++stored;
      if (!owners.pool.holds(node.owner))
        findings.fail(name, " ", quote(payload_id(children.pool.payload(ref))),
                      ": stored without an owner");
    });
    // Catches stored records that hang in no ring: 5 stored items with 4 found in rings is a fault
    // even if each ring looks right by itself.
    if (stored != in_rings[child_kind])
      findings.fail(name, "s: ", stored, " stored, ", in_rings[child_kind],
                    " in rings");
  };
  check_owned(packages_, recipients_, 1, "package");
  check_owned(items_, packages_, 2, "item");

  // 6: order indexes.
  const auto check_order = [&](const auto& own, const char* name) {
    // The index's own structure is checked before it is walked, and a fault in it ends the check
    // of this kind.
    if (const char* fault = own.order.shape_fault()) {
      findings.fail(name, "s in first-store order: ", fault);
      return;
    }
    std::size_t stored = 0;
    own.pool.for_each([&](Ref ref) { stored += own.pool.at(ref).seq != 0; });
    // Equal counts, together with the checks below that entries are stored and rise strictly in
    // seq, mean that each stored record is listed exactly once.
    if (own.order.size() != stored)
      findings.fail(name, "s in first-store order: ", own.order.size(),
                    " entries, ", stored, " stored");
    std::uint32_t previous_seq = 0;
    own.order.for_each([&](Ref ref) {
      // for_each runs to the end, so after a finding the remaining entries are skipped here.
      if (findings.any()) return;
      if (!own.pool.holds(ref) || own.pool.at(ref).seq == 0) {
        findings.fail(name, "s in first-store order: entry ", ref,
                      " names no stored ", name);
        return;
      }
      if (own.pool.at(ref).seq <= previous_seq)
        findings.fail(name, " ", quote(payload_id(own.pool.payload(ref))),
                      ": out of first-store order in its listing");
      previous_seq = own.pool.at(ref).seq;
    });
  };
  check_order(recipients_, "recipient");
  check_order(packages_, "package");
  check_order(items_, "item");
  return findings.take();
}

// Writes the whole content as text, one line per node, placeholders and tombstones included,
// followed by one listing line per kind.
std::string Store::dump() const {
  std::vector<std::string> lines;
  const auto members = [](const auto& children, Ref last) {
    std::string text;
    for (RingCursor cursor(children.pool, last); !cursor.done();
         cursor.advance()) {
      text += ' ' + std::to_string(children.pool.at(cursor.ref()).seq) + ':' +
              quote(payload_id(children.pool.payload(cursor.ref())));
    }
    return text;
  };
  const auto head = [](const char* name, const auto& own, Ref ref) {
    return std::string(name) + ' ' + quote(payload_id(own.pool.payload(ref))) +
           " seq " + std::to_string(own.pool.at(ref).seq) + " v" +
           std::to_string(payload_version(own.pool.payload(ref)));
  };
  // Placeholders and tombstones have no owner and show a dash.
  const auto owner_of = [](const auto& owners, Ref owner) {
    return owner == kNoRef ? std::string("-")
                           : quote(payload_id(owners.pool.payload(owner)));
  };
  recipients_.pool.for_each([&](Ref ref) {
    lines.push_back(head("recipient", recipients_, ref) + " [" +
                    members(packages_, recipients_.pool.at(ref).last_child) +
                    " ]");
  });
  packages_.pool.for_each([&](Ref ref) {
    const auto& node = packages_.pool.at(ref);
    lines.push_back(head("package", packages_, ref) + " of " +
                    owner_of(recipients_, node.owner) + " [" +
                    members(items_, node.last_child) + " ] inactive [" +
                    members(items_, node.last_inactive) + " ]");
  });
  items_.pool.for_each([&](Ref ref) {
    const auto item = view<Item>(ref);
    lines.push_back(head("item", items_, ref) + " in " +
                    owner_of(packages_, items_.pool.at(ref).owner) +
                    (value_of<&Item::active>(item) ? " active" : " inactive"));
  });
  const auto listing = [&](const char* name, const auto& own) {
    std::string line = std::string(name) + " listing [";
    own.order.for_each([&](Ref ref) {
      line += ' ' + quote(payload_id(own.pool.payload(ref)));
    });
    lines.push_back(line + " ]");
  };
  listing("recipient", recipients_);
  listing("package", packages_);
  listing("item", items_);
  // Sorting makes the text independent of the order in which the pools hand out their nodes. The
  // last seq is added afterwards and so stays at the end.
  std::ranges::sort(lines);
  std::string text;
  for (const std::string& line : lines) text += line + '\n';
  return text + "last seq " + std::to_string(last_seq_) + '\n';
}

// The template bodies are in this source file, so other translation units can link only to the
// instances named here. A further record kind needs its line in each group.
template UpsertOutcome Store::upsert(const Recipient&, std::int64_t);
template UpsertOutcome Store::upsert(const Package&, std::int64_t);
template UpsertOutcome Store::upsert(const Item&, std::int64_t);
template EraseOutcome Store::erase<Recipient>(std::string_view, std::int64_t);
template EraseOutcome Store::erase<Package>(std::string_view, std::int64_t);
template EraseOutcome Store::erase<Item>(std::string_view, std::int64_t);
template std::optional<Recipient> Store::get(std::string_view) const;
template std::optional<Package> Store::get(std::string_view) const;
template std::optional<Item> Store::get(std::string_view) const;
template Page<Recipient> Store::list(std::uint32_t, std::size_t) const;
template Page<Package> Store::list(std::uint32_t, std::size_t) const;
template Page<Item> Store::list(std::uint32_t, std::size_t) const;
template void Store::set_version<Recipient>(std::string_view, std::int64_t);
template void Store::set_version<Package>(std::string_view, std::int64_t);
template void Store::set_version<Item>(std::string_view, std::int64_t);

}  // namespace service::internal
