// Every value of the library prints in one form, whatever state the stream
// is in, resets the stream's width as standard inserters do, and compares by
// all of its fields.

#include <iomanip>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "service.hpp"

namespace service {
namespace {

// Prints on a fresh stream, so the result is the form under default flags, no width and a space as
// fill. The tests below compare against it.
template <typename T>
std::string rendered(const T& value) {
  std::ostringstream out;
  out << value;
  return out.str();
}

// Shared by the tests below; note and labels here stay unset, as do the details of kItem, so their
// None and [] are rendered too.
const Package kPackage{
    .id = "p-1", .recipient_id = "r-1", .status = "Not Shipped", .version = 1};
const Item kItem{.id = "i-1",
                 .package_id = "p-1",
                 .name = "Lamp",
                 .active = true,
                 .version = 3};

// Each expected text spells out a whole rendering, so a field that is added, dropped, renamed or
// moved in an inserter fails here. Absent texts print None while a stored empty one prints "", as
// in list_b. A kind cast from a number without a name prints that number, sign included: 7 gives
// Kind(7) and -1 gives Kind(-1).
TEST(RenderTest, EveryValueRendersInOneForm) {
  const struct {
    std::string obtained;
    std::string expected;
  } cases[] = {
      {rendered(kPackage),
       R"(Package { id: "p-1", recipient_id: "r-1", status: Some("Not Shipped"), note: None, labels: [], version: 1 })"},
      {rendered(kItem),
       R"(Item { id: "i-1", package_id: "p-1", name: "Lamp", detail_1: None, detail_2: None, active: true, version: 3 })"},
      {rendered(Recipient{.id = "r",
                          .handle = "a\nb",
                          .data_flags = {"x", "stale"},
                          .contact_check = {true, "m"},
                          .list_b = {""}}),
       R"(Recipient { id: "r", project_item_id: None, detail_a: None, detail_b: None, handle: Some("a\nb"), )"
       R"(handle_number: None, data_flags: ["x", "stale"], contact_check: ConfirmedText { confirmed: true, value: Some("m") }, )"
       R"(extra_slot: TextSlot { value: None }, version: 0, extra_1: None, extra_2: None, extra_3: None, list_a: [], list_b: [""] })"},
      {rendered(ConfirmedText{}),
       "ConfirmedText { confirmed: false, value: None }"},
      {rendered(TextSlot{"v"}), R"(TextSlot { value: Some("v") })"},
      {rendered(RecipientAggregate{
           .recipient = {.id = "r"}, .packages = {}, .items = {kItem}}),
       R"(RecipientAggregate { recipient: Recipient { id: "r", project_item_id: None, detail_a: None, )"
       R"(detail_b: None, handle: None, handle_number: None, data_flags: [], contact_check: ConfirmedText )"
       R"({ confirmed: false, value: None }, extra_slot: TextSlot { value: None }, version: 0, extra_1: None, )"
       R"(extra_2: None, extra_3: None, list_a: [], list_b: [] }, packages: [], items: [Item { id: "i-1", )"
       R"(package_id: "p-1", name: "Lamp", detail_1: None, detail_2: None, active: true, version: 3 }] })"},
      {rendered(SnapshotNote{.text = "fragile"}),
       R"(SnapshotNote { label: "", text: "fragile", reference: None })"},
      {rendered(RecipientSnapshot{.recipient_id = "r",
                                  .display_name = "r",
                                  .notes = {{.text = "n"}},
                                  .item_names = {"Lamp"},
                                  .package_count = 1}),
       R"(RecipientSnapshot { recipient_id: "r", display_name: "r", handle: None, handle_number: None, )"
       R"(detail_a: None, detail_b: None, placeholder_a: None, package_status: None, placeholder_b: None, )"
       R"(notes: [SnapshotNote { label: "", text: "n", reference: None }], item_names: ["Lamp"], stale: false, )"
       R"(contact_confirmed: false, contact_value: None, partial_data: false, package_count: 1, item_count: 0, )"
       R"(data_flags: [], all_item_names: [], current_package_id: None, current_package_items: [], )"
       R"(current_package_status: None })"},
      {rendered(health()),
       R"(HealthStatus { status: "ok", service_name: "tolvane-service" })"},
      {rendered(ApiError::Kind::Unavailable), "Unavailable"},
      {rendered(ApiError{ApiError::Kind::Refused, "no right"}),
       R"(Refused("no right"))"},
      {rendered(ApiError{ApiError::Kind::InDoubt, "lost"}),
       R"(InDoubt("lost"))"},
      {rendered(static_cast<ApiError::Kind>(7)), "Kind(7)"},
      {rendered(ApiError{static_cast<ApiError::Kind>(7), "m"}),
       R"(Kind(7)("m"))"},
      {rendered(ApiError{static_cast<ApiError::Kind>(-1), "m"}),
       R"(Kind(-1)("m"))"},
      {rendered(UpsertOutcome{Updated{1}}), "Updated { new_version: 1 }"},
      {rendered(BatchOutcome{BatchConflict{1, 0, 3}}),
       "BatchConflict { index: 1, expected: 0, actual: 3 }"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(c.obtained, c.expected);
  }
}

// Flags, width and fill that would change a formatted number or text.
void make_hostile(std::ostream& out) {
  // These settings would show in an inserter that streams its parts directly. Updated{255} would
  // come out as its 23-character opening padded with 17 stars to reach 40, followed by 0XFF
  // instead of 255.
  out << std::hex << std::showbase << std::uppercase << std::showpos
      << std::boolalpha << std::left << std::setfill('*') << std::setw(40);
}

// The width is consumed, as by every standard inserter; flags and fill stay.
template <typename T>
void expect_unaffected_by_stream_state(const T& value) {
  const std::string plain = rendered(value);
  std::ostringstream out;
  make_hostile(out);
  // Read after the hostile settings are in place, so the comparison below holds if the inserter
  // leaves the flags alone or puts them back, and fails if it resets them to the defaults.
  const auto flags = out.flags();
  out << value;
  EXPECT_EQ(out.str(), plain);
  EXPECT_EQ(out.flags(), flags);
  EXPECT_EQ(out.width(), 0);
  EXPECT_EQ(out.fill(), '*');
}

TEST(RenderTest, StreamStateChangesNoRenderingAndOnlyTheWidthIsReset) {
  // Numbers from ten up are used because hex changes their digits: 255 would read 0XFF, 16 would
  // read 0X10 and 10 would read 0XA.
  expect_unaffected_by_stream_state(UpsertOutcome{Updated{255}});
  expect_unaffected_by_stream_state(UpsertOutcome{Conflict{-1, 16}});
  expect_unaffected_by_stream_state(BatchOutcome{Applied{{10, 11}}});
  expect_unaffected_by_stream_state(BatchOutcome{BatchConflict{10, 0, 255}});
  expect_unaffected_by_stream_state(ApiError{ApiError::Kind::NotFound, "x"});
  expect_unaffected_by_stream_state(static_cast<ApiError::Kind>(10));
  expect_unaffected_by_stream_state(kPackage);
  expect_unaffected_by_stream_state(kItem);
  // The plain stream has no boolalpha and the hostile one has, so a flag streamed directly would
  // read 1 in one and true in the other.
  expect_unaffected_by_stream_state(
      Recipient{.id = "r", .contact_check = {true, {}}});
  expect_unaffected_by_stream_state(
      RecipientSnapshot{.package_count = 12, .item_count = 255});
  expect_unaffected_by_stream_state(health());
  // write_quoted is a function taking the stream, not an inserter, so the helper above cannot
  // drive it; its text and width are checked by hand.
  std::ostringstream out;
  make_hostile(out);
  write_quoted(out, "text");
  EXPECT_EQ(out.str(), R"("text")");
  EXPECT_EQ(out.width(), 0);
}

// A width set for a value of the library must not pad whatever comes next:
// `out << std::setw(8) << value << 7` writes the value, then a bare "7".
TEST(RenderTest, AWidthSetBeforeAValueDoesNotPadTheNextOne) {
  // Lambdas without captures convert to plain function pointers, which lets values of unrelated
  // types share one table. They can use kItem because it lives at namespace scope; a local object
  // would need a capture, and the lambda would no longer convert.
  const struct {
    const char* what;
    void (*write)(std::ostream&);
    std::string expected;
  } cases[] = {
      {"record", [](std::ostream& out) { out << kItem; }, rendered(kItem)},
      {"outcome",
       [](std::ostream& out) { out << UpsertOutcome{Conflict{0, 2}}; },
       "Conflict { expected: 0, actual: 2 }"},
      {"batch outcome",
       [](std::ostream& out) { out << BatchOutcome{Applied{{1}}}; },
       "Applied { new_versions: [1] }"},
      {"error",
       [](std::ostream& out) { out << ApiError{ApiError::Kind::Conflict, ""}; },
       R"(Conflict(""))"},
      {"error kind", [](std::ostream& out) { out << ApiError::Kind::NotFound; },
       "NotFound"},
      {"health", [](std::ostream& out) { out << health(); },
       rendered(health())},
      {"quoted text", [](std::ostream& out) { write_quoted(out, "t"); },
       R"("t")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::ostringstream out;
    // If the width survived the value, the 7 would be written with 59 spaces before it.
    out << std::setw(60);
    c.write(out);
    out << 7 << '|' << "x";
    EXPECT_EQ(out.str(), c.expected + "7|x");
  }
}

TEST(RenderTest, UnequalErrorsNeverRenderAlike) {
  // The last error differs from the first by one trailing space, which the quotes keep visible.
  // The two cast kinds must stay distinct from each other and from the named ones.
  const ApiError errors[] = {{ApiError::Kind::NotFound, "m"},
                             {ApiError::Kind::Conflict, "m"},
                             {ApiError::Kind::Unavailable, "m"},
                             {ApiError::Kind::Refused, "m"},
                             {ApiError::Kind::InDoubt, "m"},
                             {static_cast<ApiError::Kind>(5), "m"},
                             {static_cast<ApiError::Kind>(6), "m"},
                             {ApiError::Kind::NotFound, "m "}};
  for (const ApiError& a : errors) {
    for (const ApiError& b : errors) {
      // Runs over ordered pairs, an error paired with itself included, so the claim is tested both
      // ways: equal errors give equal texts, and unequal errors give unequal texts.
      EXPECT_EQ(a == b, rendered(a) == rendered(b))
          << rendered(a) << " / " << rendered(b);
    }
  }
}

// A field left out of a comparison would make these pass with a difference.
TEST(RenderTest, ValuesCompareByEveryField) {
  Recipient a{.id = "r"};
  Recipient b = a;
  EXPECT_EQ(a, b);
  // One field is changed at a time and b is reset from a in between, so a difference can be
  // credited to that field alone.
  b.list_b.emplace_back("x");
  EXPECT_NE(a, b);
  b = a;
  // Present but empty against absent: a comparison that read a missing text as "" would call these
  // equal.
  b.extra_slot.value = "";
  EXPECT_NE(a, b);
  RecipientSnapshot s;
  RecipientSnapshot t = s;
  t.notes.push_back({.reference = "r"});
  EXPECT_NE(s, t);
  t = s;
  t.current_package_status = "";
  EXPECT_NE(s, t);
  // Recipient and packages are equal on both sides, so the items list has to decide.
  EXPECT_NE((RecipientAggregate{.items = {kItem}}), RecipientAggregate{});
  EXPECT_EQ(health(), health());
}

}  // namespace
}  // namespace service
