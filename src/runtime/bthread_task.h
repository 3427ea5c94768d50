#pragma once

#include <functional>

// Runs a function object on a new background task and forgets it: the task is never joined, and the
// caller never waits. Safe from any thread. The function object is copied; its copy is destroyed on the
// task once it has run.
class BthreadTask {
public:
    static void start(const std::function<void()>& fn);
};
