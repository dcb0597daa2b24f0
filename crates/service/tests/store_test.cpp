// The free functions that reach every store alike: a read-merge-retry loop
// written once and run on both in-memory stores, what the functions hand
// over to a store's members and back from a store that can fail, and which
// types are stores.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "service.hpp"
#include "test_support.hpp"

namespace elsewhere {

// Reads the record of kind Record stored under `id` (nullopt when there is
// none), lets `merge` make from it the record to store, and stores that
// expecting the version read. When another writer came in between, does it
// again on what that writer stored, so that no one's change is lost. Returns
// the version stored, or the store's error.
template <typename Record, service::Store S, typename Merge>
std::expected<std::int64_t, service::ApiError> update(S& store,
                                                      std::string_view id,
                                                      Merge merge) {
  // There is no limit on the attempts: the loop ends when a write is stored or when either call
  // returns an error. For example, if it reads version 1 and another writer then stores version 2,
  // the upsert expecting 1 is refused, and the next pass reads 2 and stores 3.
  for (;;) {
    auto read = service::get<Record>(store, id);
    // Only a failed call ends the loop here. A missing record is a successful read that holds
    // nullopt, so it goes on to `merge`.
    if (!read) return std::unexpected(read.error());
    std::optional<Record> current = std::move(*read);
    // Read in a statement of its own because the next line moves `current` away, and the arguments
    // of one call are evaluated in no fixed order. A missing record gives 0, the version to expect
    // when creating.
    const std::int64_t version = current ? current->version : 0;
    auto outcome = service::upsert(store, merge(std::move(current)), version);
    if (!outcome) return std::unexpected(outcome.error());
    // Any outcome other than Updated falls through to another read, so `merge` can run several
    // times and must work from its argument each time.
    if (const auto* stored = std::get_if<service::Updated>(&*outcome)) {
      return stored->new_version;
    }
  }
}

// A store outside namespace service that fails every call with one error
// and notes the member each call reached, with its arguments.
class Recording {
 public:
  explicit Recording(service::ApiError error) : error_(std::move(error)) {}

  // The helpers below return a bare std::unexpected, which converts to Answer<T> for every T. That
  // lets one `fail` serve members with different answers.
  template <typename T>
  using Answer = std::expected<T, service::ApiError>;

  Answer<service::UpsertOutcome> upsert_recipient(service::Recipient record,
                                                  std::int64_t expected) {
    return wrote("upsert_recipient", std::move(record), expected);
  }
  Answer<service::UpsertOutcome> upsert_package(service::Package record,
                                                std::int64_t expected) {
    return wrote("upsert_package", std::move(record), expected);
  }
  Answer<service::UpsertOutcome> upsert_item(service::Item record,
                                             std::int64_t expected) {
    return wrote("upsert_item", std::move(record), expected);
  }
  Answer<service::EraseOutcome> erase_recipient(std::string_view id,
                                                std::int64_t expected) {
    return fail("erase_recipient", id, expected);
  }
  Answer<service::EraseOutcome> erase_package(std::string_view id,
                                              std::int64_t expected) {
    return fail("erase_package", id, expected);
  }
  Answer<service::EraseOutcome> erase_item(std::string_view id,
                                           std::int64_t expected) {
    return fail("erase_item", id, expected);
  }
  Answer<service::BatchOutcome> apply(service::WriteBatch batch) {
    // The size is taken before the batch is moved from, since afterwards it need not be the number
    // of writes passed in.
    const std::size_t size = batch.size();
    last_batch_ = std::move(batch);
    return fail("apply", size);
  }
  [[nodiscard]] Answer<std::optional<service::Recipient>> get_recipient(
      std::string_view id) const {
    return fail("get_recipient", id);
  }
  [[nodiscard]] Answer<std::optional<service::Package>> get_package(
      std::string_view id) const {
    return fail("get_package", id);
  }
  [[nodiscard]] Answer<std::optional<service::Item>> get_item(
      std::string_view id) const {
    return fail("get_item", id);
  }
  [[nodiscard]] Answer<std::optional<service::RecipientAggregate>>
  recipient_aggregate(std::string_view id) const {
    return fail("recipient_aggregate", id);
  }
  // The default limit shows up in the noted call, so the tests can tell that a listing made
  // without arguments used the member's defaults.
  [[nodiscard]] Answer<service::Page<service::Recipient>> list_recipients(
      std::string_view cursor = {}, std::size_t limit = 1000) const {
    return fail("list_recipients", cursor, limit);
  }
  [[nodiscard]] Answer<service::Page<service::Package>> list_packages(
      std::string_view cursor = {}, std::size_t limit = 1000) const {
    return fail("list_packages", cursor, limit);
  }
  [[nodiscard]] Answer<service::Page<service::Item>> list_items(
      std::string_view cursor = {}, std::size_t limit = 1000) const {
    return fail("list_items", cursor, limit);
  }
  // Left without noexcept on purpose of the checks below: service::counts must then not be
  // noexcept for this store either.
  [[nodiscard]] Answer<service::StoreCounts> counts() const {
    return fail("counts");
  }

