#pragma once

#include <cstdint>

// Caps on the connections a listening port accepts, held to a share of the process's open-file limit:
// a port at its cap then leaves descriptors for the process's other ports and its outgoing
// connections. Plain functions, safe from any thread.
namespace runtime {

// The process's soft open-file limit (RLIMIT_NOFILE); 0 when it is unlimited or cannot be read.
uint64_t open_file_limit();

// A port's cap: `wanted` (<= 0: no cap of its own), at most open_files / divisor (open_files 0: no limit
// to share), never below 1 once either applies. 0 when neither does: no cap at all.
int connection_cap(int wanted, uint64_t open_files, int divisor);

}  // namespace runtime
