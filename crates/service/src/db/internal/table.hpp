// The node pool and the id table behind each record kind of the repository.
// A pool hands out nodes by 32-bit reference and never moves them; the table
// maps an id to its node's reference by open addressing with linear probing.
// Neither locks: the repository that owns them says who may call what.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string_view>
#include <utility>
#include <vector>

#include "../../internal/assert.hpp"
#include "codec.hpp"

namespace service::internal {

// Defined by the tests alone, to reach the members of a Store and its pools.
struct StoreTestPeer;

// A node's place in its pool. kNoRef names no node.
using Ref = std::uint32_t;
inline constexpr Ref kNoRef = 0;

// The links of one node of kind Record: a stored record, or an id that is
// not stored (see the invariants in store.hpp). Each kind has only the links
// it uses; the node's payload lies beside them, in a parallel array of its
// pool's chunk, so that links pack at four-byte alignment.
template <typename Record>
struct Node;

template <>
struct Node<Recipient> {
  std::uint32_t seq = 0;    // first-store number; 0 while not stored
  Ref last_child = kNoRef;  // the last of its packages' ring
};

template <>
struct Node<Package> {
  std::uint32_t seq = 0;
  Ref owner = kNoRef;       // its recipient's node
  Ref next = kNoRef;        // the next package of that recipient's ring
  Ref last_child = kNoRef;  // the last of its active items' ring
  // Inactive items have a ring of their own, so that reads of a package's
  // active items never step over inactive ones.
  Ref last_inactive = kNoRef;  // the last of its inactive items' ring
};

template <>
struct Node<Item> {
  std::uint32_t seq = 0;
  Ref owner = kNoRef;  // its package's node
  Ref next = kNoRef;   // the next item of that package's ring
};

// Links are what every record pays for beside its payload: keep them tight.
static_assert(sizeof(Node<Recipient>) == 2 * sizeof(Ref));
static_assert(sizeof(Node<Package>) == 5 * sizeof(Ref));
static_assert(sizeof(Node<Item>) == 3 * sizeof(Ref));

// Nodes of kind Record in chunks of fixed size, so that a node never moves
// and a reference costs four bytes; each chunk holds its nodes' links and,
// beside them, their payloads. Freed nodes are reused: a free node has no
// payload, and its `seq` holds the next free node. Copying copies every
// payload; moving leaves the source empty.
template <typename Record>
class NodePool {
 public:
  using Links = Node<Record>;

  NodePool() = default;
  // Copies the nodes in use and the free ones among them, so that every
  // reference names the same record in the copy; chunks past the last node
  // handed out are not copied.
  NodePool(const NodePool& other) : NodePool() {
    // Delegation makes this object complete first, so that the destructor
    // frees what was copied when a later copy throws.
    const std::size_t chunks = chunks_for(other.end_);
    chunks_.reserve(chunks);
    for (std::size_t c = 0; c < chunks; ++c) {
      chunks_.push_back(std::make_unique<Chunk>());
      chunks_.back()->links = other.chunks_[c]->links;
    }
    end_ = other.end_;
    free_ = other.free_;
    free_count_ = other.free_count_;
    max_chunks_ = other.max_chunks_;
    for (Ref ref = 1; ref < end_; ++ref) {
      const Payload& source = other.payload(ref);
      if (source != nullptr) {
        const std::size_t size = payload_size<Record>(source.get());
        Payload& target = payload(ref);
        target.reset(new std::byte[size]);
        std::memcpy(target.get(), source.get(), size);
      }
    }
  }
  NodePool& operator=(const NodePool&) = delete;
  NodePool(NodePool&& other) noexcept
      : chunks_(std::move(other.chunks_)),
        end_(std::exchange(other.end_, 1)),
        free_(std::exchange(other.free_, kNoRef)),
        free_count_(std::exchange(other.free_count_, 0)),
        free_at_last_trim_(std::exchange(other.free_at_last_trim_, 0)),
        max_chunks_(other.max_chunks_) {}
  NodePool& operator=(NodePool&&) = delete;
  ~NodePool() = default;

  // The links and the payload of `ref`.
  // REQUIRES: `ref` was handed out by take() (it may have been released
  // since, for the free list's own use).
  [[nodiscard]] Links& at(Ref ref) noexcept {
    SERVICE_ASSERT(ref != kNoRef && ref < end_, "NodePool::at: no such node");
    return chunks_[ref >> kChunkBits]->links[ref & (kChunkSize - 1)];
  }
  [[nodiscard]] const Links& at(Ref ref) const noexcept {
    SERVICE_ASSERT(ref != kNoRef && ref < end_, "NodePool::at: no such node");
    return chunks_[ref >> kChunkBits]->links[ref & (kChunkSize - 1)];
  }
  [[nodiscard]] Payload& payload(Ref ref) noexcept {
    SERVICE_ASSERT(ref != kNoRef && ref < end_,
                   "NodePool::payload: no such node");
    return chunks_[ref >> kChunkBits]->payloads[ref & (kChunkSize - 1)];
  }
  [[nodiscard]] const Payload& payload(Ref ref) const noexcept {
    SERVICE_ASSERT(ref != kNoRef && ref < end_,
                   "NodePool::payload: no such node");
    return chunks_[ref >> kChunkBits]->payloads[ref & (kChunkSize - 1)];
  }

