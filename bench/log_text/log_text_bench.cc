// What escaping the values of log records costs: format_escaped (every CGLOG record) and append_escaped
// (every value streamed into a KQLOG record), for texts with nothing to escape, as almost all are, and
// for one with something. Prints nanoseconds a call, the best of five rounds.
//
//   log_text_bench [calls a round, default 1000000]
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "common/kq_log/log_text.h"

namespace {

char g_buf[0x4000];
size_t g_sink = 0;  // keeps the work observable

size_t format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
size_t format(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    const size_t n = kq_log::format_escaped(g_buf, sizeof(g_buf) - 1, fmt, ap);
    va_end(ap);
    return n;
}

template <typename F>
double best_ns(long calls, F&& f) {
    double best = 1e300;
    for (int round = 0; round < 5; ++round) {
        const auto start = std::chrono::steady_clock::now();
        for (long i = 0; i < calls; ++i) g_sink += f();
        const std::chrono::duration<double, std::nano> took = std::chrono::steady_clock::now() - start;
        if (took.count() / static_cast<double>(calls) < best) best = took.count() / static_cast<double>(calls);
    }
    return best;
}

}  // namespace

int main(int argc, char** argv) {
    const long calls = argc > 1 ? std::atol(argv[1]) : 1000000;
    const std::string id = "34020000001320000001";
    const std::string name = "大门口摄像机-东侧通道一号";
    const std::string nonce = "Digest realm=\"3402000000\", nonce=\"9b1f7c0e5d2a4b8c9e0f1a2b3c4d5e6f\", algorithm=MD5";
    std::string out;
    const std::string broken = "3402\r\nE1214 06:00:00.000000 99999 forged.cc:1] FORGED";
    struct Row {
        const char* what;
        double ns;
    } rows[] = {
        {"CGLOG record, ASCII values (challenge line)", best_ns(calls, [&] {
             return format("注册响应www_authenticate ID[%s] IP[%s] Port[%hu] => %s", id.c_str(), "192.168.1.10",
                           static_cast<unsigned short>(5060), nonce.c_str());
         })},
        {"CGLOG record, a Chinese value (channel name)", best_ns(calls, [&] {
             return format("通道信息 设备[%s] 通道[%s] 名称[%s] 状态[%s]", id.c_str(), id.c_str(), name.c_str(), "ON");
         })},
        {"CGLOG record, a value with CR LF to escape", best_ns(calls, [&] {
             return format("注册响应 ID[%s] Port[%hu]", broken.c_str(), static_cast<unsigned short>(5060));
         })},
        {"KQLOG value, 20-byte id", best_ns(calls, [&] {
             out.clear();
             kq_log::append_escaped(out, id);
             return out.size();
         })},
        {"KQLOG value, Chinese name (37 bytes)", best_ns(calls, [&] {
             out.clear();
             kq_log::append_escaped(out, name);
             return out.size();
         })},
    };
    for (const Row& r : rows) std::printf("%-48s %8.1f ns\n", r.what, r.ns);
    std::printf("(%zu)\n", g_sink % 10);
    return 0;
}
