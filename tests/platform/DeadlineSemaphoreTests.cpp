/*
 * Exercises a counting semaphore whose waits take a limit in seconds and report whether a signal
 * was consumed, along with the text form of UUIDs. The semaphore tests go from a lone waiter to
 * one released by a second thread. The UUID test checks random values for layout and repeats, then
 * one fixed array for byte order.
 */
#include "platform/DeadlineSemaphore.h"
#include "platform/Random.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <thread>

using geminor::platform::DeadlineSemaphore;

TEST(DeadlineSemaphore, WaitTimesOutWithoutASignal)
{
    DeadlineSemaphore semaphore;
    EXPECT_FALSE(semaphore.wait(0.02));
    EXPECT_FALSE(semaphore.wait(0));
    EXPECT_FALSE(semaphore.wait(-1));  // a deadline in the past does not wait
}

TEST(DeadlineSemaphore, CountsSignals)
{
    // A starting count of 1 plus one signal pays for two waits. The third must fail, which shows
    // that a successful wait takes one from the count.
    DeadlineSemaphore semaphore(1);
    semaphore.signal();
    EXPECT_TRUE(semaphore.wait(0));
    EXPECT_TRUE(semaphore.wait(0));
    EXPECT_FALSE(semaphore.wait(0));
}

TEST(DeadlineSemaphore, ASignalFromAnotherThreadEndsTheWait)
{
    DeadlineSemaphore semaphore;
    std::thread signaller([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        semaphore.signal();
    });
    // The 30 seconds are only a ceiling. The signal comes after about 10 ms, so a slow machine
    // still passes and a normal run stays short.
    EXPECT_TRUE(semaphore.wait(30));
    signaller.join();
    semaphore.signal();
    semaphore.wait();  // the untimed wait returns on a pending signal
}

TEST(UUIDText, IsUpperCaseVersionFourText)
{
    std::regex layout("[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}");
    std::set<std::string> seen;
    for (int i = 0; i < 100; ++i) {
        auto text = geminor::platform::makeUUIDString();
        EXPECT_TRUE(std::regex_match(text, layout)) << text;
        seen.insert(text);
    }
    EXPECT_EQ(seen.size(), 100u);

    const std::uint8_t bytes[16] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                                    0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF};
    EXPECT_EQ(geminor::platform::uuidText(bytes), "00112233-4455-6677-8899-AABBCCDDEEFF");
}