  // Makes sure that `count` more nodes can be taken without allocating.
  // Throws std::bad_alloc, or std::length_error past 2^32 - 1 nodes.
  void reserve(std::size_t count) {
    // Reference 0 lies in the first chunk but is never handed out.
    while (free_count_ +
               std::max(chunks_.size() * kChunkSize, std::size_t{end_}) - end_ <
           count) {
      if (chunks_.size() >= max_chunks_) {
        throw std::length_error("repository: too many records of one kind");
      }
      auto chunk = std::make_unique<Chunk>();
      chunks_.push_back(std::move(chunk));
    }
  }

  // Returns a fresh node with every link zero and no payload.
  // REQUIRES: a node was reserved and not taken since.
  [[nodiscard]] Ref take() noexcept {
    SERVICE_ASSERT(
        free_ != kNoRef || std::size_t{end_} < chunks_.size() * kChunkSize,
        "NodePool::take: no node reserved");
    if (free_ != kNoRef) {
      const Ref ref = free_;
      free_ = at(ref).seq;
      --free_count_;
      at(ref) = Links{};
      return ref;
    }
    return end_++;
  }

  // Frees `ref`'s payload and returns the node to the pool.
  // REQUIRES: `ref` is in use.
  void release(Ref ref) noexcept {
    SERVICE_ASSERT(payload(ref) != nullptr,
                   "NodePool::release: node not in use");
    payload(ref).reset();
    at(ref) = Links{.seq = free_};
    free_ = ref;
    ++free_count_;
  }

  // Whether `ref` names a node in use. Unlike at(), any value may be asked
  // about, so that the invariant checker can test references it does not
  // trust.
  [[nodiscard]] bool holds(Ref ref) const noexcept {
    return ref != kNoRef && ref < end_ &&
           chunks_[ref >> kChunkBits]->payloads[ref & (kChunkSize - 1)] !=
               nullptr;
  }

  // Calls `visit(Ref)` for every node in use.
  template <typename Visitor>
  void for_each(Visitor&& visit) const {
    for (Ref ref = 1; ref < end_; ++ref) {
      if (payload(ref) != nullptr) visit(ref);
    }
  }

  [[nodiscard]] std::size_t size() const noexcept {
    return end_ - 1 - free_count_;
  }

  // Whether trim() may give back chunks: most nodes handed out are free
  // again, and twice as many as when trim() last looked, so that the
  // looking costs O(1) a release, amortised.
  [[nodiscard]] bool worth_trimming() const noexcept {
    return free_count_ > 2 * size() + kChunkSize &&
           free_count_ >= 2 * free_at_last_trim_;
  }

  // Gives back the chunks past the last node in use. Costs O(nodes handed
  // out).
  void trim() noexcept {
    free_at_last_trim_ = free_count_;
    Ref end = end_;
    while (end > 1 && payload(end - 1) == nullptr) --end;
    const std::size_t chunks = chunks_for(end);
    if (chunks >= chunks_.size()) return;
    // The free list keeps only the nodes below the new end.
    Ref kept = kNoRef;
    std::size_t kept_count = 0;
    for (Ref ref = free_; ref != kNoRef;) {
      const Ref next = at(ref).seq;
      if (ref < end) {
        at(ref).seq = kept;
        kept = ref;
        ++kept_count;
      }
      ref = next;
    }
    free_ = kept;
    free_count_ = kept_count;
    free_at_last_trim_ = kept_count;
    // take() hands the nodes from the new end on out again as fresh ones;
    // those of the chunk that is kept still hold their free-list links.
    const Ref kept_end =
        static_cast<Ref>(std::min(std::size_t{end_}, chunks * kChunkSize));
    for (Ref ref = end; ref < kept_end; ++ref) at(ref) = Links{};
    end_ = end;
    chunks_.erase(chunks_.begin() + static_cast<std::ptrdiff_t>(chunks),
                  chunks_.end());
  }

  // The chunks held, for tests.
  [[nodiscard]] std::size_t chunk_count() const noexcept {
    return chunks_.size();
  }

