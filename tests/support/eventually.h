/* eventually.h: waiting in tests for something another thread (or process)
 * makes true, without fixed sleeps.
 *
 * eventually(condition) polls condition every 2 ms until it holds or the
 * limit passes, and tells which. The limit only bounds a failing test: a
 * passing one returns as soon as the condition holds, so generous limits
 * cost nothing on a fast machine and keep a loaded one from failing. */
#ifndef QV_TESTS_SUPPORT_EVENTUALLY_H
#define QV_TESTS_SUPPORT_EVENTUALLY_H

#include <chrono>
#include <functional>
#include <thread>

/* True as soon as condition() is; false when it still is not after limit. */
inline bool eventually(const std::function<bool()> &condition,
                       std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return condition();
}

/* The same with the limit in milliseconds. */
inline bool eventually(const std::function<bool()> &condition, int limit_ms) {
    return eventually(condition, std::chrono::milliseconds(limit_ms));
}

#endif
