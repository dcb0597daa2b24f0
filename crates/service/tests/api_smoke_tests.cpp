// api_smoke_tests: drives the service library in-process, as a client would,
// through three registered cases, and exits with the runner's status.

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "check.hpp"
#include "service.hpp"

namespace {

using checks::check_eq;
using checks::unwrap;

// __LINE__ + 1 names the next line, where the case function starts, and that number is registered
// as the test's location. Keep the constant directly above its function, since a line put between
// them would make the runner report the wrong place.
constexpr int kHealthEndpointLine = __LINE__ + 1;
void api_smoke_tests_health_endpoint() {
  check_eq(service::health().status, "ok");
}

constexpr int kServiceRuntimeStatusLine = __LINE__ + 1;
void api_smoke_tests_service_runtime_status() {
  service::ServiceRuntime runtime;
  // A runtime reports "starting" from construction until mark_ready is called, so this check has
  // to come before that call.
  check_eq(runtime.status().status, "starting");
  runtime.mark_ready();
  check_eq(runtime.status().status, "ok");
}

constexpr int kRecipientSnapshotLine = __LINE__ + 1;
// Stores one recipient, one package and one item, linked by recipient_id and package_id, then
// reads them back joined as a snapshot. The ids must match across the three records, or the counts
// of 1 below would not hold.
void api_smoke_tests_recipient_snapshot() {
  service::Repository repository;
  service::Recipient recipient{
      .id = "uuid-recipient-2",
      .project_item_id = "gh-item-2",
      .handle = "smoke_user",
      .handle_number = "9988",
      .data_flags = {"shopify_customer_id"},
      .version = 0,
  };
  service::Package package{
      .id = "uuid-package-2",
      .recipient_id = "uuid-recipient-2",
      .status = "Not Shipped",
      .version = 0,
  };
  service::Item item{
      .id = "uuid-item-2",
      .package_id = "uuid-package-2",
      .name = "Smoke Item",
      .active = true,
      .version = 0,
  };
  // Each of the three records is stored for the first time with expected version 0, which yields
  // version 1, so one expected outcome serves all three checks.
  const service::UpsertOutcome stored = service::Updated{.new_version = 1};

  check_eq(repository.upsert_recipient(std::move(recipient), 0), stored);
  check_eq(repository.upsert_package(std::move(package), 0), stored);
  check_eq(repository.upsert_item(std::move(item), 0), stored);

  const service::RecipientSnapshot snap = unwrap(
      service::recipient_snapshot(repository, "uuid-recipient-2"), "snapshot");
  // No display name is stored anywhere in this case; the snapshot takes it from the handle.
  check_eq(snap.display_name, "smoke_user");
  check_eq(snap.package_count, 1);
  check_eq(snap.item_count, 1);
  check_eq(snap.handle, std::optional<std::string>("smoke_user"));
  check_eq(snap.item_names, std::vector<std::string>{"Smoke Item"});
  CHECK(snap.notes.empty());
  CHECK(!snap.stale);
  CHECK(snap.partial_data);
}

// Runs one case's body; a failed check becomes a fatal failure at its line.
class SmokeCase : public testing::Test {
 public:
  explicit SmokeCase(void (*body)()) : body_(body) {}
  void TestBody() override { checks::run_checked(body_); }

 private:
  void (*body_)();
};

// One row of the table that main registers; the line is where the runner says the test is defined.
struct Registration {
  const char* name;
  void (*body)();
  int line;
};

}  // namespace

int main(int argc, char** argv) {
  // Handed to the runner in ascending order of the names.
  const Registration registrations[] = {
      {"api_smoke_tests_health_endpoint", &api_smoke_tests_health_endpoint,
       kHealthEndpointLine},
      {"api_smoke_tests_recipient_snapshot",
       &api_smoke_tests_recipient_snapshot, kRecipientSnapshotLine},
      {"api_smoke_tests_service_runtime_status",
       &api_smoke_tests_service_runtime_status, kServiceRuntimeStatusLine},
  };
  // Registration has to be finished before RUN_ALL_TESTS, which runs only what is registered by
  // then.
  for (const Registration& registration : registrations) {
    testing::RegisterTest("api_smoke_tests", registration.name, nullptr,
                          nullptr, __FILE__, registration.line,
                          [body = registration.body]() -> testing::Test* {
                            // The runner calls this factory when the test is due and deletes the
                            // object afterwards. The body pointer is captured by value because the
                            // factory outlives the loop variable.
                            return new SmokeCase(body);
                          });
  }
  // Removes the GoogleTest flags it recognises from argv, such as a test filter, and must come
  // before RUN_ALL_TESTS.
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
