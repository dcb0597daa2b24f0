// construct_text: fills an empty std::string by building it anew in place,
// for the reads that build many texts (decoding, snapshots). Not installed;
// stateless and safe from any thread.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "assert.hpp"

namespace service::internal {

// Makes `empty` hold `text`. Constructing from a pointer and a length is the
// cheapest way into a std::string, cheaper than assigning to one.
// REQUIRES: `empty` is empty. Throws std::bad_alloc; `empty` is then an
// empty string again, so that whatever holds it may still be destroyed.
inline void construct_text(std::string& empty, std::string_view text) {
  SERVICE_ASSERT(empty.empty(), "construct_text: the string is not empty");
  std::destroy_at(&empty);
  try {
    std::construct_at(&empty, text.data(), text.size());
  } catch (...) {
    // Destroying the old string ended its life; the failed construction
    // began none, and the owner's destructor needs one.
    std::construct_at(&empty);
    throw;
  }
}

}  // namespace service::internal