  // Found by argument-dependent lookup alone, as a store's own overload is.
  friend Answer<service::RecipientSnapshot> recipient_snapshot(
      const Recording& store, std::string_view id) {
    // The noted name differs from that of the member recipient_aggregate, so a test can tell that
    // service::snapshot came here instead of building the snapshot from an aggregate.
    return store.fail("recipient_snapshot", id);
  }

  // The last call, as `member("text", 7)`.
  [[nodiscard]] const std::string& last_call() const { return last_call_; }

 private:
  // The quotes keep an empty cursor visible as "" and tell the text "7" from the number 7. A
  // std::string id lands here too, by conversion to string_view.
  static void describe(std::ostream& out, std::string_view text) {
    out << '"' << text << '"';
  }
  // Constrained to integral types so that one overload prints both the signed versions and the
  // unsigned sizes and limits.
  static void describe(std::ostream& out, std::integral auto number) {
    out << number;
  }

  // Keeps the record, as a store keeps what it stores.
  template <typename Record>
  std::unexpected<service::ApiError> wrote(std::string_view member,
                                           Record record,
                                           std::int64_t expected) {
    // The record is moved into the variant first, so the id on the next line has to be read from
    // there. std::get cannot throw, as Record is the alternative just assigned.
    last_written_ = std::move(record);
    return fail(member, std::get<Record>(last_written_).id, expected);
  }

  // Const because the reads are const members and end here as well. It notes the call before
  // returning, so last_call() is up to date once the member has answered.
  template <typename... Args>
  std::unexpected<service::ApiError> fail(std::string_view member,
                                          const Args&... args) const {
    std::ostringstream call;
    call << member << '(';
    // Empty for the first argument and ", " from then on, which gives `member("r", 3)` with two
    // arguments and `member()` with none.
    std::string_view separator;
    [[maybe_unused]] const auto add = [&](const auto& arg) {  // counts: none
      call << separator;
      describe(call, arg);
      separator = ", ";
    };
    (add(args), ...);
    call << ')';
    last_call_ = call.str();
    // Returns a copy of the error, so every later call fails with the same one.
    return std::unexpected(error_);
  }

