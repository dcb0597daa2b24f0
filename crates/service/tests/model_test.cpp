// Random sequences of upserts, erases, batches and listing pages, applied to
// the repository and to the direct reference model beside it; after every
// step the outcome, every recipient's aggregate and snapshot, every point
// read and the counts must agree. SERVICE_MODEL_SEED=N replays one seed.

#include <cstdlib>
#include <optional>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "model.hpp"

namespace {

constexpr int kSeeds = 50;
constexpr int kSteps = 200;

// Runs one seeded sequence; returns false after reporting the first
// difference with its seed and step.
bool run_sequence(std::uint32_t seed) {
  std::mt19937 random(seed);
  const auto choose = [&random](std::size_t bound) {
    return std::uniform_int_distribution<std::size_t>(0, bound - 1)(random);
  };
  service::Repository repository;
  model::Model reference;
  for (int step = 0; step < kSteps; ++step) {
    const std::optional<std::string> difference =
        model::random_step(repository, reference, choose);
    if (difference) {
      ADD_FAILURE() << "seed " << seed << ", step " << step
                    << " (replay with SERVICE_MODEL_SEED=" << seed
                    << "): " << *difference;
      return false;
    }
    // Now and then, a copy must behave as its source from here on; the
    // walks start over, since a cursor belongs to the store that gave it.
    if (step == kSteps / 2 && seed % 10 == 0) {
      service::Repository copy = repository;
      repository = std::move(copy);
      reference.walks = {};
    }
  }
  return true;
}

TEST(ModelTest, RepositoryAgreesWithTheReferenceModel) {
  if (const char* replay = std::getenv("SERVICE_MODEL_SEED")) {
    run_sequence(static_cast<std::uint32_t>(std::strtoul(replay, nullptr, 10)));
    return;
  }
  for (std::uint32_t seed = 1; seed <= kSeeds; ++seed) {
    if (!run_sequence(seed)) return;
  }
}

}  // namespace
