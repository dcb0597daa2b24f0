/*
 * Tests the check helpers themselves: the exact message of a failed check, the file and line it
 * reports, and how it reaches GoogleTest. Most cases pass a small lambda to failure_of, which
 * catches the thrown CheckFailure and returns it for inspection, so a check that fails on purpose
 * does not fail the test. Expected lines are recorded with __LINE__ just before the check, so
 * those two lines must stay adjacent. The last case goes through run_checked instead and
 * intercepts the GoogleTest failure it produces.
 */
#include "check.hpp"

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include "service.hpp"

namespace {

using checks::check_eq;
using checks::CheckFailure;
using checks::unwrap;

// Runs `body`, which must fail one check, and returns that failure.
template <typename Body>
CheckFailure failure_of(Body body) {
  // Only CheckFailure is caught; any other exception leaves this function and fails the calling
  // test.
  try {
    body();
  } catch (const CheckFailure& failure) {
    return failure;
  }
  // Reached when the body passes all its checks. The failure is recorded without stopping the
  // test, and the empty CheckFailure lets the caller go on to its own comparisons.
  ADD_FAILURE() << "no check failed";
  return {"", std::source_location::current()};
}

TEST(CheckTest, EqualityFailureShowsBothRenderingsAndTheLine) {
  int line = 0;
  const auto failure = failure_of([&line] {
    // Assigned inside the body, through a reference, because the throw on the next line leaves the
    // lambda at once. The check's source_location default argument is evaluated at the call, so it
    // names that line and not one in check.hpp.
    line = __LINE__ + 1;
    check_eq(std::string_view("down"), "ok");
  });
  EXPECT_EQ(
      failure.message(),
      "assertion failed: left == right\n  left: \"down\"\n right: \"ok\"");
  EXPECT_EQ(failure.line(), line);
  EXPECT_STREQ(failure.file(), __FILE__);
}

TEST(CheckTest, EqualityRendersEachKindOfValue) {
  using Names = std::vector<std::string>;
  using Text = std::optional<std::string>;
  // Each failure is produced while the array is being initialised; the loop below only compares
  // messages.
  const struct {
    CheckFailure failure;
    std::string left;
    std::string right;
  } cases[] = {
      {failure_of([] { check_eq(std::uint64_t{0}, 1); }), "0", "1"},
      {failure_of([] { check_eq(Text("a\"b"), Text()); }), R"(Some("a\"b"))",
       "None"},
      {failure_of([] { check_eq(Names{}, Names{"Smoke Item"}); }), "[]",
       R"(["Smoke Item"])"},
      {failure_of([] { check_eq(Names{"a", "b"}, Names{"a"}); }),
       R"(["a", "b"])", R"(["a"])"},
      {failure_of([] {
         check_eq(service::UpsertOutcome(service::Conflict{0, 1}),
                  service::UpsertOutcome(service::Updated{1}));
       }),
       "Conflict { expected: 0, actual: 1 }", "Updated { new_version: 1 }"},
      {failure_of([] { check_eq(std::string("tab\there"), "x"); }),
       R"("tab\there")", R"("x")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.left);
    EXPECT_EQ(c.failure.message(), "assertion failed: left == right\n  left: " +
                                       c.left + "\n right: " + c.right);
  }
}

TEST(CheckTest, EqualityOfIntegersIgnoresSignedness) {
  check_eq(std::uint64_t{1}, 1);
  // Subtracting 1 from an unsigned 0 wraps to 18446744073709551615. A plain == would convert -1 to
  // that same value and call them equal, whereas comparing by value tells them apart.
  const auto failure = failure_of([] { check_eq(std::uint64_t{0} - 1, -1); });
  EXPECT_EQ(failure.message(),
            "assertion failed: left == right\n  left: 18446744073709551615\n"
            " right: -1");
}

TEST(CheckTest, TruthFailureQuotesTheConditionAsWritten) {
  struct {
    std::vector<int> notes{1};
    bool stale = true;
    bool partial_data = false;
  } snap;
  int line = 0;
  const auto notes = failure_of([&] {
    line = __LINE__ + 1;
    // The macro turns its argument into text before expansion, so the message repeats the source
    // spelling, including the variable name.
    CHECK(snap.notes.empty());
  });
  EXPECT_EQ(notes.message(), "assertion failed: snap.notes.empty()");
  EXPECT_EQ(notes.line(), line);
  EXPECT_EQ(failure_of([&] { CHECK(!snap.stale); }).message(),
            "assertion failed: !snap.stale");
  EXPECT_EQ(failure_of([&] { CHECK(snap.partial_data); }).message(),
            "assertion failed: snap.partial_data");
  CHECK(!snap.partial_data);
}

TEST(CheckTest, UnwrapYieldsTheValueOrFailsWithTheError) {
  const std::expected<int, service::ApiError> value = 5;
  EXPECT_EQ(unwrap(value, "value"), 5);

  // The repository stays empty, so the lookup returns an error, and unwrap puts its own text and a
  // colon in front of the error's rendering.
  service::Repository repository;
  int line = 0;
  const auto failure = failure_of([&] {
    auto result = service::recipient_snapshot(repository, "uuid-recipient-2");
    line = __LINE__ + 1;
    (void)unwrap(std::move(result), "snapshot");
  });
  EXPECT_EQ(failure.message(),
            "snapshot: NotFound(\"recipient uuid-recipient-2 not found\")");
  EXPECT_EQ(failure.line(), line);
}

// A failed check, run the way the smoke cases run, is one fatal GoogleTest
// failure at the check's line, carrying exactly its message, and the body
// stops there.
bool reached_after_failure = false;
// The body is a plain function, as the smoke cases are, and cannot capture locals, so it reports
// back through these variables.
int failing_line = 0;

void body_that_fails() {
  // A check that holds must let the body continue to the next one.
  check_eq(1, 1);
  failing_line = __LINE__ + 1;
  check_eq(std::string_view("starting"), "ok");
  reached_after_failure = true;
}

TEST(CheckTest, RunCheckedReportsAtTheFailedCheck) {
  testing::TestPartResultArray results;
  {
    // While this reporter is alive, failures on this thread go into results and not to the real
    // run. The inner scope ends it before the assertions below, which would otherwise be swallowed
    // too.
    testing::ScopedFakeTestPartResultReporter reporter(
        testing::ScopedFakeTestPartResultReporter::
            INTERCEPT_ONLY_CURRENT_THREAD,
        &results);
    checks::run_checked(body_that_fails);
  }
  // Stops the test here on a wrong count, because reading result 0 from an empty array would abort
  // the program.
  ASSERT_EQ(results.size(), 1);
  const testing::TestPartResult& result = results.GetTestPartResult(0);
  EXPECT_TRUE(result.fatally_failed());
  EXPECT_STREQ(result.message(),
               "assertion failed: left == right\n  left: \"starting\"\n"
               " right: \"ok\"");
  EXPECT_EQ(result.line_number(), failing_line);
  EXPECT_STREQ(result.file_name(), __FILE__);
  EXPECT_FALSE(reached_after_failure);
}

}  // namespace
