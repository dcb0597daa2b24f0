// A service that writes to PostgreSQL and serves every read from memory:
// starts a follower of the schema on the server named by argv[1] or
// SERVICE_POSTGRES_CONNINFO, then runs a small loop that writes a recipient
// through PostgresRepository, waits with sync() until the replica holds the
// write, and serves the recipient's snapshot from the replica. Exits
// non-zero if a step fails.
#include <cstdlib>
#include <iostream>
#include <string>
#include <utility>
#include <variant>

#include <service/postgres/follower.hpp>
#include <service/postgres/repository.hpp>
#include <service/service.hpp>

int main(int argc, char** argv) {
  const char* conninfo =
      argc > 1 ? argv[1] : std::getenv("SERVICE_POSTGRES_CONNINFO");
  if (conninfo == nullptr) {
    std::cerr << "usage: follower_example CONNINFO "
                 "(or set SERVICE_POSTGRES_CONNINFO)\n";
    return EXIT_FAILURE;
  }
  constexpr const char* kSchema = "service_follower_example";
  auto connected = service::PostgresRepository::connect(
      conninfo, {.schema = kSchema, .connections = 1});
  if (!connected) {
    std::cerr << connected.error() << '\n';
    return EXIT_FAILURE;
  }
  // The change feed: told of each transaction on the follower's thread.
  auto follower = service::PostgresFollower::start(
      conninfo,
      {.schema = kSchema, .on_change = [](const service::FollowerChange& c) {
         std::cout << "applied " << c.recipients.size() << " recipient(s)\n";
       }});
  if (!follower) {
    std::cerr << follower.error() << '\n';  // Refused names what to change
    return EXIT_FAILURE;
  }
  for (int round = 1; round <= 3; ++round) {
    // Writes go to PostgreSQL, expecting the version the replica shows.
    const auto seen = follower->replica().get_recipient("r-1");
    const auto stored = connected->upsert_recipient(
        {.id = "r-1", .handle = "ada-" + std::to_string(round)},
        seen ? seen->version : 0);
    if (!stored || !std::holds_alternative<service::Updated>(*stored)) {
      std::cerr << "the write failed\n";
      return EXIT_FAILURE;
    }
    // Reading one's own write: sync(), then the replica has it.
    if (const auto synced = follower->sync(); !synced) {
      std::cerr << synced.error() << '\n';
      return EXIT_FAILURE;
    }
    const auto snapshot =
        service::recipient_snapshot(follower->replica(), "r-1");
    if (!snapshot || snapshot->handle != "ada-" + std::to_string(round)) {
      std::cerr << "the replica does not hold the write\n";
      return EXIT_FAILURE;
    }
    std::cout << *snapshot << '\n';
  }
  return EXIT_SUCCESS;
}
