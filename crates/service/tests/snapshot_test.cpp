/*
 * Checks how recipient_snapshot turns a recipient, its packages and their items into one flat
 * view. Each test fills an in-memory Repository through the store overloads, then reads the view
 * back through snapshot or calls recipient_snapshot directly for the error case. The order of the
 * store calls matters, because first-stored order decides which package is primary, which note is
 * used and how item names are listed. Several cases separate an absent optional from one that
 * holds an empty string, since only the absent one is passed over.
 */
#include "api/recipients.hpp"

#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "test_support.hpp"

namespace service {
namespace {

using testing_support::numbered;

using testing_support::item;
using testing_support::package;
using testing_support::updated;
using Names = std::vector<std::string>;

// GoogleTest builds a new fixture for each test, so every test starts with an empty repository and
// may reuse ids such as "r" and "p".
class SnapshotTest : public testing::Test {
 protected:
  // Stores a record under a new id. Version 1 is demanded, so storing the same id twice in a test
  // fails here; updates call the repository directly with the stored version. A failed ASSERT
  // leaves only this helper, and the test goes on.
  void store(Recipient record) {
    ASSERT_EQ(repository_.upsert_recipient(std::move(record), 0), updated(1));
  }
  void store(Package record) {
    ASSERT_EQ(repository_.upsert_package(std::move(record), 0), updated(1));
  }
  void store(Item record) {
    ASSERT_EQ(repository_.upsert_item(std::move(record), 0), updated(1));
  }
  // Reads a snapshot that is expected to exist. If it does not, the failure is recorded and an
  // empty snapshot is returned, so the caller's checks still run without touching a missing value.
  [[nodiscard]] RecipientSnapshot snapshot(std::string_view id = "r") const {
    auto result = recipient_snapshot(repository_, id);
    EXPECT_TRUE(result.has_value());
    return result.value_or(RecipientSnapshot{});
  }

