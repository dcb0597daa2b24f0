// Listing: every record once, in first-stored order, across pages; what
// writes between pages do to a walk; cursors that are not cursors; counts;
// and the block index beneath, through churn that splits and merges its
// blocks.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "db/internal/order_index.hpp"
#include "model.hpp"
#include "test_support.hpp"

namespace service {
namespace {

using testing_support::erased;
using testing_support::ids;
using testing_support::item;
using testing_support::numbered;
using testing_support::package;
using testing_support::recipient;
using testing_support::updated;

// Walks every page of the items' listing with `limit`; fails the test when
// a page but the last is not full, or the last one claims more.
std::vector<std::string> walk_items(const Repository& repository,
                                    std::size_t limit) {
  // Collects ids page by page, feeding each page's cursor into the next request. An empty cursor
  // starts at the beginning of the listing.
  std::vector<std::string> listed;
  std::string cursor;
  for (;;) {
    const Page<Item> page = repository.list_items(cursor, limit);
    for (const Item& record : page.records) listed.push_back(record.id);
    // A page without a cursor ends the walk, so the size check below applies only to pages that
    // promise more.
    if (!page.next) break;
    // A limit of 0 is expected to act as 1; a page of no records would leave the walk where it
    // was.
    EXPECT_EQ(page.records.size(), std::max<std::size_t>(limit, 1));
    cursor = *page.next;
  }
  return listed;
}

// 1000 items, enough for several blocks of the index, of which every third
// was erased and every tenth of those stored again (taking a new place).
class ListTest : public testing::Test {
 protected:
  void SetUp() override {
    // Version 0 is expected for an id not yet stored, and the write makes it version 1.
    for (int n = 0; n < 1000; ++n) {
      ASSERT_EQ(repository_.upsert_item(item(numbered("i", n), "p"), 0),
                updated(1));
      order_.push_back(numbered("i", n));
    }
    // Erasing counts as a write, so each of these 334 records goes from version 1 to 2. The model
    // list drops the id together with its place.
    for (int n = 0; n < 1000; n += 3) {
      ASSERT_EQ(repository_.erase_item(numbered("i", n), 1), erased(2));
      std::erase(order_, numbered("i", n));
    }
    // Multiples of 30 are multiples of 3, so these 34 ids were all erased above and are stored
    // again over version 2. With them the listing holds 1000 - 334 + 34 = 700 records.
    for (int n = 0; n < 1000; n += 30) {
      ASSERT_EQ(repository_.upsert_item(item(numbered("i", n), "q"), 2),
                updated(3));
      // The id goes to the end of the model list, not back to its old place: item 0 now follows
      // item 998.
      order_.push_back(numbered("i", n));
    }
    ASSERT_EQ(RepositoryPeer::check_invariants(repository_), "");
  }

