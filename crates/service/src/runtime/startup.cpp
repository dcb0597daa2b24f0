/*
 * Builds the startup state with its sync pending, then lets one call raise the ready flag and
 * record the sync's success together.
 */
#include "runtime/startup.hpp"

namespace service {

SchedulerState::SchedulerState(RuntimeSettings initial) noexcept
    : settings(initial), current_interval(initial.base_interval) {}

SyncState::SyncState(std::chrono::nanoseconds limit)
    : stale_after(limit),
      progress{.pending = true, .detail = "sync has not run yet"} {}

void SyncState::record_success(
    std::chrono::system_clock::time_point at) noexcept {
  progress.last_synced_at = at;
  // Emptying the optional destroys its string without allocating, so this step cannot throw out of
  // the noexcept function.
  progress.detail.reset();
  progress.pending = false;
}

// With the default settings, the current interval starts at 300 seconds.
ServiceRuntime::ServiceRuntime()
    : scheduler(RuntimeSettings{}), sync(std::chrono::hours(12)) {}

void ServiceRuntime::mark_ready() noexcept {
  ready = true;
  const auto now = std::chrono::system_clock::now();
  sync.record_success(now);
}

HealthStatus ServiceRuntime::status() const noexcept {
  if (ready) return health();
  return {"starting", "tolvane-service"};
}

}  // namespace service
