#pragma once

#include <cstdint>
#include <functional>
#include <vector>

// Background tasks: every piece of asynchronous work that is not SIP or RPC I/O runs here.
//
// Tasks are plain OS threads taken from an elastic pool, so a task may sleep, take locks or wait on a
// synchronous RPC for seconds without holding up other tasks: when every worker is busy the pool starts
// another one at once up to a few dozen, and past that whenever the queue stalls for a few ms (up to a
// large cap); workers beyond a warm few that stay idle for a while retire. All functions are safe to
// call from any thread, tasks included.
namespace runtime {

// Runs fn on a background task. Never blocks the caller and never starves: tasks may sleep or block for
// seconds, so the pool grows when every worker is busy (up to a large cap) and idle workers retire.
// An exception escaping fn is logged and swallowed. fn is destroyed on the task after it ran.
// At exit the pool waits a bounded time for running tasks, then starts no task any more (one submitted
// from then on is neither run nor destroyed).
void start_task(std::function<void()> fn);
// The same for each of fns at once (one hand-over for all; empty ones are skipped); fns is left empty.
void start_tasks(std::vector<std::function<void()>>& fns);

// Task-aware sleep: the sleeping task counts as busy, so it never delays other tasks.
void task_sleep_ms(int64_t ms);

// Waits until no task runs and none is queued, for at most timeout_ms. true when the pool went idle.
// For shutdown: objects that background work may still touch are deleted only after it finished.
// Must not be called from a task (the caller's own task never ends while it waits).
bool wait_tasks_idle(int64_t timeout_ms);

// For shutdown, once nothing is meant to start tasks any more: waits up to timeout_ms for the pool to
// go idle, then closes it as exit does (no task starts from then on) and ends every worker and joins
// it, so no worker's thread-local state outlives the call. true when every worker was joined. A worker
// still running a task at the limit is left to it (it neither takes another task nor ends afterwards);
// the call then returns after a short grace for the idle ones. Must not be called from a task.
bool join_tasks(int64_t timeout_ms);

// Figures of the pool, for gauges and tests.
struct TaskPoolStats {
    int64_t workers;   // threads alive
    int64_t idle;      // threads waiting for work
    int64_t queued;    // tasks not yet picked up
    int64_t started;   // tasks ever submitted
    int64_t spins;     // times an idle worker polled the queue before sleeping
    int64_t spin_hits; // of those, the times a task came during the poll
};
TaskPoolStats task_pool_stats();

// How long a worker beyond the warm few may sleep without work before it exits (ms); 0 or less
// restores the default of 10 s. Tests shorten it.
void set_task_idle_retire_ms(int64_t ms);

}  // namespace runtime
