// The README's example, built against the installed `service` package. Exits
// non-zero when any result differs from what the README says.
#include <cstdlib>
#include <iostream>
#include <sstream>
#include <string>
#include <variant>
#include <vector>

#include <service.hpp>

namespace {

int failures = 0;

void expect(bool holds, const char* what) {
  if (!holds) {
    std::cerr << "unexpected result: " << what << '\n';
    ++failures;
  }
}

template <typename T>
std::string rendered(const T& value) {
  std::ostringstream out;
  out << value;
  return out.str();
}

}  // namespace

int main() {
  service::Repository repository;

  // Every record is written through a versioned upsert; a new record takes
  // version 1 whatever version the caller expects.
  const service::UpsertOutcome stored =
      repository.upsert_recipient({.id = "r-1", .handle = "ada"}, 0);
  std::cout << stored << '\n';  // Updated { new_version: 1 }
  expect(rendered(stored) == "Updated { new_version: 1 }", "recipient stored");
  expect(std::holds_alternative<service::Updated>(repository.upsert_package(
             {.id = "p-1", .recipient_id = "r-1", .status = "Not Shipped"}, 0)),
         "package stored");
  expect(std::holds_alternative<service::Updated>(repository.upsert_item(
             {.id = "i-1", .package_id = "p-1", .name = "Lamp", .active = true},
             0)),
         "item stored");

  // The read model of one recipient.
  const auto snapshot = service::recipient_snapshot(repository, "r-1");
  if (snapshot) {
    std::cout << snapshot->display_name << ": " << snapshot->item_count
              << " item(s), " << snapshot->package_status.value_or("-")
              << '\n';  // ada: 1 item(s), Not Shipped
    expect(snapshot->display_name == "ada", "display name");
    expect(snapshot->item_names == std::vector<std::string>{"Lamp"}, "items");
    expect(snapshot->package_status == "Not Shipped", "package status");
  } else {
    expect(false, "snapshot of r-1");
  }

  // A write against a version that is no longer stored changes nothing.
  const service::UpsertOutcome late =
      repository.upsert_recipient({.id = "r-1", .handle = "Ada L."}, 0);
  if (const auto* conflict = std::get_if<service::Conflict>(&late)) {
    std::cout << *conflict << '\n';  // Conflict { expected: 0, actual: 1 }
    // Re-read, merge, and retry against the version actually stored.
    const service::UpsertOutcome retried = repository.upsert_recipient(
        {.id = "r-1", .handle = "Ada L."}, conflict->actual);
    expect(retried == service::UpsertOutcome(service::Updated{2}), "retry");
  } else {
    expect(false, "conflict on a stale version");
  }

  // An unknown recipient is an error value, not an exception.
  const auto missing = service::recipient_snapshot(repository, "r-404");
  if (!missing) {
    std::cout << missing.error()
              << '\n';  // NotFound("recipient r-404 not found")
    expect(missing.error().kind == service::ApiError::Kind::NotFound, "kind");
    expect(
        rendered(missing.error()) == R"(NotFound("recipient r-404 not found"))",
        "not found message");
  } else {
    expect(false, "snapshot of r-404");
  }

  return failures == 0 ? EXIT_SUCCESS : EXIT_FAILURE;
}
