#include "platform/console_events.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <thread>

namespace zjo::platform {
namespace {

// Signals raised here would end the test binary if they were not caught.
TEST(ConsoleEvents, QueueHoldsTheFirstNotification) {
    ASSERT_TRUE(notifyConsoleEvents().has_value());

    std::raise(SIGTERM);
    EXPECT_EQ(waitConsoleEvent(), ConsoleEvent::terminate);

    // The queue has room for one: SIGTERM behind SIGINT is dropped.
    std::raise(SIGINT);
    std::raise(SIGTERM);
    EXPECT_EQ(waitConsoleEvent(), ConsoleEvent::interrupt);
    std::raise(SIGINT);
    EXPECT_EQ(waitConsoleEvent(), ConsoleEvent::interrupt);

    // A signal taken on another thread wakes the waiting one.
    std::thread other([] { std::raise(SIGTERM); });
    EXPECT_EQ(waitConsoleEvent(), ConsoleEvent::terminate);
    other.join();

    // Asking again keeps the same queue.
    ASSERT_TRUE(notifyConsoleEvents().has_value());
    std::raise(SIGINT);
    EXPECT_EQ(waitConsoleEvent(), ConsoleEvent::interrupt);
}

}  // namespace
}  // namespace zjo::platform
