/*
 * Forwards the manager's start-up and shutdown to the runtime's static timer scan.
 */
#include "common/repeated_timer_manager.h"

SStatus RepeatedTimerManager::init() {
    runtime::RepeatedTimerScan::start(100);
    return SStatus();
}

SStatus RepeatedTimerManager::release() {
    runtime::RepeatedTimerScan::stop();
    return SStatus();
}
