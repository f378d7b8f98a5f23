#include "korvid/internal/ws/message_budget.h"

#include <gtest/gtest.h>

#include <future>

#include "korvid/internal/agent/manager_testutil.h"

namespace korvid::ws {
namespace {

using namespace std::chrono_literals;

// A sender that gives up leaves the queue: the one behind it is served as soon as room comes
// back, and room freed while nobody waits is taken at once.
TEST(MessageBudget, ASenderThatGivesUpLeavesTheQueue) {
  auto budget = std::make_shared<MessageBudget>(1 << 20);
  auto all = budget->Take(1 << 20, 1s);
  ASSERT_TRUE(all.ok());
  auto quitter = std::async(std::launch::async, [&] { return budget->Take(512 << 10, 100ms); });
  ASSERT_TRUE(agent::testutil::WaitFor([&] { return budget->Waiting() == 1; }));
  auto patient = std::async(std::launch::async, [&] { return budget->Take(512 << 10, 60s); });
  auto gaveUp = quitter.get();
  ASSERT_FALSE(gaveUp.ok());
  EXPECT_EQ(gaveUp.error().Message(),
            "no room for it within 100ms: other large messages are still reaching slow clients");
  ASSERT_TRUE(agent::testutil::WaitFor([&] { return budget->Waiting() == 1; }));
  all->reset();
  auto served = patient.get();
  ASSERT_TRUE(served.ok());
  EXPECT_EQ(budget->InUse(), size_t{512 << 10});
  EXPECT_EQ(budget->Waiting(), 0u);
  auto small = budget->Take(kBudgetedMessageBytes - 1, 0ms);
  ASSERT_TRUE(small.ok());
  EXPECT_EQ(*small, nullptr);
}

}  // namespace
}  // namespace korvid::ws