  Repository repository_;
};

TEST_F(SnapshotTest, MissingRecipientIsNotFoundWithTheIdAsPassed) {
  store(package("p", "ghost"));  // names "ghost" without storing it
  // The last id is given its length, 5, because it holds a NUL that would otherwise end it after
  // three characters. Ids must reach the message whole: not trimmed, escaped or cut.
  for (const std::string_view id :
       {std::string_view("r-9"), std::string_view(""), std::string_view(" r "),
        std::string_view("ghost"), std::string_view("a\"b\0c", 5)}) {
    SCOPED_TRACE(quote(id));
    const auto result = recipient_snapshot(repository_, id);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(),
              (ApiError{ApiError::Kind::NotFound,
                        "recipient " + std::string(id) + " not found"}));
  }
  std::ostringstream out;
  out << recipient_snapshot(repository_, "r-9").error();
  EXPECT_EQ(out.str(), R"(NotFound("recipient r-9 not found"))");
}

TEST_F(SnapshotTest, CopiesTheRecipientsOwnFields) {
  store(Recipient{.id = "r",
                  .project_item_id = "never shown",
                  .detail_a = "a",
                  .detail_b = "b",
                  .handle = "hand",
                  .handle_number = "42",
                  .data_flags = {"x", "y"},
                  .contact_check = {.confirmed = true, .value = "c@d"},
                  .extra_slot = {.value = "slot"}});
  const RecipientSnapshot snap = snapshot();
  EXPECT_EQ(snap.recipient_id, "r");
  EXPECT_EQ(snap.display_name, "hand");
  EXPECT_EQ(snap.handle, "hand");
  EXPECT_EQ(snap.handle_number, "42");
  EXPECT_EQ(snap.detail_a, "a");
  EXPECT_EQ(snap.detail_b, "b");
  EXPECT_TRUE(snap.contact_confirmed);
  EXPECT_EQ(snap.contact_value, "c@d");
  EXPECT_EQ(snap.data_flags, (Names{"x", "y"}));
  // These stay unset even though extra_slot holds a value.
  EXPECT_FALSE(snap.placeholder_a);
  EXPECT_FALSE(snap.placeholder_b);
}

// The id stands in only when there is no handle at all. A handle of "" is present, so the display
// name is "" and not "empty".
TEST_F(SnapshotTest, DisplayNameIsTheHandleWhenPresentEvenEmpty) {
  store(Recipient{.id = "r"});
  store(Recipient{.id = "empty", .handle = ""});
  EXPECT_EQ(snapshot("r").display_name, "r");
  EXPECT_FALSE(snapshot("r").handle);
  EXPECT_EQ(snapshot("empty").display_name, "");
  EXPECT_EQ(snapshot("empty").handle, "");
}

TEST_F(SnapshotTest, RecipientWithoutPackages) {
  store(Recipient{.id = "r"});
  const RecipientSnapshot snap = snapshot();
  EXPECT_EQ(snap.package_count, 0U);
  EXPECT_EQ(snap.item_count, 0U);
  EXPECT_TRUE(snap.item_names.empty());
  EXPECT_TRUE(snap.all_item_names.empty());
  EXPECT_TRUE(snap.current_package_items.empty());
  EXPECT_TRUE(snap.notes.empty());
  EXPECT_FALSE(snap.package_status);
  EXPECT_FALSE(snap.current_package_id);
  EXPECT_FALSE(snap.current_package_status);
}

// Stale needs a flag that equals "stale" exactly: another case, a space or a trailing NUL byte
// does not match. Partial data needs only one flag of any text, even "", so a stale recipient is
// partial too.
TEST_F(SnapshotTest, DataFlagsDecideStaleAndPartialData) {
  const struct {
    Names flags;
    bool stale;
    bool partial;
  } cases[] = {
      {{}, false, false},
      {{"shopify_customer_id"}, false, true},
      {{"stale"}, true, true},
      {{"Stale"}, false, true},
      {{" stale"}, false, true},
      {{"stale "}, false, true},
      {{""}, false, true},
      {{"other", "stale"}, true, true},
      {{std::string("stale\0", 6)}, false, true},
  };
  for (const auto& c : cases) {
    // The case's index makes a separate id, since store accepts each id only once.
    const std::string id = numbered("r", &c - cases);
    store(Recipient{.id = id, .data_flags = c.flags});
    SCOPED_TRACE(id);
    const RecipientSnapshot snap = snapshot(id);
    EXPECT_EQ(snap.stale, c.stale);
    EXPECT_EQ(snap.partial_data, c.partial);
    EXPECT_EQ(snap.data_flags, c.flags);
  }
}

// Package "none" comes first but has no status, so it is passed over. Package "empty" has the
// status "", which counts as one, and so it wins over the later "Sent". Only the current package's
// items depend on this choice; names and counts cover all three packages.
TEST_F(SnapshotTest, PrimaryIsTheFirstPackageWithAStatus) {
  store(Recipient{.id = "r"});
  store(package("none", "r"));
  store(package("empty", "r", ""));
  store(package("sent", "r", "Sent"));
  store(item("i-none", "none", true, "from none"));
  store(item("i-empty", "empty", true, "from empty"));
  store(item("i-sent", "sent", true, "from sent"));
  const RecipientSnapshot snap = snapshot();
  EXPECT_EQ(snap.current_package_id, "empty");
  EXPECT_EQ(snap.package_status, "");
  EXPECT_EQ(snap.current_package_status, "");
  EXPECT_EQ(snap.current_package_items, Names{"from empty"});
  const Names all = {"from none", "from empty", "from sent"};
  EXPECT_EQ(snap.item_names, all);
  EXPECT_EQ(snap.all_item_names, all);
  EXPECT_EQ(snap.package_count, 3U);
  EXPECT_EQ(snap.item_count, 3U);
}

// The fallback package supplies the current items, but its id is not reported: current_package_id
// stays unset along with the statuses.
TEST_F(SnapshotTest, WithoutAnyStatusTheFirstPackageIsPrimary) {
  store(Recipient{.id = "r"});
  store(package("first", "r"));
  store(package("second", "r"));
  store(item("i2", "second", true, "two"));
  store(item("i1", "first", true, "one"));
  const RecipientSnapshot snap = snapshot();
  EXPECT_FALSE(snap.current_package_id);
  EXPECT_FALSE(snap.package_status);
  EXPECT_FALSE(snap.current_package_status);
  EXPECT_EQ(snap.current_package_items, Names{"one"});
  // Names follow the order in which the items were stored, not that of their packages: "two" went
  // in before "one", though its package is second.
  EXPECT_EQ(snap.item_names, (Names{"two", "one"}));
}

// The note is chosen apart from the primary package. "shipped" is primary but has no note, so the
// search moves on to "noted", whose empty note is present and ends it before "later".
TEST_F(SnapshotTest, NoteComesFromTheFirstPackageWithOne) {
  store(Recipient{.id = "r"});
  store(package("shipped", "r", "Sent"));
  store(package("noted", "r", std::nullopt, ""));
  store(package("later", "r", std::nullopt, "not this one"));
  const RecipientSnapshot snap = snapshot();
  EXPECT_EQ(snap.current_package_id, "shipped");
  ASSERT_EQ(snap.notes.size(), 1U);
  EXPECT_EQ(snap.notes[0].label, "");
  EXPECT_EQ(snap.notes[0].text, "");
  EXPECT_FALSE(snap.notes[0].reference);
}

// The package has a status and so is primary, yet its inactive item is missing from the current
// items as well as from the totals.
TEST_F(SnapshotTest, InactiveItemsCountNowhere) {
  store(Recipient{.id = "r"});
  store(package("p", "r", "Sent"));
  store(item("off", "p", false));
  const RecipientSnapshot snap = snapshot();
  EXPECT_EQ(snap.item_count, 0U);
  EXPECT_TRUE(snap.item_names.empty());
  EXPECT_TRUE(snap.all_item_names.empty());
  EXPECT_TRUE(snap.current_package_items.empty());
}

// A snapshot owns its data. All three records are changed and then the whole repository is
// replaced, so a snapshot that still referred to stored records would show new values or read
// freed memory.
TEST_F(SnapshotTest, StaysAsItWasWhenTheRepositoryChangesOrGoesAway) {
  store(Recipient{.id = "r", .handle = "old"});
  store(package("p", "r", "Sent"));
  store(item("i", "p", true, "thing"));
  const RecipientSnapshot before = snapshot();
  ASSERT_EQ(
      repository_.upsert_recipient(Recipient{.id = "r", .handle = "new"}, 1),
      updated(2));
  ASSERT_EQ(repository_.upsert_package(package("p", "r", "Lost"), 1),
            updated(2));
  ASSERT_EQ(repository_.upsert_item(item("i", "p", false), 1), updated(2));
  repository_ = Repository();
  EXPECT_EQ(before.display_name, "old");
  EXPECT_EQ(before.package_status, "Sent");
  EXPECT_EQ(before.item_names, Names{"thing"});
  EXPECT_EQ(before.item_count, 1U);
}

}  // namespace
}  // namespace service
