// The stored records of one kind in first-store order, as the references of
// their nodes in blocks of fixed size: what listings walk. Not installed; no
// locking, the store that owns one says who may call what.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "../../internal/assert.hpp"
#include "table.hpp"

namespace service::internal {

// References sorted by their nodes' seq, which the caller reads through
// `seq_of(Ref)`. A record joins at the end when it is first stored, or
// stored again after an erase, since it then takes the latest seq; it leaves
// from anywhere when it is erased. Blocks keep an entry's cost near four
// bytes while a removal moves at most one block's entries, and a walk of n
// entries touches O(n / kBlockSize + 1) blocks (see the invariants in
// store.hpp). Finding a seq costs O(log n).
//
// Copying copies the entries into as few blocks as hold them; moving leaves
// the source empty.
class OrderIndex {
 public:
  // An entry's place: its block and its slot there. end() is past the last.
  struct Position {
    std::size_t block = 0;
    std::size_t slot = 0;
    bool operator==(const Position&) const = default;
  };

  OrderIndex() = default;
  OrderIndex(const OrderIndex& other) : OrderIndex() {
    reserve(other.size_);
    other.for_each([this](Ref ref) { push(ref); });
    spares_.clear();
  }
  OrderIndex& operator=(const OrderIndex&) = delete;
  OrderIndex(OrderIndex&& other) noexcept
      : blocks_(std::move(other.blocks_)),
        spares_(std::move(other.spares_)),
        size_(std::exchange(other.size_, 0)) {}
  OrderIndex& operator=(OrderIndex&&) = delete;
  ~OrderIndex() = default;

  // The number of entries.
  [[nodiscard]] std::size_t size() const noexcept { return size_; }

  // Makes sure that the next `count` appends allocate nothing, whatever
  // removals come between them. Throws std::bad_alloc, leaving the entries
  // as they were.
  void reserve(std::size_t count) {
    // Appends fill the last block, then spares. Removals never shrink the
    // last block's room (it is never merged away), so this many suffice.
    const std::size_t room =
        blocks_.empty() ? 0 : kBlockSize - blocks_.back()->size;
    if (count <= room) return;
    const std::size_t blocks = (count - room + kBlockSize - 1) / kBlockSize;
    blocks_.reserve(blocks_.size() + blocks);
    spares_.reserve(blocks);
    while (spares_.size() < blocks) {
      spares_.push_back(std::make_unique_for_overwrite<Block>());
    }
  }

  // Gives back the blocks that reserve() set aside and no append took.
  void drop_spares() noexcept { spares_.clear(); }

  // Appends `ref`.
  // REQUIRES: room was reserved; `ref`'s seq is above every seq held.
  template <typename SeqOf>
  void append(Ref ref, SeqOf&& seq_of) noexcept {
    SERVICE_ASSERT(size_ == 0 || seq_of(last_entry()) < seq_of(ref),
                   "OrderIndex::append: a seq below one held");
    push(ref);
  }

  // Removes `ref`, whose seq is `seq`.
  // REQUIRES: `ref` is held.
  template <typename SeqOf>
  void remove(Ref ref, std::uint32_t seq, SeqOf&& seq_of) noexcept {
    // The first block whose last entry is not below `seq` holds it.
    const std::size_t filled = filled_blocks();
    std::size_t low = 0;
    std::size_t high = filled;
    while (low < high) {
      const std::size_t mid = low + (high - low) / 2;
      if (seq_of(last_of(mid)) < seq) {
        low = mid + 1;
      } else {
        high = mid;
      }
    }
    SERVICE_ASSERT(low < filled, "OrderIndex::remove: seq past every entry");
    Block& block = *blocks_[low];
    Ref* const first = block.refs.data();
    Ref* const found = std::lower_bound(
        first, first + block.size, seq,
        [&](Ref held, std::uint32_t wanted) { return seq_of(held) < wanted; });
    SERVICE_ASSERT(found != first + block.size && *found == ref,
                   "OrderIndex::remove: the entry is not held");
    std::move(found + 1, first + block.size, found);
    --block.size;
    --size_;
    rebalance(low);
  }

  // The position of the first entry whose seq is above `after`, or end().
  template <typename SeqOf>
  [[nodiscard]] Position upper_bound(std::uint32_t after,
                                     SeqOf&& seq_of) const noexcept {
    const std::size_t filled = filled_blocks();
    std::size_t low = 0;
    std::size_t high = filled;
    while (low < high) {
      const std::size_t mid = low + (high - low) / 2;
      if (seq_of(last_of(mid)) <= after) {
        low = mid + 1;
      } else {
        high = mid;
      }
    }
    if (low == filled) return end();
    const Block& block = *blocks_[low];
    const Ref* const first = block.refs.data();
    const Ref* const found = std::upper_bound(
        first, first + block.size, after,
        [&](std::uint32_t wanted, Ref held) { return wanted < seq_of(held); });
    return {low, static_cast<std::size_t>(found - first)};
  }

