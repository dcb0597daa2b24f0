// The snapshot of an aggregate, by the rules of the in-memory
// recipient_snapshot: the aggregate's records are stored, in its order, in a
// scratch Repository whose snapshot is taken. Not installed; a pure
// function, safe from any thread.
#pragma once

#include <string>

#include "../../api/recipients.hpp"
#include "../../db/repository.hpp"

namespace service::internal {

inline RecipientSnapshot snapshot_of(const RecipientAggregate& aggregate) {
  Repository scratch;
  (void)scratch.upsert_recipient(aggregate.recipient, 0);
  for (const Package& package : aggregate.packages) {
    (void)scratch.upsert_package(package, 0);
  }
  for (const Item& item : aggregate.items) {
    (void)scratch.upsert_item(item, 0);
  }
  return *recipient_snapshot(scratch, aggregate.recipient.id);
}

}  // namespace service::internal
