// The follower's initial load: every row of the schema's tables, read with
// COPY in binary inside the transaction (and so the snapshot) that a link
// has open, stored in a fresh in-memory repository as the server holds
// them. A function of the follower's thread. Not installed.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "../../db/repository.hpp"
#include "replication.hpp"

namespace service::internal::pg {

struct Loaded {
  Repository repository;
  std::array<std::uint32_t, 3> oids{};  // recipients, packages, items
};

// Loads the tables of the schema whose quoted identifier is `schema`:
// tombstones as tombstones, stored records in first-store order kind by
// kind. Takes as long as the rows need (`deadline` bounds each wait for the
// server). Throws Failure (a missing table: Refused), Woken, or
// std::bad_alloc.
[[nodiscard]] Loaded load(Link& link, const std::string& schema,
                          Deadline deadline);

}  // namespace service::internal::pg