  [[nodiscard]] Position begin() const noexcept {
    return filled_blocks() == 0 ? end() : Position{0, 0};
  }
  [[nodiscard]] Position end() const noexcept { return {blocks_.size(), 0}; }

  // The entry at `position`. REQUIRES: position is not end().
  [[nodiscard]] Ref at(Position position) const noexcept {
    SERVICE_ASSERT(position.block < blocks_.size() &&
                       position.slot < blocks_[position.block]->size,
                   "OrderIndex::at: no entry there");
    return blocks_[position.block]->refs[position.slot];
  }

  // The position after `position`, or end(). REQUIRES: not end().
  [[nodiscard]] Position next(Position position) const noexcept {
    SERVICE_ASSERT(position.block < blocks_.size(),
                   "OrderIndex::next: past the end");
    if (position.slot + 1 < blocks_[position.block]->size) {
      return {position.block, position.slot + 1};
    }
    // Only the last block may be empty.
    const std::size_t block = position.block + 1;
    return block < filled_blocks() ? Position{block, 0} : end();
  }

  // Calls `visit(Ref)` for each entry, in order.
  template <typename Visitor>
  void for_each(Visitor&& visit) const {
    for (const auto& block : blocks_) {
      for (std::size_t slot = 0; slot < block->size; ++slot) {
        visit(block->refs[slot]);
      }
    }
  }

  // For the invariant checker: nullptr when the blocks keep their shape,
  // else what is wrong with it.
  [[nodiscard]] const char* shape_fault() const noexcept {
    std::size_t entries = 0;
    for (std::size_t block = 0; block < blocks_.size(); ++block) {
      const std::size_t size = blocks_[block]->size;
      entries += size;
      if (size > kBlockSize) return "a block holds more than it has room for";
      const bool last = block + 1 == blocks_.size();
      if (!last && size == 0) return "an empty block before the last";
      if (block + 2 < blocks_.size() &&
          size + blocks_[block + 1]->size <= kBlockSize) {
        return "two neighbouring blocks that fit in one";
      }
    }
    return entries == size_ ? nullptr : "the blocks' sizes miscounted";
  }

 private:
  // 253 entries and a count make 1016 bytes: with malloc's 8-byte header a
  // block fills a 1 KiB chunk.
  static constexpr std::size_t kBlockSize = 253;
  struct Block {
    std::uint32_t size = 0;
    std::array<Ref, kBlockSize> refs;  // the first `size` are entries
  };
  static_assert(sizeof(Block) + 8 == 1024);

  // Appends `ref` with no check of its seq (see append).
  void push(Ref ref) noexcept {
    if (blocks_.empty() || blocks_.back()->size == kBlockSize) {
      SERVICE_ASSERT(!spares_.empty() && blocks_.size() < blocks_.capacity(),
                     "OrderIndex::append: no room reserved");
      blocks_.push_back(std::move(spares_.back()));  // within capacity
      spares_.pop_back();
      blocks_.back()->size = 0;
    }
    Block& last = *blocks_.back();
    last.refs[last.size++] = ref;
    ++size_;
  }

  // The last entry. REQUIRES: there is one.
  [[nodiscard]] Ref last_entry() const noexcept {
    return last_of(filled_blocks() - 1);
  }

  // The blocks that hold entries: all but an empty last one.
  [[nodiscard]] std::size_t filled_blocks() const noexcept {
    return !blocks_.empty() && blocks_.back()->size == 0 ? blocks_.size() - 1
                                                         : blocks_.size();
  }
  [[nodiscard]] Ref last_of(std::size_t block) const noexcept {
    return blocks_[block]->refs[blocks_[block]->size - 1];
  }

  // Restores the shape after a removal from `block`: a block before the
  // last is merged into a neighbour short of the last when the two fit in
  // one, and leaves when it empties. The last block stays, even empty, so
  // that reserved room is never lost.
  void rebalance(std::size_t block) noexcept {
    if (block + 1 == blocks_.size()) return;
    const auto merge_into_previous = [this](std::size_t right) {
      Block& left = *blocks_[right - 1];
      const Block& moved = *blocks_[right];
      std::copy_n(moved.refs.begin(), moved.size,
                  left.refs.begin() + left.size);
      left.size += moved.size;
      blocks_.erase(blocks_.begin() + static_cast<std::ptrdiff_t>(right));
    };
    if (block > 0 &&
        blocks_[block - 1]->size + blocks_[block]->size <= kBlockSize) {
      merge_into_previous(block);
    } else if (blocks_[block]->size == 0) {
      blocks_.erase(blocks_.begin() + static_cast<std::ptrdiff_t>(block));
    } else if (block + 2 < blocks_.size() &&
               blocks_[block]->size + blocks_[block + 1]->size <= kBlockSize) {
      merge_into_previous(block + 1);
    }
  }

  std::vector<std::unique_ptr<Block>> blocks_;
  std::vector<std::unique_ptr<Block>> spares_;  // set aside by reserve()
  std::size_t size_ = 0;
};

}  // namespace service::internal
