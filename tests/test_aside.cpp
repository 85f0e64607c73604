// Work run aside: the calling thread goes on with its own while the work runs, and gets the
// work's exception back.
#include "aside.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>

namespace {

TEST(AsideTest, CallerGoesOnUntilTheWorkEnds) {
    const std::thread::id caller = std::this_thread::get_id();
    std::atomic<int> turns{0};
    std::thread::id workedOn;
    bool meanwhileOnCaller = true;
    // The work ends only once the caller has had three turns: it cannot end without them.
    orv::runAside(
        [&] {
            workedOn = std::this_thread::get_id();
            while (turns.load() < 3)
                std::this_thread::yield();
        },
        [&] {
            meanwhileOnCaller = meanwhileOnCaller && std::this_thread::get_id() == caller;
            ++turns;
        });
    EXPECT_GE(turns.load(), 3);
    EXPECT_TRUE(meanwhileOnCaller);
    EXPECT_NE(workedOn, caller);
}

TEST(AsideTest, TheWorksExceptionComesBack) {
    EXPECT_THROW(orv::runAside([] { throw std::runtime_error("out of memory"); }, [] {}),
                 std::runtime_error);
}

} // namespace
