// Stores a recipient with a package and an item in one batch, reads the
// recipient's snapshot, then renames the recipient with the read-merge-retry
// loop that versioned upserts are made for. Exits non-zero if a step fails.
#include <cstdlib>
#include <iostream>
#include <optional>
#include <utility>
#include <variant>

#include <service/service.hpp>

int main() {
  service::Repository repository;

  // A batch stores all of its records or none of them. Expecting version 0
  // creates a record: a stored record's version is never 0.
  service::WriteBatch batch;
  batch.upsert_recipient({.id = "r-1", .handle = "ada"}, 0);
  batch.upsert_package(
      {.id = "p-1", .recipient_id = "r-1", .status = "Not Shipped"}, 0);
  batch.upsert_item(
      {.id = "i-1", .package_id = "p-1", .name = "Lamp", .active = true}, 0);
  const service::BatchOutcome stored = repository.apply(std::move(batch));
  std::cout << stored << '\n';  // Applied { new_versions: [1, 1, 1] }

  const auto snapshot = service::recipient_snapshot(repository, "r-1");
  if (!snapshot) {
    std::cerr << snapshot.error() << '\n';
    return EXIT_FAILURE;
  }
  std::cout << snapshot->display_name << ": " << snapshot->item_names.at(0)
            << ", " << snapshot->package_status.value_or("-")
            << '\n';  // ada: Lamp, Not Shipped

  // Read, merge, retry: a write that expects the version it read conflicts
  // only when another write came in between; then read and merge again.
  bool renamed = false;
  for (int attempt = 0; attempt < 3 && !renamed; ++attempt) {
    std::optional<service::Recipient> current = repository.get_recipient("r-1");
    if (!current) return EXIT_FAILURE;
    current->handle = "Ada L.";  // the merge
    const service::UpsertOutcome outcome =
        repository.upsert_recipient(*current, current->version);
    renamed = std::holds_alternative<service::Updated>(outcome);
    std::cout << outcome << '\n';  // Updated { new_version: 2 }
  }

  // Expecting version 0 never replaces a stored record.
  const service::UpsertOutcome again =
      repository.upsert_recipient({.id = "r-1"}, 0);
  std::cout << again << '\n';  // Conflict { expected: 0, actual: 2 }

  // An unknown recipient is an error value, not an exception.
  const auto missing = service::recipient_snapshot(repository, "r-404");
  if (!missing) {
    std::cout << missing.error()
              << '\n';  // NotFound("recipient r-404 not found")
  }
  const bool as_described =
      renamed && !missing && std::holds_alternative<service::Conflict>(again);
  return as_described ? EXIT_SUCCESS : EXIT_FAILURE;
}
