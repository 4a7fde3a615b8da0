/*
 * Registers observers that write what they receive into locals of the test, posts by name and
 * compares the result. Delivery is synchronous: post has called the observers by the time it
 * returns, so the checks need no waiting. Apart from the last test, each one uses a centre of its
 * own and shares no observers with the others. Several observers call back into the centre while a
 * post is under way, to remove, add or post.
 */
#include "platform/NotificationCenter.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

using geminor::platform::Notification;
using geminor::platform::NotificationCenter;
using geminor::platform::UserInfo;

TEST(NotificationCenter, DeliversByNameInOrderOfRegistration)
{
    NotificationCenter center;
    std::vector<std::string> seen;
    // An observer of another name sits between the two, so the order checked is that of
    // registration within one name.
    center.addObserver("A", [&](const Notification& n) { seen.push_back("first " + n.name); });
    center.addObserver("B", [&](const Notification& n) { seen.push_back("other " + n.name); });
    center.addObserver("A", [&](const Notification& n) { seen.push_back("second " + n.name); });
    center.post("A");
    center.post("nobody listens");
    EXPECT_EQ(seen, (std::vector<std::string>{"first A", "second A"}));
}

TEST(NotificationCenter, CarriesTypedUserInfo)
{
    NotificationCenter center;
    UserInfo received;
    center.addObserver("typed", [&](const Notification& n) { received = n.userInfo; });
    // Each value is given in the exact type that is asked for below, because std::get throws if
    // the variant holds another alternative. Hence std::int64_t and std::string and not plain
    // literals.
    center.post("typed", {{"flag", true},
                          {"count", std::int64_t{-3}},
                          {"ratio", 0.5},
                          {"text", std::string("a b")},
                          {"bytes", std::vector<std::uint8_t>{0, 255}}});
    ASSERT_EQ(received.size(), 5u);
    EXPECT_EQ(std::get<bool>(received.at("flag")), true);
    EXPECT_EQ(std::get<std::int64_t>(received.at("count")), -3);
    EXPECT_EQ(std::get<double>(received.at("ratio")), 0.5);
    EXPECT_EQ(std::get<std::string>(received.at("text")), "a b");
    EXPECT_EQ(std::get<std::vector<std::uint8_t>>(received.at("bytes")), (std::vector<std::uint8_t>{0, 255}));
}

TEST(NotificationCenter, RunsObserversOnThePostingThread)
{
    NotificationCenter center;
    std::thread::id ranOn;
    center.addObserver("where", [&](const Notification&) { ranOn = std::this_thread::get_id(); });
    std::thread::id poster;
    // Joined at once, so both thread IDs are settled before they are compared and need no lock.
    std::thread([&] {
        poster = std::this_thread::get_id();
        center.post("where");
    }).join();
    EXPECT_EQ(ranOn, poster);
}

TEST(NotificationCenter, RemovedObserversAreNotCalled)
{
    NotificationCenter center;
    std::vector<std::string> seen;
    // Captured by reference and filled in after the first observer is registered, so that observer
    // sees the real token when it runs.
    NotificationCenter::ObserverToken second = 0;
    auto first = center.addObserver("N", [&](const Notification&) {
        seen.push_back("first");
        center.removeObserver(second);  // removed during the same post
    });
    second = center.addObserver("N", [&](const Notification&) { seen.push_back("second"); });
    NotificationCenter::ObserverToken self = 0;
    self = center.addObserver("N", [&](const Notification&) {
        seen.push_back("self");
        center.removeObserver(self);
    });
    center.post("N");
    center.post("N");
    center.removeObserver(first);
    center.removeObserver(first);  // twice is harmless
    center.post("N");
    // The first post calls first, which removes second before its turn, and then self, which
    // removes itself. The second post finds only first, and the third finds nobody.
    EXPECT_EQ(seen, (std::vector<std::string>{"first", "self", "first"}));
}

TEST(NotificationCenter, AnObserverMayPostAndAddObservers)
{
    NotificationCenter center;
    std::vector<std::string> seen;
    // The centre is used again from inside its own delivery: the new observer hears the nested
    // post before the outer one returns.
    center.addObserver("outer", [&](const Notification&) {
        seen.push_back("outer");
        center.addObserver("inner", [&](const Notification&) { seen.push_back("inner"); });
        center.post("inner");
    });
    center.post("outer");
    EXPECT_EQ(seen, (std::vector<std::string>{"outer", "inner"}));
}

TEST(NotificationCenter, DefaultCenterIsOneInstance)
{
    EXPECT_EQ(&NotificationCenter::defaultCenter(), &NotificationCenter::defaultCenter());
}