 private:
  static constexpr unsigned kChunkBits = 10;
  static constexpr std::size_t kChunkSize = std::size_t{1} << kChunkBits;

  // The chunks that references below `end` lie in; none when no reference
  // was handed out.
  static std::size_t chunks_for(Ref end) noexcept {
    return end <= 1 ? 0 : ((std::size_t{end} - 1) >> kChunkBits) + 1;
  }
  // One chunk short of the whole 32-bit range, so that `end_` never wraps.
  static constexpr std::size_t kMaxChunks =
      (std::size_t{std::numeric_limits<Ref>::max()} + 1) / kChunkSize - 1;

  struct Chunk {
    std::array<Links, kChunkSize> links{};
    std::array<Payload, kChunkSize> payloads{};
  };

  // Reference 0 is never handed out: it is kNoRef.
  std::vector<std::unique_ptr<Chunk>> chunks_;
  Ref end_ = 1;  // the first reference never handed out
  Ref free_ = kNoRef;
  std::size_t free_count_ = 0;
  std::size_t free_at_last_trim_ = 0;
  // The most chunks to hold; tests lower it to reach the limit.
  std::size_t max_chunks_ = kMaxChunks;

  friend struct StoreTestPeer;
};

// Maps ids to node references. Each slot holds a tag byte (0 when empty,
// otherwise 0x80 | the hash's top seven bits, so that most probes never
// touch a node) and a reference. At most three quarters of the slots are
// used; an erase shifts later entries back instead of leaving tombstones.
// The caller hashes; `hash_of(Ref)` rehashes a stored entry's id.
class IdTable {
 public:
  IdTable() = default;
  IdTable(const IdTable& other)
      : tags_(copy_array(other.tags_, other.capacity_)),
        refs_(copy_array(other.refs_, other.capacity_)),
        capacity_(other.capacity_),
        size_(other.size_) {}
  // A copy with room for `other`'s entries only: rehashed when `other` is
  // larger than its entries need, else copied as it is.
  template <typename HashOf>
  IdTable(const IdTable& other, HashOf&& hash_of)
      : IdTable(other.capacity_ > capacity_for(other.size_) ? IdTable()
                                                            : IdTable(other)) {
    if (capacity_ == 0 && other.size_ != 0) {
      rehash_from(other, capacity_for(other.size_), hash_of);
    }
  }
  IdTable& operator=(const IdTable&) = delete;
  IdTable(IdTable&& other) noexcept
      : tags_(std::move(other.tags_)),
        refs_(std::move(other.refs_)),
        capacity_(std::exchange(other.capacity_, 0)),
        size_(std::exchange(other.size_, 0)) {}
  IdTable& operator=(IdTable&&) = delete;
  ~IdTable() = default;

  // Returns the reference whose id, as `id_of(Ref)` gives it, equals `id`,
  // or kNoRef.
  template <typename IdOf>
  [[nodiscard]] Ref find(std::string_view id, std::uint64_t hash,
                         IdOf&& id_of) const noexcept {
    if (capacity_ == 0) return kNoRef;
    const std::uint8_t tag = tag_of(hash);
    for (std::size_t slot = hash & mask();; slot = (slot + 1) & mask()) {
      if (tags_[slot] == 0) return kNoRef;
      if (tags_[slot] == tag && id_of(refs_[slot]) == id) return refs_[slot];
    }
  }

  // Makes sure that `count` more entries can be inserted without allocating.
  // Throws std::bad_alloc; the table is then unchanged.
  template <typename HashOf>
  void reserve(std::size_t count, HashOf&& hash_of) {
    const std::size_t needed = size_ + count;
    if (count == 0 || (needed <= capacity_ / 4 * 3 && capacity_ != 0)) return;
    std::size_t capacity = capacity_ == 0 ? kMinCapacity : capacity_;
    while (needed > capacity / 4 * 3) capacity *= 2;
    rehash_from(*this, capacity, hash_of);
  }

  // Whether the table is far larger than its entries need (three sixteenths
  // full or less) and shrink() would make it smaller, so that shrink() is
  // worth its rehash. A table of 16 slots never is: shrink() leaves at least
  // that many, and rehashing it into as many again would only cost every
  // write two allocations.
  [[nodiscard]] bool oversized() const noexcept {
    return size_ * 16 <= capacity_ * 3 && 2 * capacity_for(size_) < capacity_;
  }

  // Rehashes into twice the room its entries need, so that a few inserts
  // do not grow it again. Throws std::bad_alloc; the
  // table is then unchanged.
  template <typename HashOf>
  void shrink(HashOf&& hash_of) {
    rehash_from(*this, 2 * capacity_for(size_), hash_of);
  }

