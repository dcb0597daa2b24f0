// libFuzzer target: the fuzz input chooses a sequence of upserts and batches,
// applied to the repository and to the reference model of the tests; any
// difference, a broken storage invariant, or any sanitizer report, is a
// finding.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include "model.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  constexpr int kMaxSteps = 64;
  std::size_t next = 0;
  // Each choice takes one byte; an exhausted input ends the sequence.
  const auto choose = [&](std::size_t bound) -> std::size_t {
    return next < size ? data[next++] % bound : 0;
  };
  service::Repository repository;
  model::Model reference;
  for (int step = 0; step < kMaxSteps && next < size; ++step) {
    const std::optional<std::string> difference =
        model::random_step(repository, reference, choose);
    if (difference) {
      std::fprintf(stderr, "step %d: %s\n", step, difference->c_str());
      std::abort();
    }
  }
  return 0;
}
