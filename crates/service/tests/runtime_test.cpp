/*
 * Checks the fixed health answer and the life of a ServiceRuntime from construction to ready. A
 * new runtime reports "starting" with its sync pending. mark_ready flips the ready flag and
 * records one sync success, after which status() gives the same answer as health(). The scheduler
 * is checked on its own as well, because it copies its starting interval out of the settings it is
 * built from.
 */
#include "runtime/startup.hpp"

#include <chrono>
#include <string_view>

#include <gtest/gtest.h>

namespace service {
namespace {

using std::chrono::seconds;

TEST(HealthTest, AnswersOkForTheService) {
  constexpr HealthStatus status = health();  // usable in constant expressions
  EXPECT_EQ(status.status, std::string_view("ok"));
  EXPECT_EQ(status.service_name, std::string_view("tolvane-service"));
  EXPECT_EQ(health().status, status.status);
}

TEST(RuntimeTest, StartsWithTheBuiltInDefaults) {
  const ServiceRuntime runtime;
  EXPECT_FALSE(runtime.ready);
  EXPECT_EQ(runtime.status().status, std::string_view("starting"));
  EXPECT_EQ(runtime.status().service_name, std::string_view("tolvane-service"));

  const RuntimeSettings& settings = runtime.scheduler.settings;
  EXPECT_EQ(settings.base_interval, seconds(300));
  EXPECT_EQ(settings.short_interval, seconds(240));
  EXPECT_EQ(settings.long_interval, seconds(900));
  EXPECT_EQ(settings.retry.initial_delay, seconds(15));
  EXPECT_EQ(settings.retry.max_delay, seconds(120));
  EXPECT_EQ(settings.retry.max_attempts, 3U);
  // The current interval starts equal to base_interval, not to the short or long one.
  EXPECT_EQ(runtime.scheduler.current_interval, seconds(300));
  EXPECT_EQ(runtime.sync.stale_after, seconds(43200));
  EXPECT_EQ(runtime.cycle_count, 0U);
  // Before the first sync there is no timestamp, and the detail text says why. A success later
  // clears both pending and detail.
  EXPECT_TRUE(runtime.sync.progress.pending);
  EXPECT_FALSE(runtime.sync.progress.last_synced_at);
  EXPECT_EQ(runtime.sync.progress.detail, "sync has not run yet");
}

TEST(RuntimeTest, SchedulerTakesItsCurrentIntervalFromTheSettings) {
  // Only base_interval is given, so the other settings keep their defaults. 7 differs from the
  // default 300, so a scheduler that ignored its argument would fail here.
  const SchedulerState scheduler(RuntimeSettings{.base_interval = seconds(7)});
  EXPECT_EQ(scheduler.current_interval, seconds(7));
  EXPECT_EQ(scheduler.settings.short_interval, seconds(240));
}

TEST(RuntimeTest, MarkReadyRecordsOneSyncAndAnswersTheHealthProbe) {
  ServiceRuntime runtime;
  // The clock is read on both sides of the call, so the recorded time can be bounded without
  // knowing it exactly.
  const auto before = std::chrono::system_clock::now();
  runtime.mark_ready();
  const auto after = std::chrono::system_clock::now();

  EXPECT_TRUE(runtime.ready);
  EXPECT_EQ(runtime.status().status, health().status);
  EXPECT_EQ(runtime.status().service_name, health().service_name);
  EXPECT_FALSE(runtime.sync.progress.pending);
  EXPECT_FALSE(runtime.sync.progress.detail);
  ASSERT_TRUE(runtime.sync.progress.last_synced_at);
  EXPECT_GE(*runtime.sync.progress.last_synced_at, before);
  EXPECT_LE(*runtime.sync.progress.last_synced_at, after);
  EXPECT_EQ(runtime.scheduler.current_interval, seconds(300));
  EXPECT_EQ(runtime.sync.stale_after, seconds(43200));
  EXPECT_EQ(runtime.cycle_count, 0U);
}

TEST(RuntimeTest, MarkingReadyAgainReplacesTheTimestamp) {
  ServiceRuntime runtime;
  runtime.mark_ready();
  const auto first = *runtime.sync.progress.last_synced_at;
  runtime.mark_ready();
  EXPECT_EQ(runtime.status().status, std::string_view("ok"));
  EXPECT_FALSE(runtime.sync.progress.detail);
  EXPECT_GE(*runtime.sync.progress.last_synced_at, first);

  // One second after the epoch is far earlier than the time just recorded. It must still be
  // stored, so record_success takes the time it is given and does not keep the later of the two.
  const auto at = std::chrono::system_clock::time_point(seconds(1));
  runtime.sync.record_success(at);
  EXPECT_EQ(runtime.sync.progress.last_synced_at, at);
}

}  // namespace
}  // namespace service
