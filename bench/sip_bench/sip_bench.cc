// sip_bench: MESSAGE transactions answered per second through one UDP and one TCP context, the sender
// here and the receiver in a child process (this binary with --receiver), on loopback.
//
// For each transport and each number of transactions held open (100, 10,000, 50,000), the sender
// first opens that many MESSAGE transactions that the receiver never answers (both sides keep them:
// client transactions with a T1 long enough not to retransmit, server transactions unreaped), then
// times `--count` MESSAGEs answered 200 with up to `--window` outstanding. With `--threads T`, T threads
// send on the sender's side and T threads answer on the receiver's, as a gateway's task threads do.
// Prints figures only.
//
//   sip_bench [--count N] [--window W] [--open 100,10000,50000] [--transports udp,tcp] [--threads T]
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "sipstack/stack.h"

namespace {

using Clock = std::chrono::steady_clock;
using sipstack::EventType;
using sipstack::Stack;
using sipstack::Transport;

void answer_loop(Stack& stack) {
    for (;;) {
        auto e = stack.wait_event(1000);
        if (!e) {
            if (getppid() == 1) _exit(0);  // the sender is gone
            continue;
        }
        if (e->type() != EventType::kMessageNew || !e->request()) continue;
        osip_body_t* body = nullptr;
        osip_message_get_body(e->request(), 0, &body);
        if (body && body->body && std::strncmp(body->body, "hold", 4) == 0) continue;
        stack.message_send_answer(e->tid, 200, nullptr);
    }
}

int receiver(Transport t, int threads) {
    sipstack::StackOptions o;
    o.unanswered_timeout_ms = 3600 * 1000;  // held requests stay open for the whole run
    Stack stack(o);
    if (stack.listen(t, 0, "127.0.0.1") != 0) return 1;
    std::printf("PORT %u\n", stack.port());
    std::fflush(stdout);
    for (int i = 1; i < threads; ++i) std::thread([&stack] { answer_loop(stack); }).detach();
    answer_loop(stack);
    return 0;
}

struct Child {
    pid_t pid = -1;
    uint16_t port = 0;
};

Child spawn_receiver(const char* self, const char* transport, int threads) {
    int fds[2];
    Child c;
    if (pipe(fds) != 0) return c;
    c.pid = fork();
    if (c.pid == 0) {
        dup2(fds[1], 1);
        close(fds[0]);
        std::string n = std::to_string(threads);
        execl(self, self, "--receiver", transport, n.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    close(fds[1]);
    FILE* f = fdopen(fds[0], "r");
    unsigned port = 0;
    if (f && std::fscanf(f, "PORT %u", &port) == 1) c.port = static_cast<uint16_t>(port);
    if (f) fclose(f);
    return c;
}

int send_one(Stack& s, const std::string& to, const std::string& from, const char* body) {
    osip_message_t* m = nullptr;
    if (s.message_build_request(&m, "MESSAGE", to, from, "") <= 0) return -1;
    osip_message_set_content_type(m, "Application/MANSCDP+xml");
    osip_message_set_body(m, body, std::strlen(body));
    return s.message_send_request(m);
}

void run(const char* self, const char* tname, int open, int count, int window, int threads) {
    Transport t = std::strcmp(tname, "tcp") == 0 ? Transport::kTcp : Transport::kUdp;
    Child rx = spawn_receiver(self, tname, threads);
    if (rx.port == 0) {
        std::printf("%s: receiver did not start\n", tname);
        return;
    }
    sipstack::StackOptions o;
    o.t1_ms = 120000;  // held transactions never retransmit nor time out during the run
    Stack tx(o);
    if (tx.listen(t, 0, "127.0.0.1") != 0) return;
    std::string to = "sip:34020000001320000001@127.0.0.1:" + std::to_string(rx.port);
    std::string from = "sip:34020000002000000001@127.0.0.1:" + std::to_string(tx.port());
    for (int i = 0; i < open; ++i) send_one(tx, to, from, "hold");
    tx.set_t1(500);  // the timed transactions use the standard T1
    const char* body = "<?xml version=\"1.0\"?><Query><CmdType>DeviceInfo</CmdType><SN>1</SN></Query>";
    rusage self0{};
    getrusage(RUSAGE_SELF, &self0);
    std::atomic<int> sent{0}, answered{0}, failed{0}, outstanding{0};
    auto start = Clock::now();
    auto deadline = start + std::chrono::seconds(120);
    // Each thread sends while the window has room and takes whichever answers come.
    auto drive = [&] {
        while (answered + failed < count && Clock::now() < deadline) {
            while (outstanding < window && sent.fetch_add(1) < count) {
                ++outstanding;
                if (send_one(tx, to, from, body) <= 0) {
                    --outstanding;
                    ++failed;
                }
            }
            auto e = tx.wait_event(20);
            while (e) {
                if (e->type() == EventType::kMessageAnswered) {
                    ++answered;
                    --outstanding;
                } else if (e->type() >= EventType::kMessageRedirected &&
                           e->type() <= EventType::kMessageGlobalfailure) {
                    ++failed;
                    --outstanding;
                }
                e = tx.wait_event(0);
            }
        }
    };
    std::vector<std::thread> helpers;
    for (int i = 1; i < threads; ++i) helpers.emplace_back(drive);
    drive();
    for (auto& h : helpers) h.join();
    double secs = std::chrono::duration<double>(Clock::now() - start).count();
    rusage self1{}, child{};
    getrusage(RUSAGE_SELF, &self1);
    kill(rx.pid, SIGTERM);
    wait4(rx.pid, nullptr, 0, &child);
    // CPU per transaction: the sender's during the timed part, the receiver's over its whole life
    // (including the held requests), so the receiver figure is an upper bound.
    auto us = [](const timeval& tv) { return tv.tv_sec * 1e6 + tv.tv_usec; };
    double tx_cpu = us(self1.ru_utime) + us(self1.ru_stime) - us(self0.ru_utime) - us(self0.ru_stime);
    double rx_cpu = us(child.ru_utime) + us(child.ru_stime);
    int n = answered ? answered.load() : 1;
    std::printf("%-4s threads=%-2d open=%-6d window=%-5d answered=%-7d failed=%-5d %9.0f tx/s %8.2f us/tx wall  "
                "cpu us/tx: sender %.1f receiver <= %.1f\n",
                tname, threads, open, window, answered.load(), failed.load(), answered / secs, secs * 1e6 / n,
                tx_cpu / n, rx_cpu / n);
    std::fflush(stdout);
}

std::vector<std::string> split(const std::string& s) {
    std::vector<std::string> out;
    std::stringstream in(s);
    std::string item;
    while (std::getline(in, item, ',')) out.push_back(item);
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 4 && std::strcmp(argv[1], "--receiver") == 0)
        return receiver(std::strcmp(argv[2], "tcp") == 0 ? Transport::kTcp : Transport::kUdp, std::atoi(argv[3]));
    int count = 100000, window = 1000, threads = 1;
    std::string opens = "100,10000,50000", transports = "udp,tcp";
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string k = argv[i];
        if (k == "--count") count = std::atoi(argv[i + 1]);
        else if (k == "--window") window = std::atoi(argv[i + 1]);
        else if (k == "--open") opens = argv[i + 1];
        else if (k == "--transports") transports = argv[i + 1];
        else if (k == "--threads") threads = std::max(1, std::atoi(argv[i + 1]));
    }
    std::printf("sip_bench --count %d --window %d --open %s --transports %s --threads %d\n", count, window,
                opens.c_str(), transports.c_str(), threads);
    // The path behind /proc/self/exe, not the link itself: under valgrind the link names the tool,
    // while readlink gives the program, so a traced receiver is this binary again.
    char self[4096];
    ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
    if (n <= 0) return 1;
    self[n] = '\0';
    for (const std::string& t : split(transports))
        for (const std::string& o : split(opens))
            run(self, t.c_str(), std::atoi(o.c_str()), count, window, threads);
    return 0;
}
