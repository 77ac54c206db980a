#include "runtime/VocadeSemaphore.h"
#include "runtime/ProcessUtils.h"

#include <gtest/gtest.h>

#include <thread>

namespace {
TEST(VocadeSemaphore, NotifyBeforeWaitIsRememberedOnce)
{
    VocadeSemaphore semaphore;
    semaphore.notify();
    semaphore.notify();
    semaphore.wait(); // returns at once: the flag was set
    const uint64_t before = Utils::getTickMs();
    semaphore.waitFor(30); // auto-reset: the second notify was not counted
    EXPECT_GE(Utils::getTickMs() - before, 25u);
}

TEST(VocadeSemaphore, WakesAWaiterOnAnotherThread)
{
    VocadeSemaphore started;
    VocadeSemaphore go;
    bool ran = false;
    std::thread worker([&] {
        started.notify();
        go.wait();
        ran = true;
    });
    started.wait();
    go.notify();
    worker.join();
    EXPECT_TRUE(ran);
}
} // namespace
