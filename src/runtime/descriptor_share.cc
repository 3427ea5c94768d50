/*
 * Reads the soft open-file limit and derives from it, a divisor and a wanted cap a per-port
 * connection cap.
 */
#include "runtime/descriptor_share.h"

#include <sys/resource.h>

#include <algorithm>
#include <climits>

namespace runtime {

uint64_t open_file_limit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 0;
    return static_cast<uint64_t>(limit.rlim_cur);
}

int connection_cap(int wanted, uint64_t open_files, int divisor) {
    uint64_t cap = wanted > 0 ? static_cast<uint64_t>(wanted) : UINT64_MAX;
    if (open_files > 0 && divisor > 0) cap = std::min(cap, open_files / static_cast<uint64_t>(divisor));
    if (cap == UINT64_MAX) return 0;
    // Wanted 0, 1024 files, divisor 4: cap starts at UINT64_MAX, becomes 256. Wanted 0 with
    // open_files 0 stays UINT64_MAX and returns 0.
    return static_cast<int>(std::clamp<uint64_t>(cap, 1, INT_MAX));
}

}  // namespace runtime
