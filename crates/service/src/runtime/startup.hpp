// The runtime startup state a service process creates when it starts: a
// ready flag, built-in scheduler settings, the progress of its sync and a
// cycle counter. A runtime has no locks: share it between threads only for
// reads; `mark_ready` needs exclusive access.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "../db/repository.hpp"
#include "../export.hpp"

namespace service {

// How a failed sync is retried.
struct RetryPolicy {
  std::chrono::nanoseconds initial_delay = std::chrono::seconds(15);
  std::chrono::nanoseconds max_delay = std::chrono::seconds(120);
  std::uint32_t max_attempts = 3;
};

// The built-in scheduler settings.
struct RuntimeSettings {
  std::chrono::nanoseconds base_interval = std::chrono::seconds(300);
  std::chrono::nanoseconds short_interval = std::chrono::seconds(240);
  std::chrono::nanoseconds long_interval = std::chrono::seconds(900);
  RetryPolicy retry{};
};

// Where the service's sync stands.
struct SyncProgress {
  bool pending = false;  // no sync has succeeded yet
  std::optional<std::chrono::system_clock::time_point> last_synced_at{};
  std::optional<std::string> detail{};
};

// The scheduler's settings and the interval in force. Copyable and movable.
class SERVICE_EXPORT SchedulerState {
 public:
  // Keeps `initial` as `settings`; the current interval starts at its
  // `base_interval`.
  explicit SchedulerState(RuntimeSettings initial) noexcept;

  RuntimeSettings settings;
  std::chrono::nanoseconds current_interval;
};

// The sync's staleness limit and progress. Copyable and movable.
class SERVICE_EXPORT SyncState {
 public:
  // Keeps `limit` as `stale_after`; the progress starts pending, with no
  // timestamp and the detail "sync has not run yet". Throws std::bad_alloc when
  // memory runs out.
  explicit SyncState(std::chrono::nanoseconds limit);

  // Records a successful sync at `at`: sets `last_synced_at`, releases the
  // detail text and clears `pending`.
  void record_success(std::chrono::system_clock::time_point at) noexcept;

  std::chrono::nanoseconds stale_after;
  SyncProgress progress;
};

// The service's startup state. It moves from starting to ready once and never
// back. Copyable and movable.
class SERVICE_EXPORT ServiceRuntime {
 public:
  // Starting: not ready, the default settings with the base interval current,
  // a sync state that goes stale after 12 hours, and a cycle count of 0.
  ServiceRuntime();

  // Marks the runtime ready, then records a sync success at one reading of
  // the system clock. Marking a ready runtime again replaces that timestamp.
  void mark_ready() noexcept;

  // Returns the health probe's answer once ready, else status "starting"
  // with service name "tolvane-service". Reads only the ready flag.
  [[nodiscard]] HealthStatus status() const noexcept;

  bool ready = false;
  SchedulerState scheduler;
  SyncState sync;
  std::uint64_t cycle_count = 0;
};

}  // namespace service
