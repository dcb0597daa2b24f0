// A service that keeps its records on PostgreSQL: connects to the server
// named by argv[1] or SERVICE_POSTGRES_CONNINFO (a libpq connection string,
// e.g. "host=/run/postgresql dbname=app"), syncs one recipient with its
// package and items in one batch, and serves the recipient's snapshot.
// Exits non-zero if a step fails.
#include <cstdlib>
#include <iostream>
#include <string>
#include <utility>
#include <variant>

#include <service/postgres/repository.hpp>
#include <service/service.hpp>

int main(int argc, char** argv) {
  const char* conninfo =
      argc > 1 ? argv[1] : std::getenv("SERVICE_POSTGRES_CONNINFO");
  if (conninfo == nullptr) {
    std::cerr << "usage: postgres_example CONNINFO "
                 "(or set SERVICE_POSTGRES_CONNINFO)\n";
    return EXIT_FAILURE;
  }
  // Creates the schema's tables on first use; processes may share them.
  auto connected = service::PostgresRepository::connect(
      conninfo, {.schema = "service_example", .connections = 2});
  if (!connected) {
    std::cerr << connected.error() << '\n';  // never shows a password
    return EXIT_FAILURE;
  }
  service::PostgresRepository& repository = *connected;

  // The sync: read what is stored, then write the recipient, its package
  // and its items in one batch, expecting the versions read, so that a
  // concurrent sync makes this one conflict instead of being overwritten.
  const auto version_of = [](const auto& read) {
    return read && *read ? (*read)->version : 0;
  };
  const auto recipient = repository.get_recipient("r-1");
  const auto parcel = repository.get_package("p-1");
  const auto lamp = repository.get_item("i-1");
  if (!recipient || !parcel || !lamp) {
    std::cerr << "reading failed\n";
    return EXIT_FAILURE;
  }
  service::WriteBatch batch;
  batch.upsert_recipient({.id = "r-1", .handle = "ada"}, version_of(recipient));
  batch.upsert_package(
      {.id = "p-1", .recipient_id = "r-1", .status = "Not Shipped"},
      version_of(parcel));
  batch.upsert_item(
      {.id = "i-1", .package_id = "p-1", .name = "Lamp", .active = true},
      version_of(lamp));
  const auto stored = repository.apply(std::move(batch));
  if (!stored) {
    // Unavailable: the batch may or may not be stored; reading tells.
    std::cerr << stored.error() << '\n';
    return EXIT_FAILURE;
  }
  std::cout << *stored << '\n';  // Applied { new_versions: [1, 1, 1] }

  // Serve the snapshot: one round trip.
  const auto snapshot = service::recipient_snapshot(repository, "r-1");
  if (!snapshot) {
    std::cerr << snapshot.error() << '\n';
    return EXIT_FAILURE;
  }
  std::cout << *snapshot << '\n';
  return std::holds_alternative<service::Applied>(*stored) ? EXIT_SUCCESS
                                                           : EXIT_FAILURE;
}
