#include "aside.h"

#include <chrono>
#include <future>

namespace orv {

void runAside(const std::function<void()>& work, const std::function<void()>& meanwhile) {
    std::future<void> done = std::async(std::launch::async, work);
    while (done.wait_for(std::chrono::milliseconds(kAsideTurnMs)) != std::future_status::ready)
        meanwhile();
    done.get();
}

} // namespace orv