  // REQUIRES: room was reserved, and no entry has the same id.
  void insert(std::uint64_t hash, Ref ref) noexcept {
    SERVICE_ASSERT(capacity_ != 0 && size_ < capacity_ / 4 * 3,
                   "IdTable::insert: no room reserved");
    SERVICE_ASSERT(ref != kNoRef, "IdTable::insert: no node");
    std::size_t slot = hash & mask();
    while (tags_[slot] != 0) slot = (slot + 1) & mask();
    tags_[slot] = tag_of(hash);
    refs_[slot] = ref;
    ++size_;
  }

  // Removes the entry of `ref`, whose id hashes to `hash`.
  // REQUIRES: the table holds it.
  template <typename HashOf>
  void erase(Ref ref, std::uint64_t hash, HashOf&& hash_of) noexcept {
    SERVICE_ASSERT(size_ != 0 && reachable(ref, hash),
                   "IdTable::erase: entry not in the table");
    std::size_t hole = hash & mask();
    while (refs_[hole] != ref || tags_[hole] == 0) hole = (hole + 1) & mask();
    // Backward shift: an entry may move into the hole unless the hole lies
    // before its home slot on its probe path.
    for (std::size_t slot = (hole + 1) & mask(); tags_[slot] != 0;
         slot = (slot + 1) & mask()) {
      const std::size_t home = hash_of(refs_[slot]) & mask();
      const bool home_after_hole =
          ((slot - home) & mask()) < ((slot - hole) & mask());
      if (home_after_hole) continue;
      tags_[hole] = tags_[slot];
      refs_[hole] = refs_[slot];
      hole = slot;
    }
    tags_[hole] = 0;
    --size_;
  }

  [[nodiscard]] std::size_t size() const noexcept { return size_; }
  [[nodiscard]] std::size_t capacity() const noexcept { return capacity_; }

  // Calls `visit(Ref)` for every entry.
  template <typename Visitor>
  void for_each(Visitor&& visit) const {
    for (std::size_t slot = 0; slot < capacity_; ++slot) {
      if (tags_[slot] != 0) visit(refs_[slot]);
    }
  }

  // Whether `ref` sits where probing for `hash` finds it, with its tag.
  [[nodiscard]] bool reachable(Ref ref, std::uint64_t hash) const noexcept {
    if (capacity_ == 0) return false;
    for (std::size_t slot = hash & mask();; slot = (slot + 1) & mask()) {
      if (tags_[slot] == 0) return false;
      if (refs_[slot] == ref) return tags_[slot] == tag_of(hash);
    }
  }

 private:
  static constexpr std::size_t kMinCapacity = 8;

  // The least capacity that holds `count` entries at most three quarters
  // full.
  static std::size_t capacity_for(std::size_t count) noexcept {
    std::size_t capacity = kMinCapacity;
    while (count > capacity / 4 * 3) capacity *= 2;
    return capacity;
  }

  // Makes this table `source`'s entries at `capacity`, which holds them.
  // Throws std::bad_alloc; this table is then unchanged.
  template <typename HashOf>
  void rehash_from(const IdTable& source, std::size_t capacity,
                   HashOf&& hash_of) {
    SERVICE_ASSERT(source.size_ <= capacity / 4 * 3,
                   "IdTable::rehash_from: capacity too small");
    IdTable grown;
    grown.tags_ = std::make_unique<std::uint8_t[]>(capacity);  // zeroed
    grown.refs_ = std::make_unique_for_overwrite<Ref[]>(capacity);
    grown.capacity_ = capacity;
    for (std::size_t slot = 0; slot < source.capacity_; ++slot) {
      if (source.tags_[slot] != 0) {
        grown.insert(hash_of(source.refs_[slot]), source.refs_[slot]);
      }
    }
    tags_ = std::move(grown.tags_);
    refs_ = std::move(grown.refs_);
    capacity_ = capacity;
    size_ = grown.size_;
  }

  static std::uint8_t tag_of(std::uint64_t hash) noexcept {
    return static_cast<std::uint8_t>(0x80U | (hash >> 57));
  }
  [[nodiscard]] std::size_t mask() const noexcept { return capacity_ - 1; }

  template <typename T>
  static std::unique_ptr<T[]> copy_array(const std::unique_ptr<T[]>& source,
                                         std::size_t size) {
    if (size == 0) return nullptr;
    auto copy = std::make_unique_for_overwrite<T[]>(size);
    std::memcpy(copy.get(), source.get(), size * sizeof(T));
    return copy;
  }

  std::unique_ptr<std::uint8_t[]> tags_;
  std::unique_ptr<Ref[]> refs_;
  std::size_t capacity_ = 0;  // 0 or a power of two
  std::size_t size_ = 0;
};

}  // namespace service::internal
