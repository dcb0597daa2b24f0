// The `service` library: in-memory recipients, packages and items written
// through versioned upserts, the calls that reach every store alike, the
// recipient snapshot, the health probe and the runtime startup state, and the
// library's version. Include this header for all of it.
#pragma once

#include "api/recipients.hpp"            // IWYU pragma: export
#include "db/concurrent_repository.hpp"  // IWYU pragma: export
#include "db/repository.hpp"             // IWYU pragma: export
#include "db/store.hpp"                  // IWYU pragma: export
#include "db/write_batch.hpp"            // IWYU pragma: export
#include "model/quote.hpp"               // IWYU pragma: export
#include "model/records.hpp"             // IWYU pragma: export
#include "runtime/startup.hpp"           // IWYU pragma: export
#include "version.hpp"  // IWYU pragma: export (generated from version.hpp.in)
