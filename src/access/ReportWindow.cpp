/*
 * Grows the limit by one per taken report and halves it once per busy round.
 */
#include "access/ReportWindow.h"

#include <algorithm>

ReportWindow::ReportWindow(size_t ceiling) : ceiling_(std::max<size_t>(ceiling, 1)), limit_(ceiling_) {}

void ReportWindow::taken(uint64_t round) {
    if (round == round_) limit_ = std::min(ceiling_, limit_ + 1);
}

bool ReportWindow::busy(uint64_t round) {
    if (round != round_) return false;
    ++round_;
    if (limit_ == 1) return true;
    // Integer halving: 5 becomes 2, 3 becomes 1, and the result is never 0 because limit is above
    // 1 here.
    limit_ /= 2;
    return false;
}
