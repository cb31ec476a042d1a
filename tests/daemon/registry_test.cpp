// The registry of runs by id: claims, kills around a run's start and the retention of ended runs.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>

#include "daemon/service.h"

namespace {

using qo::daemon::SandboxRegistry;
using namespace std::chrono_literals;

std::shared_ptr<SandboxRegistry> registry(std::chrono::milliseconds retention) {
  return std::make_shared<SandboxRegistry>(retention);
}

TEST(Registry, AKillBeforeTheStartIsKeptForTheRun) {
  auto runs = registry(1h);
  EXPECT_FALSE(runs->request_kill(1).found);
  auto claim = runs->claim(1);
  ASSERT_TRUE(claim);
  EXPECT_FALSE(runs->claim(1));
  EXPECT_FALSE(claim->kill_requested());
  const auto target = runs->request_kill(1);
  EXPECT_TRUE(target.found);
  EXPECT_EQ(target.handle, nullptr);
  EXPECT_TRUE(claim->kill_requested());
  // A run registered after the kill must be killed by its owner.
  EXPECT_TRUE(claim->register_run(std::make_shared<qo::sandbox::SandboxHandle>()));
}

TEST(Registry, AKillReachesTheStartedRunAndNeverAnEarlierOne) {
  auto runs = registry(1h);
  {
    auto first = runs->claim(2);
    ASSERT_TRUE(first);
    EXPECT_FALSE(first->register_run(std::make_shared<qo::sandbox::SandboxHandle>()));
  }
  // Ended: found, with nothing to signal.
  EXPECT_TRUE(runs->request_kill(2).found);
  EXPECT_EQ(runs->request_kill(2).handle, nullptr);
  // The kill sent to the ended run does not carry over to the next run of the id.
  auto second = runs->claim(2);
  ASSERT_TRUE(second);
  EXPECT_FALSE(second->kill_requested());
  auto handle = std::make_shared<qo::sandbox::SandboxHandle>();
  EXPECT_FALSE(second->register_run(handle));
  EXPECT_EQ(runs->request_kill(2).handle, handle);
}

TEST(Registry, EndedRunsAreForgottenAfterTheRetention) {
  auto runs = registry(200ms);
  for (std::int64_t id = 0; id < 1000; ++id) {
    auto claim = runs->claim(id);
    ASSERT_TRUE(claim);
  }
  auto live = runs->claim(5000);
  ASSERT_TRUE(live);
  EXPECT_TRUE(runs->request_kill(999).found);
  // Reused within the retention: the earlier end must not take the new run's entry with it.
  auto reused = runs->claim(7);
  ASSERT_TRUE(reused);
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (runs->size() > 2 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(runs->size(), 2u);
  EXPECT_FALSE(runs->request_kill(999).found);
  EXPECT_TRUE(runs->request_kill(5000).found);
  EXPECT_TRUE(runs->request_kill(7).found);
  EXPECT_TRUE(reused->kill_requested());
}

}  // namespace