  Repository repository_;
  std::vector<std::string> order_;  // the ids in first-stored order
};

TEST_F(ListTest, AWalkListsEveryRecordOnceInFirstStoredOrder) {
  const std::size_t count = order_.size();
  // With 700 records, count / 7 gives seven full pages of 100, count - 1 leaves one record for a
  // second page, and count + 1 and above fit everything on one page. The largest size_t catches
  // arithmetic on the limit that would wrap around.
  const std::size_t limits[] = {
      0,         1,
      2,         7,
      count / 7, count - 1,
      count,     count + 1,
      1000,      std::numeric_limits<std::size_t>::max()};
  ASSERT_EQ(count % (count / 7), 0U);  // a walk whose last page is full
  for (const std::size_t limit : limits) {
    SCOPED_TRACE(numbered("limit ", limit));
    EXPECT_EQ(walk_items(repository_, limit), order_);
  }
  // The owners "p" and "q" are named by the items but were not stored themselves, so they add
  // nothing to the package count.
  EXPECT_EQ(repository_.counts(), (StoreCounts{0, 0, count}));
}

TEST_F(ListTest, PagesCarryWholeRecords) {
  // ASSERT on the size, since the lines below index both records.
  const Page<Item> page = repository_.list_items({}, 2);
  ASSERT_EQ(page.records.size(), 2U);
  EXPECT_TRUE(page.records[0] == *repository_.get_item(page.records[0].id));
  EXPECT_TRUE(page.records[1] == *repository_.get_item(page.records[1].id));
  // The first two places belong to items 1 and 2, which were never erased and so still name "p",
  // not the "q" of the items stored again.
  EXPECT_EQ(page.records[0].package_id, "p");
}

TEST_F(ListTest, WritesBetweenPagesShowWhereTheWalkHasNotBeen) {
  // The first six places hold items 1, 2, 4, 5, 7 and 8, none of them a multiple of 3, so each is
  // still at version 1 for the writes below.
  Page<Item> page = repository_.list_items({}, 3);
  ASSERT_EQ(ids(page.records),
            (std::vector<std::string>{order_[0], order_[1], order_[2]}));
  // Ahead of the walk: one record erased, one updated (keeping its
  // place), one erased and stored again; behind it: one erased and one
  // erased and stored again; and a new record.
  ASSERT_EQ(repository_.erase_item(order_[3], 1), erased(2));
  ASSERT_EQ(repository_.upsert_item(item(order_[4], "p", false), 1),
            updated(2));
  ASSERT_EQ(repository_.erase_item(order_[5], 1), erased(2));
  // Expecting version 0 is accepted over an erased record, yet its version goes on from 2 to 3 and
  // does not restart at 1. The write to order_[1] below expects 2 instead and gets the same
  // result.
  ASSERT_EQ(repository_.upsert_item(item(order_[5], "p"), 0), updated(3));
  ASSERT_EQ(repository_.erase_item(order_[0], 1), erased(2));
  ASSERT_EQ(repository_.erase_item(order_[1], 1), erased(2));
  ASSERT_EQ(repository_.upsert_item(item(order_[1], "p"), 2), updated(3));
  ASSERT_EQ(repository_.upsert_item(item("new", "p"), 0), updated(1));

  std::vector<std::string> rest;
  while (page.next) {
    // Only the cursor carries over from one page to the next, so these pages see all the writes
    // made above.
    page = repository_.list_items(*page.next, 3);
    for (const Item& record : page.records) rest.push_back(record.id);
  }
  // The first three ids were on the page already read and order_[3] is erased, so the rest starts
  // at index 4. The updated order_[4] stays in front.
  std::vector<std::string> wanted(order_.begin() + 4, order_.end());
  std::erase(wanted, order_[5]);
  // The tail follows the order of the writes: order_[5] was stored again before order_[1], and
  // "new" came last. The walk therefore meets order_[1] a second time, at its new place.
  wanted.push_back(order_[5]);
  wanted.push_back(order_[1]);
  wanted.emplace_back("new");
  EXPECT_EQ(rest, wanted);
}

TEST(ListingTest, EmptyListingsHaveOnePageAndNoCursor) {
  // This repository sees no write at all, while `emptied` below has been written to and holds
  // leftovers of erased and named records. Both must list the same nothing.
  Repository never_written;
  EXPECT_EQ(never_written.list_recipients(), Page<Recipient>{});
  EXPECT_EQ(never_written.list_packages({}, 0), Page<Package>{});
  EXPECT_EQ(never_written.list_items({}, 5), Page<Item>{});
  EXPECT_EQ(never_written.counts(), StoreCounts{});

  // Records named as owners only are not stored; erased ones are gone.
  Repository emptied;
  ASSERT_EQ(emptied.upsert_item(item("i", "p-only-named"), 0), updated(1));
  ASSERT_EQ(emptied.erase_item("i", 1), erased(2));
  EXPECT_EQ(emptied.list_items(), Page<Item>{});
  EXPECT_EQ(emptied.list_packages(), Page<Package>{});
  EXPECT_EQ(emptied.counts(), StoreCounts{});
}

TEST(ListingTest, ACursorNamesWhereItsPageEndedNotARecord) {
  Repository repository;
  for (const char* id : {"a", "b", "c"}) {
    ASSERT_EQ(repository.upsert_recipient(recipient(id), 0), updated(1));
  }
  const Page<Recipient> first = repository.list_recipients({}, 1);
  ASSERT_EQ(ids(first.records), std::vector<std::string>{"a"});
  // Erases both the record that the cursor's page ended with and the one that would have come
  // next. The cursor must still lead to "c", without looking up "a".
  ASSERT_EQ(repository.erase_recipient("a", 1), erased(2));
  ASSERT_EQ(repository.erase_recipient("b", 1), erased(2));
  const Page<Recipient> second = repository.list_recipients(*first.next, 1);
  EXPECT_EQ(ids(second.records), std::vector<std::string>{"c"});
  // "c" fills the page of one, but nothing follows it, so a full page alone must not yield a
  // cursor.
  EXPECT_EQ(second.next, std::nullopt);
}

TEST(ListingTest, EachKindListsItsOwnRecordsWithTheirOwners) {
  Repository repository;
  // "ghost" is never stored as a recipient. The package is listed all the same and still names it,
  // and "ghost" itself shows up neither in the recipients' listing nor in the counts.
  ASSERT_EQ(repository.upsert_package(package("p", "ghost", "Sent"), 0),
            updated(1));
  ASSERT_EQ(repository.upsert_recipient(recipient("r"), 0), updated(1));
  ASSERT_EQ(repository.upsert_item(item("i", "p", false), 0), updated(1));
  ASSERT_EQ(repository.upsert_package(package("q", "r"), 0), updated(1));
  ASSERT_EQ(repository.upsert_recipient(recipient("s"), 0), updated(1));
  // "s" is stored and then erased, so the recipients' listing and count must be left with "r"
  // alone.
  ASSERT_EQ(repository.erase_recipient("s", 1), erased(2));

  const Page<Package> packages = repository.list_packages();
  ASSERT_EQ(ids(packages.records), (std::vector<std::string>{"p", "q"}));
  EXPECT_EQ(packages.records[0].recipient_id, "ghost");
  EXPECT_EQ(packages.records[0].status, "Sent");
  EXPECT_EQ(packages.records[1].recipient_id, "r");
  EXPECT_EQ(ids(repository.list_recipients().records),
            std::vector<std::string>{"r"});
  const Page<Item> items = repository.list_items();
  ASSERT_EQ(items.records.size(), 1U);
  EXPECT_FALSE(items.records[0].active);  // inactive items are listed too
  EXPECT_EQ(repository.counts(), (StoreCounts{1, 2, 1}));
}

TEST(ListingTest, ATextThatIsNotACursorOfTheListingThrows) {
  Repository repository;
  ASSERT_EQ(repository.upsert_recipient(recipient("r"), 0), updated(1));
  ASSERT_EQ(repository.upsert_package(package("p", "r"), 0), updated(1));
  // A second recipient is needed so that a page of one has a successor and thus a cursor to take
  // apart.
  ASSERT_EQ(repository.upsert_recipient(recipient("s"), 0), updated(1));
  const std::string cursor = repository.list_recipients({}, 1).next.value();
  // A cursor is the letter of its kind followed by a decimal number. Keeping the number apart lets
  // the cases below spoil one part at a time.
  const std::string digits = cursor.substr(1);
  // Covers a wrong or missing letter, a sign, space or zero before the digits, trailing bytes, and
  // numbers out of range. 4294967296 is 2^32, one more than the largest number accepted below, and
  // the twenty nines do not even fit 64 bits. The empty text is absent because it means the start
  // of a listing.
  const std::string malformed[] = {"x",           "r",
                                   "p" + digits,  // a package cursor
                                   "i" + digits,  "R" + digits,
                                   "r-" + digits, "r+" + digits,
                                   "r0",          "r0" + digits,
                                   "r " + digits, cursor + " ",
                                   cursor + "x",  cursor + std::string(1, '\0'),
                                   "r4294967296", "r99999999999999999999",
                                   "\xff\xfe",    std::string(1, '\0')};
  for (const std::string& text : malformed) {
    SCOPED_TRACE(quote(text));
    EXPECT_THROW((void)repository.list_recipients(text), std::invalid_argument);
    // A repository without records must reject the text too, rather than return an empty page
    // before looking at it.
    EXPECT_THROW((void)Repository().list_recipients(text),
                 std::invalid_argument);
  }
  // A genuine recipient cursor is refused by the other two listings because its letter is not
  // theirs.
  EXPECT_THROW((void)repository.list_packages(cursor), std::invalid_argument);
  EXPECT_THROW((void)repository.list_items(cursor), std::invalid_argument);
  EXPECT_THROW((void)repository.list_items("p1"), std::invalid_argument);
  // Well formed, but past every record: an empty last page.
  EXPECT_EQ(repository.list_recipients("r4294967295"), Page<Recipient>{});
  EXPECT_EQ(Repository().list_items("i7"), Page<Item>{});
}

TEST(ListingTest, CountsFollowStoresErasesAndReCreations) {
  Repository repository;
  // Runs the write first and reads the counts afterwards, so each expectation below shows the
  // state its own write left behind.
  const auto counts_after = [&](const auto& write) {
    write();
    return repository.counts();
  };
  EXPECT_EQ(counts_after([&] {
              (void)repository.upsert_item(item("i", "p"), 0);  // p named
            }),
            (StoreCounts{0, 0, 1}));
  EXPECT_EQ(counts_after(
                [&] { (void)repository.upsert_package(package("p", "r"), 0); }),
            (StoreCounts{0, 1, 1}));
  // An update replaces a record already counted, so the count stays put while the item moves to
  // version 2.
  EXPECT_EQ(
      counts_after([&] { (void)repository.upsert_item(item("i", "p"), 1); }),
      (StoreCounts{0, 1, 1}));
  // Erasing the package leaves its item stored and counted, although the item's owner is gone.
  EXPECT_EQ(counts_after([&] { (void)repository.erase_package("p", 1); }),
            (StoreCounts{0, 0, 1}));
  // Erasing what is already erased must not take the count down a second time.
  EXPECT_EQ(counts_after([&] { (void)repository.erase_package("p", 2); }),
            (StoreCounts{0, 0, 1}));
  EXPECT_EQ(counts_after([&] {
              // The expected versions follow from the writes above: "p" was left at 2 by its
              // erase, "r" was only named and so is at 0, and "i" is at 2 after two upserts. One
              // batch thus raises two counts and lowers the third.
              WriteBatch batch;
              batch.upsert_package(package("p", "r"), 2);
              batch.upsert_recipient(recipient("r"), 0);
              batch.erase_item("i", 2);
              (void)repository.apply(std::move(batch));
            }),
            (StoreCounts{1, 1, 0}));
}

TEST(ListingTest, ConcurrentRepositoryListsAndCountsTheSame) {
  Repository plain;
  for (int n = 0; n < 5; ++n) {
    ASSERT_EQ(plain.upsert_package(package(numbered("p", n), "r"), 0),
              updated(1));
  }
  // Built from a copy, so that `plain` stays usable as the reference.
  const ConcurrentRepository concurrent{Repository(plain)};
  EXPECT_EQ(concurrent.list_packages({}, 2), plain.list_packages({}, 2));
  // The cursor comes from one repository and is used on the other as well: it holds a place in the
  // order and is not tied to the object that issued it.
  const auto next = plain.list_packages({}, 2).next;
  EXPECT_EQ(concurrent.list_packages(*next, 9), plain.list_packages(*next, 9));
  EXPECT_EQ(concurrent.list_recipients(), plain.list_recipients());
  EXPECT_EQ(concurrent.list_items(), plain.list_items());
  EXPECT_EQ(concurrent.counts(), (StoreCounts{0, 5, 0}));
  EXPECT_THROW((void)concurrent.list_items("p1"), std::invalid_argument);
}

TEST(ListingRenderTest, PagesAndCountsRender) {
  // The cursor text is made up, as rendering only prints it. The optional fields left out of the
  // package must appear as None.
  const Page<Package> page{{Package{.id = "p", .recipient_id = "r"}}, "p12"};
  EXPECT_EQ(checks::rendered(page),
            R"(Page { records: [Package { id: "p", recipient_id: "r", )"
            R"(status: None, note: None, labels: [], version: 0 }], )"
            R"(next: Some("p12") })");
  EXPECT_EQ(checks::rendered(Page<Item>{}), "Page { records: [], next: None }");
  EXPECT_EQ(checks::rendered(Page<Recipient>{}),
            "Page { records: [], next: None }");
  EXPECT_EQ(checks::rendered(StoreCounts{1, 2, 4}),
            "StoreCounts { recipients: 1, packages: 2, items: 4 }");
}

// Many records, each erased and stored again now and then, so that the
// index's blocks fill, split off, empty and merge; walks of random limits
// against the model, and the invariants, all along.
TEST(ListingChurnTest, WalksAgreeWithTheModelThroughChurn) {
  // A fixed seed makes a failing run repeatable with the same compiler and library.
  std::mt19937 random(11);
  // Gives 0 to bound - 1. The bound must be at least 1, because bound - 1 would wrap around at 0.
  const auto pick = [&random](std::size_t bound) {
    return std::uniform_int_distribution<std::size_t>(0, bound - 1)(random);
  };
  Repository repository;
  model::Model reference;
  // 12,000 writes over 1500 ids come to about eight per id, a third of them erases, so ids leave
  // the listing and return at its end many times.
  for (int step = 0; step < 12'000; ++step) {
    const std::string id = numbered("i", pick(1500));
    // The model supplies the expected version, and both sides get the same one, so their outcomes
    // can be compared directly.
    const std::int64_t version = reference.known_version<Item>(id);
    if (pick(3) == 0) {
      ASSERT_EQ(repository.erase_item(id, version),
                reference.erase<Item>(id, version));
    } else {
      // The owner and the active flag are drawn anew each time, so updates also move items between
      // packages and between active and inactive.
      const Item record = item(id, numbered("p", pick(4)), pick(2) == 0);
      ASSERT_EQ(repository.upsert_item(record, version),
                reference.upsert(reference.items, record, version));
    }
    // Holds after steps 999, 1999 and so on up to 11,999, which makes twelve full comparisons, the
    // last after the final write.
    if (step % 1000 == 999) {
      ASSERT_EQ(RepositoryPeer::check_invariants(repository), "")
          << "step " << step;
      const std::size_t limit = pick(400);
      // The body must run before the test, since an empty cursor stands for a walk not yet begun
      // as well as for one that is finished. No write happens inside the loop, so the whole walk
      // sees one state.
      do {
        const auto difference =
            model::list_and_compare<Item>(repository, reference, limit);
        ASSERT_FALSE(difference) << *difference;
      } while (!reference.walks[2].cursor.empty());
    }
  }
  EXPECT_EQ(repository.counts(), reference.counts());
}

// The index on its own: references that are their own seqs, appended in
// order and removed at random, against a plain sorted vector.
TEST(OrderIndexTest, KeepsItsEntriesAndItsShapeThroughChurn) {
  using internal::OrderIndex;
  using internal::Ref;
  std::mt19937 random(5);
  // With each reference serving as its own seq, the index can be tested without a pool to look
  // seqs up in.
  const auto seq_of = [](Ref ref) { return ref; };
  OrderIndex index;
  std::vector<Ref> held;
  // Numbers are handed out once and never reused, so appends stay in ascending order and `held`
  // stays sorted. Starting at 1 keeps 0 free as the point before all entries.
  Ref next = 1;
  const auto entries = [](const OrderIndex& of) {
    std::vector<Ref> found;
    of.for_each([&found](Ref ref) { found.push_back(ref); });
    return found;
  };
  for (int round = 0; round < 40; ++round) {
    // Grow by a run of appends, then remove a random share.
    const std::size_t appends = random() % 700;
    // The reservation covers the whole run of 0 to 699 appends, and spares are dropped only after
    // the last of them.
    index.reserve(appends);
    for (std::size_t n = 0; n < appends; ++n) {
      index.append(next, seq_of);
      held.push_back(next++);
    }
    index.drop_spares();
    // The check for empty avoids a remainder by zero. At most held.size() - 1 entries go, so a
    // round that starts its removals with entries keeps at least one.
    const std::size_t removals = held.empty() ? 0 : random() % held.size();
    for (std::size_t n = 0; n < removals; ++n) {
      const std::size_t at = random() % held.size();
      index.remove(held[at], held[at], seq_of);
      // Must follow the index's removal, which still reads held[at].
      held.erase(held.begin() + static_cast<std::ptrdiff_t>(at));
      // Checked after each single removal, so that a fault is caught at the step that caused it
      // and not hidden by later ones.
      ASSERT_EQ(index.shape_fault(), nullptr) << "round " << round;
    }
    ASSERT_EQ(entries(index), held);
    ASSERT_EQ(index.size(), held.size());
    // Every seeking point, walked to the end.
    for (Ref after = 0; after <= next;
         after += 1 + static_cast<Ref>(random() % 50)) {
      std::vector<Ref> walked;
      // Only entries strictly greater than `after` may appear, whether or not `after` itself is
      // still held. From the last number given onward the walk must be empty.
      for (auto at = index.upper_bound(after, seq_of); at != index.end();
           at = index.next(at)) {
        walked.push_back(index.at(at));
      }
      std::vector<Ref> wanted;
      std::ranges::copy_if(held, std::back_inserter(wanted),
                           [after](Ref ref) { return ref > after; });
      ASSERT_EQ(walked, wanted) << "after " << after;
    }
    // Copied after the removals, when blocks are unevenly filled, so the copy has to reproduce
    // both the entries and a valid shape.
    const OrderIndex copy = index;
    ASSERT_EQ(entries(copy), held);
    ASSERT_EQ(copy.shape_fault(), nullptr);
  }
}

}  // namespace
}  // namespace service