  service::ApiError error_;
  // Mutable so that const reads can note their call just as writes do.
  mutable std::string last_call_;
  // Starts out as monostate: no record has been written yet.
  std::variant<std::monostate, service::Recipient, service::Package,
               service::Item>
      last_written_;
  service::WriteBatch last_batch_;
};

// Recording with one member taken away or answering in another type: not
// stores. Declared only, for the checks below.
struct WithoutCounts : Recording {
  // A declaration in the derived class hides the base's member of that name, so a call finds the
  // deleted function and not Recording::counts.
  void counts() const = delete;
};
// Only the error type differs, std::string in place of ApiError, so this checks that the error
// type matters too.
struct CountsWithAnotherError : Recording {
  [[nodiscard]] std::expected<service::StoreCounts, std::string> counts() const;
};
// A plain optional is an acceptable answer in itself, as Repository's get_recipient shows; what is
// wrong here is the kind of record inside it.
struct ItemsReadAsPackages : Recording {
  [[nodiscard]] std::optional<service::Package> get_item(
      std::string_view id) const;
};
// Point reads of items and nothing else.
struct OnlyItems {
  [[nodiscard]] std::optional<service::Item> get_item(
      std::string_view id) const;
};

// Whether each call can be made on a store of type S.
template <typename S>
concept Upserts =
    requires(S& store) { service::upsert(store, service::Recipient{}, 0); };
// Record has to be spelled out in the call, because an id and a version do not tell which kind is
// meant.
template <typename S, typename Record>
concept Erases = requires(S& store) { service::erase<Record>(store, "x", 0); };
template <typename S, typename Record>
concept Gets = requires(S& store) { service::get<Record>(store, "x"); };
// S may be a const type, which makes `store` a const reference. That is how the checks below show
// that reads need no mutable store.
template <typename S>
concept Reads = Gets<S, service::Item> && requires(S& store) {
  service::list<service::Item>(store);
  service::aggregate(store, "r");
  service::snapshot(store, "r");
  service::counts(store);
};

// Repository answers its point reads with plain values and Recording with std::expected; both
// forms have to satisfy the concept.
static_assert(service::Store<service::Repository>);
static_assert(service::Store<service::ConcurrentRepository>);
static_assert(service::Store<Recording>);
static_assert(!service::Store<int>);
static_assert(!service::Store<service::Repository*>);
// A batch has members named like a store's writes, such as upsert_item and erase_item, but that
// does not make it a store.
static_assert(!service::Store<service::WriteBatch>);
// Writes take the store by &, so a const store is none; reads take const&.
static_assert(!service::Store<const service::Repository>);
// The answer must be false and not a compile error, so the free function has to drop out through
// its constraints and not fail inside its body.
static_assert(!Upserts<const service::Repository>);
static_assert(Reads<const service::Repository>);
static_assert(Reads<const service::ConcurrentRepository>);
// Recording is a store, and each of these three differs from it in one member, so that member
// alone explains the refusal.
static_assert(!service::Store<WithoutCounts>);
static_assert(!service::Store<CountsWithAnotherError>);
static_assert(!service::Store<ItemsReadAsPackages>);
// Each call is usable where its member is, whatever else the type lacks.
static_assert(!service::Store<OnlyItems>);
static_assert(Gets<const OnlyItems, service::Item>);
static_assert(!Gets<const OnlyItems, service::Package>);
// Only the three kinds have members.
static_assert(Erases<service::Repository, service::Item>);
// As with const stores, an unknown kind has to make the call unavailable in its declaration for
// this to compile as false.
static_assert(!Erases<service::Repository, int>);
static_assert(!Gets<service::Repository, std::string>);
// The free function is noexcept for one store and not for the other, so its noexcept has to follow
// from the store.
static_assert(
    noexcept(service::counts(std::declval<const service::Repository&>())));
static_assert(!noexcept(service::counts(std::declval<const Recording&>())));

// Brings results with different value types down to one type, so that a single table can hold all
// the calls. Success gives nullopt, which never equals the expected error.
template <typename T>
std::optional<service::ApiError> error_of(
    const std::expected<T, service::ApiError>& result) {
  if (result) return std::nullopt;
  return result.error();
}

// Runs one free call per row against a store that always fails, then compares both the error that
// came back and the text of the member call that was noted.
TEST(StoreFunctionsTest, EachCallIsTheMembersWithItsArgumentsAndItsError) {
  const service::ApiError down{service::ApiError::Kind::Unavailable,
                               "server down"};
  Recording store(down);
  // The reads go through this const view of the same object, so `store` still sees the calls they
  // note.
  const Recording& view = store;
  // Holds two writes, which is what `apply(2)` in the table counts.
  service::WriteBatch batch;
  batch.upsert_recipient(service::Recipient{.id = "r"}, 0);
  batch.erase_item("i", 2);
  struct Case {
    std::function<std::optional<service::ApiError>()> call;
    std::string member;
  };
  const Case cases[] = {
      {[&] {
         return error_of(
             service::upsert(store, service::Recipient{.id = "r"}, 3));
       },
       R"(upsert_recipient("r", 3))"},
      {[&] {
         // A negative version reaches the member unchanged: the free functions pass on what they
         // are given and leave judging it to the store.
         return error_of(
             service::upsert(store, service::Package{.id = "p"}, -4));
       },
       R"(upsert_package("p", -4))"},
      {[&] {
         return error_of(service::upsert(store, service::Item{.id = "i"}, 5));
       },
       R"(upsert_item("i", 5))"},
      {[&] {
         return error_of(service::erase<service::Recipient>(store, "r", 6));
       },
       R"(erase_recipient("r", 6))"},
      {[&] {
         return error_of(service::erase<service::Package>(store, "p", 0));
       },
       R"(erase_package("p", 0))"},
      {[&] { return error_of(service::erase<service::Item>(store, "i", 8)); },
       R"(erase_item("i", 8))"},
      {[&] { return error_of(service::apply(store, batch)); }, "apply(2)"},
      {[&] { return error_of(service::get<service::Recipient>(view, "r")); },
       R"(get_recipient("r"))"},
      {[&] { return error_of(service::get<service::Package>(view, "p")); },
       R"(get_package("p"))"},
      {[&] { return error_of(service::get<service::Item>(view, "i")); },
       R"(get_item("i"))"},
      {[&] { return error_of(service::list<service::Recipient>(view)); },
       R"(list_recipients("", 1000))"},
      {[&] { return error_of(service::list<service::Package>(view, "c", 7)); },
       R"(list_packages("c", 7))"},
      {[&] { return error_of(service::list<service::Item>(view, "c")); },
       R"(list_items("c", 1000))"},
      {[&] { return error_of(service::aggregate(view, "r")); },
       R"(recipient_aggregate("r"))"},
      {[&] { return error_of(service::snapshot(view, "r")); },
       R"(recipient_snapshot("r"))"},
      {[&] { return error_of(service::counts(view)); }, "counts()"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.member);
    // Has to come before the check of last_call(), since the row's call is made only here.
    EXPECT_EQ(c.call(), down);
    EXPECT_EQ(store.last_call(), c.member);
  }
}

// The calls are unqualified although this is another namespace; the type of `store` brings in
// namespace service. Forms such as get<service::Item>(store, "i") rely on the C++20 rule that lets
// an explicit template argument list follow a name not yet known to be a template.
TEST(StoreFunctionsTest, ArgumentDependentLookupFindsThem) {
  service::Repository store;
  const service::Item lamp{.id = "i", .package_id = "p", .name = "Lamp"};
  EXPECT_EQ(upsert(store, lamp, 0), testing_support::updated(1));
  const auto read = get<service::Item>(store, "i");
  ASSERT_TRUE(read);
  ASSERT_TRUE(*read);
  EXPECT_EQ((*read)->name, "Lamp");
  EXPECT_EQ(list<service::Item>(store)->records.size(), 1U);
  // The item counts although its package "p" was never stored, and that missing package is not
  // counted.
  EXPECT_EQ(counts(store), (service::StoreCounts{0, 0, 1}));
  // The erase takes a version of its own: the item was stored at 1, so it is erased at 2.
  EXPECT_EQ(erase<service::Item>(store, "i", 1), testing_support::erased(2));
  EXPECT_EQ(apply(store, service::WriteBatch{}),
            service::BatchOutcome(service::Applied{}));
  // The two differ on an unknown recipient: an aggregate is empty, while a snapshot is a NotFound
  // error.
  EXPECT_EQ(aggregate(store, "r"), std::nullopt);
  EXPECT_EQ(snapshot(store, "r").error().kind,
            service::ApiError::Kind::NotFound);
}

TEST(StoreFunctionsTest, AStoresErrorEndsTheLoop) {
  const service::ApiError down{service::ApiError::Kind::Unavailable,
                               "server down"};
  Recording store(down);
  int merges = 0;
  const auto result = update<service::Recipient>(
      store, "r", [&](std::optional<service::Recipient> current) {
        ++merges;
        return std::move(current).value_or(service::Recipient{.id = "r"});
      });
  EXPECT_EQ(result, std::unexpected(down));
  // With no merge made and the read as the last call noted, the loop stopped before it tried to
  // write.
  EXPECT_EQ(merges, 0);
  EXPECT_EQ(store.last_call(), R"(get_recipient("r"))");
}

// A record of kind Record under `id`.
template <typename Record>
Record make(const std::string& id) {
  // The branches return different types, so they must be chosen at compile time; with a plain
  // `if`, every branch would have to convert to Record.
  if constexpr (std::is_same_v<Record, service::Recipient>) {
    return testing_support::recipient(id);
  } else if constexpr (std::is_same_v<Record, service::Package>) {
    return testing_support::package(id, "r");
  } else {
    return testing_support::item(id, "p");
  }
}

// `current` with `flag` added, or a new recipient `id` holding only it.
service::Recipient with_flag(std::optional<service::Recipient> current,
                             const std::string& id, const std::string& flag) {
  // The flag is appended, so the order of data_flags tells in which order the merges were stored.
  service::Recipient next =
      std::move(current).value_or(testing_support::recipient(id));
  next.data_flags.push_back(flag);
  return next;
}

template <typename S>
class InMemoryStoreTest : public testing::Test {
 protected:
  // GoogleTest builds a new fixture for each test, so each starts with an empty store; cases
  // looped over within one test share it.
  S store_;
};

class StoreNames {
 public:
  // GoogleTest calls this with the type's index, which is not needed here. A third type in
  // InMemoryStores would need a branch of its own, or it would be named ConcurrentRepository too.
  template <typename T>
  static std::string GetName(int) {
    if constexpr (std::is_same_v<T, service::Repository>) return "Repository";
    return "ConcurrentRepository";
  }
};
using InMemoryStores =
    testing::Types<service::Repository, service::ConcurrentRepository>;
TYPED_TEST_SUITE(InMemoryStoreTest, InMemoryStores, StoreNames);

// Follows one id through its life: created at 1, updated to 2, erased at 3 and created again at 4.
// The last step expects version 0 like any creation, yet the numbering goes on from the erase.
TYPED_TEST(InMemoryStoreTest, TheLoopCreatesUpdatesAndRecreatesEveryKind) {
  auto& store = this->store_;
  // Record appears in no parameter, so it cannot be deduced; the calls below therefore name
  // operator() with its template argument.
  const auto rules = [&]<typename Record>() {
    SCOPED_TRACE(testing::internal::GetTypeName<Record>());
    std::vector<std::optional<std::int64_t>> seen;  // the versions merged
    const auto merge = [&](std::optional<Record> current) {
      seen.push_back(current ? std::optional(current->version) : std::nullopt);
      return current.value_or(make<Record>("x"));
    };
    EXPECT_EQ(update<Record>(store, "x", merge), 1);
    EXPECT_EQ(update<Record>(store, "x", merge), 2);
    // A failed ASSERT returns from the lambda only, so the remaining kinds are still tried.
    ASSERT_EQ(service::erase<Record>(store, "x", 2),
              testing_support::erased(3));
    // Erased: it is made anew past the erase's version.
    EXPECT_EQ(update<Record>(store, "x", merge), 4);
    // One entry per update shows that nothing was retried, and the last nullopt shows that an
    // erased record reads as missing.
    EXPECT_EQ(seen, (std::vector<std::optional<std::int64_t>>{std::nullopt, 1,
                                                              std::nullopt}));
    const auto stored = service::get<Record>(store, "x");
    ASSERT_TRUE(stored);
    ASSERT_TRUE(*stored);
    EXPECT_EQ((*stored)->version, 4);
  };
  rules.template operator()<service::Recipient>();
  rules.template operator()<service::Package>();
  rules.template operator()<service::Item>();
  // All three kinds were stored under the same id "x" and each still counts once, so an id is
  // unique only within its kind.
  EXPECT_EQ(service::counts(store), (service::StoreCounts{1, 1, 1}));
}

// Makes the race happen without threads: `merge` runs between the loop's read and its write, so a
// write made inside it is exactly the one in between.
TYPED_TEST(InMemoryStoreTest, AWriteBetweenTheReadAndTheWriteIsMergedNotLost) {
  struct Case {
    const char* name;
    bool stored_before;
    std::int64_t version;  // what the loop stores in the end
  };
  // For "update" the record is at 1, the other writer stores 2, and the retry stores 3. For
  // "create" the other writer creates version 1, so expecting 0 conflicts, and the retry stores 2.
  const Case cases[] = {{"update", true, 3}, {"create", false, 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto& store = this->store_;
    // Each case uses its name as the id, so the two do not meet in the store they share.
    const std::string id = c.name;
    if (c.stored_before) {
      ASSERT_EQ(service::upsert(store, testing_support::recipient(id), 0),
                testing_support::updated(1));
    }
    int merges = 0;
    const auto result = update<service::Recipient>(
        store, id, [&](std::optional<service::Recipient> current) {
          // Only the first merge lets the other writer in. Doing so every time would make each
          // write conflict and the loop would not end.
          if (++merges == 1) {
            // Another writer comes in after the loop's read.
            const auto version = current ? current->version : 0;
            EXPECT_TRUE(service::upsert(store, with_flag(current, id, "theirs"),
                                        version));
          }
          // Moving `current` is left to this last use; the other writer's record above was made
          // from a copy.
          return with_flag(std::move(current), id, "mine");
        });
    EXPECT_EQ(result, c.version);
    EXPECT_EQ(merges, 2);
    const auto stored = service::get<service::Recipient>(store, id);
    ASSERT_TRUE(stored);
    ASSERT_TRUE(*stored);
    // "mine" appears once although it was merged twice, because the first result was refused and
    // the second began from a fresh read.
    EXPECT_EQ((*stored)->data_flags,
              (std::vector<std::string>{"theirs", "mine"}));
    EXPECT_EQ((*stored)->version, c.version);
  }
}

TYPED_TEST(InMemoryStoreTest, ListingsTakeTheMembersDefaultsAndExceptions) {
  auto& store = this->store_;
  service::WriteBatch batch;
  // One item more than the default limit of 1000, so the first listing has to leave exactly one
  // for a second page.
  for (int n = 0; n < 1001; ++n) {
    batch.upsert_item(
        testing_support::item(testing_support::numbered("i", n), "p"), 0);
  }
  ASSERT_TRUE(std::holds_alternative<service::Applied>(
      service::apply(store, std::move(batch)).value()));
  const auto first = service::list<service::Item>(store);
  ASSERT_TRUE(first);
  // The free function wraps the member's plain page in an expected; the page itself must be the
  // same, cursor included.
  EXPECT_EQ(*first, store.list_items());
  EXPECT_EQ(first->records.size(), 1000U);
  ASSERT_TRUE(first->next);
  const auto rest = service::list<service::Item>(store, *first->next);
  ASSERT_TRUE(rest);
  // As text, "i1000" sorts right after "i100", so finding it alone on the last page shows that the
  // listing does not go by the text of the ids.
  EXPECT_EQ(testing_support::ids(rest->records),
            std::vector<std::string>{"i1000"});
  EXPECT_EQ(rest->next, std::nullopt);
  // A cursor belongs to the kind it was made for. The exception the in-memory store throws passes
  // through the free function and is not turned into an ApiError.
  EXPECT_THROW((void)service::list<service::Recipient>(store, *first->next),
               std::invalid_argument);
  EXPECT_THROW((void)service::list<service::Item>(store, "nonsense", 3),
               std::invalid_argument);
}

TEST(ConcurrentStoreTest, WritersRacingThroughTheLoopLoseNoUpdate) {
  service::ConcurrentRepository store;
  constexpr int kWriters = 4;
  constexpr int kFlagsEach = 100;
  // 4 writers with 100 flags each make 400. The product is formed in std::size_t to match the
  // sizes it is compared with.
  constexpr std::size_t kFlags = std::size_t{kWriters} * kFlagsEach;
  std::vector<std::thread> writers;
  writers.reserve(kWriters);
  for (int w = 0; w < kWriters; ++w) {
    // `w` is captured by value because the loop changes it while threads run; `store` can be a
    // reference because the threads are joined before it goes away.
    writers.emplace_back([&store, w] {
      for (int n = 0; n < kFlagsEach; ++n) {
        // Gives names from "w0-0" to "w3-99", each used once, so a lost flag and a repeated one
        // can both be noticed.
        const std::string flag = testing_support::numbered(
            testing_support::numbered("w", w) + "-", n);
        const auto stored = update<service::Recipient>(
            store, "r", [&](std::optional<service::Recipient> current) {
              return with_flag(std::move(current), "r", flag);
            });
        EXPECT_TRUE(stored) << flag;
      }
    });
  }
  // All writers must be done before the record is read, or the totals below would be taken midway.
  for (std::thread& writer : writers) writer.join();
  const auto stored = store.get_recipient("r");
  ASSERT_TRUE(stored);
  const std::set<std::string> flags(stored->data_flags.begin(),
                                    stored->data_flags.end());
  // The three checks complement each other: 400 entries mean none was lost, 400 distinct ones that
  // none was added twice, and version 400 that each stored update raised the version by one while
  // refused writes did not.
  EXPECT_EQ(stored->data_flags.size(), kFlags);
  EXPECT_EQ(flags.size(), kFlags);
  EXPECT_EQ(stored->version, static_cast<std::int64_t>(kFlags));
}

}  // namespace elsewhere
