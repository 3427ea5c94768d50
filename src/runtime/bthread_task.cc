/*
 * Forwards BthreadTask::start directly to runtime::start_task.
 */
#include "runtime/bthread_task.h"

#include "runtime/task_pool.h"

void BthreadTask::start(const std::function<void()>& fn) { runtime::start_task(fn); }
