// The version rules of upserts and erases, stated once for every store: the
// in-memory store applies them, and the PostgreSQL store, whose statements
// apply them in SQL, explains each refusal with them. Pure functions, safe
// from any thread. Not installed.
#pragma once

#include <cstdint>
#include <limits>
#include <stdexcept>

namespace service::internal {

// What a write finds under its id, as the version rules see it.
struct IdState {
  std::int64_t version = 0;  // stored or erased at; 0: never stored
  bool stored = false;
};

// A write's verdict: `accepted`, storing `version`; else the conflict's
// actual version.
struct Decision {
  bool accepted = false;
  std::int64_t version = 0;
};

// Returns `stored` + 1. Throws std::overflow_error when `stored` is the
// largest version: the caller has not changed anything yet.
inline std::int64_t next_version(std::int64_t stored) {
  if (stored == std::numeric_limits<std::int64_t>::max()) {
    throw std::overflow_error(
        "version overflow: the stored version is the largest std::int64_t");
  }
  return stored + 1;
}

// The upsert rule: a first store gets version 1 whatever is expected; a
// stored record needs its version; an erased one 0 or its tombstone's.
// Throws as next_version does when the write holds but its version would
// overflow.
inline Decision upsert_rule(IdState found, std::int64_t expected) {
  if (found.stored) {
    if (expected != found.version) return {false, found.version};
    return {true, next_version(found.version)};
  }
  if (found.version == 0) return {true, 1};
  if (expected != 0 && expected != found.version) return {false, found.version};
  return {true, next_version(found.version)};
}

// The erase rule: only a stored record, with its version. Throws as
// upsert_rule does.
inline Decision erase_rule(IdState found, std::int64_t expected) {
  if (!found.stored || expected != found.version) return {false, found.version};
  return {true, next_version(found.version)};
}

}  // namespace service::internal
