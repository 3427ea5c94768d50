// The simulator's line-based control interface, for test drivers and people: a TCP listener on
// loopback and, optionally, standard input. One command per line; the reply is zero or more data
// lines (JSON objects) followed by "OK" or "ERR <reason>". Runs on the simulator's loop thread.
#pragma once

#include <string>
#include <vector>

#include "sim.h"

namespace devsim {

// Executes one command; the last line of the result is "OK" or "ERR ...".
std::vector<std::string> execute(Sim& sim, const std::string& line);

class ControlServer {
public:
    explicit ControlServer(Sim& sim) : sim_(sim) {}
    ~ControlServer();
    // Listens on 127.0.0.1:port (0 = ephemeral); false on failure. port() then gives the bound port.
    bool listen(uint16_t port);
    uint16_t port() const { return port_; }
    // Reads commands from standard input too (replies go to standard output).
    void use_stdin();

private:
    void accept_one();
    void on_readable(int fd);
    void reply(int fd, const std::vector<std::string>& lines);

    Sim& sim_;
    int listen_fd_ = -1;
    uint16_t port_ = 0;
    std::vector<std::pair<int, std::string>> conns_;  // fd, partial line
};

}  // namespace devsim
