// How many of the SIP stacks' threads are running in this process.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>

namespace sipstack {

// Threads named "sip-io" or "sip-recv", as the stack names its own.
inline int sip_threads() {
    int n = 0;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        if (std::getline(comm, name) && name.rfind("sip-", 0) == 0) ++n;
    }
    return n;
}

}  // namespace sipstack
