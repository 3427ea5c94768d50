// A SIP user agent for tests, written from plain text on a UDP socket (not on the gateway's stack):
// it answers INVITEs as scripted, answers BYE and CANCEL, records every request it received, and
// can end a call with a BYE of its own. Every wait is bounded.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "sipstack/raw_headers.h"

namespace media_test {

struct SipText {
    std::string text;
    std::string start_line() const { return text.substr(0, text.find("\r\n")); }
    std::string method() const { return start_line().substr(0, start_line().find(' ')); }
    std::string header(const char* name, size_t index = 0) const {
        return sipstack::RawHeaders::parse(text).get(name, index);
    }
    // Header names in the order they were written.
    std::vector<std::string> header_names() const {
        std::vector<std::string> names;
        const sipstack::RawHeaders headers = sipstack::RawHeaders::parse(text);
        for (const auto& h : headers.all()) names.push_back(h.name);
        return names;
    }
    std::string body() const {
        const size_t at = text.find("\r\n\r\n");
        return at == std::string::npos ? "" : text.substr(at + 4);
    }
};

class ScriptedUa {
public:
    enum class Mode {
        kAnswer,    // 100, then 200 with the SDP
        kBusy,      // 100, then 486
        kNoSdp,     // 100, then 200 without a body
        kRing,      // 180 only; a final answer only when answer_held() is called
        kSilent,    // nothing at all
    };

    explicit ScriptedUa(std::string user, std::string sdp) : user_(std::move(user)), sdp_(std::move(sdp)) {
        fd_ = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a));
        socklen_t len = sizeof(a);
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] { loop(); });
    }
    ~ScriptedUa() {
        stop_ = true;
        thread_.join();
        close(fd_);
    }

    uint16_t port() const { return port_; }
    void set_mode(Mode mode) { mode_ = mode; }
    // What a CANCEL does to the INVITE it cancels: 487 (default), or 200 with the SDP, as when the
    // answer crossed the CANCEL on the wire.
    void set_cancel_answer(int status) { cancel_answer_ = status; }
    const std::string& sdp() const { return sdp_; }

    // Requests received of that method ("" for all), in order.
    std::vector<SipText> requests(const std::string& method = "") {
        std::lock_guard<std::mutex> lock(mutex_);
        std::vector<SipText> out;
        for (const auto& r : received_)
            if (method.empty() || r.method() == method) out.push_back(r);
        return out;
    }
    size_t count(const std::string& method) { return requests(method).size(); }
    // True once `n` requests of that method have come within the time-out.
    bool wait_for(const std::string& method, size_t n, int timeout_ms = 5000) {
        std::unique_lock<std::mutex> lock(mutex_);
        return cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] {
            size_t c = 0;
            for (const auto& r : received_) c += r.method() == method;
            return c >= n;
        });
    }
    // Waits the whole time and says whether no request of that method beyond `n` came.
    bool stays_at(const std::string& method, size_t n, int ms = 300) {
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
        return count(method) == n;
    }

    // Gives the last INVITE held by kRing its final answer (200 with the SDP, or `status`).
    void answer_held(int status = 200) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (last_invite_.text.empty()) return;
        send_text(answer(last_invite_, status, status == 200 ? sdp_ : ""));
    }
    // BYE in the dialog of the last INVITE answered 200.
    void send_bye() {
        std::string text;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            text = in_dialog("BYE", ++branch_);
        }
        send_text(text);
    }
    // Another request (INFO, MESSAGE, INVITE, ...) in that dialog; the status of its final answer, 0
    // when none came within the time-out. A non-2xx answer to an INVITE is acknowledged.
    int send_in_dialog(const std::string& method, int timeout_ms = 2000) {
        std::unique_lock<std::mutex> lock(mutex_);
        const int branch = ++branch_;
        const std::string text = in_dialog(method, branch);
        const std::string cseq = SipText{text}.header("CSeq");  // the answer's Via gains received/rport
        lock.unlock();
        send_text(text);
        lock.lock();
        int status = 0;
        cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] {
            for (const auto& a : answers_) {
                const int code = std::stoi(a.start_line().substr(8, 3));
                if (a.header("CSeq") == cseq && code >= 200) status = code;
            }
            return status != 0;
        });
        if (method == "INVITE" && status >= 300) {
            std::string ack = text.substr(0, text.find("\r\nContent-Type"));
            ack.replace(0, method.size(), "ACK");
            const std::string cseq_method = " INVITE\r\n";
            ack.replace(ack.find(cseq_method), cseq_method.size(), " ACK\r\n");
            lock.unlock();
            send_text(ack + "\r\nContent-Length: 0\r\n\r\n");
        }
        return status;
    }

private:
    // A request in the dialog of the last INVITE answered 200 (an INVITE carries the SDP).
    std::string in_dialog(const std::string& method, int branch) {
        const SipText& inv = last_invite_;
        const std::string contact = inv.header("Contact");
        const std::string uri = contact.substr(contact.find('<') + 1, contact.find('>') - contact.find('<') - 1);
        const std::string body = method == "INVITE" ? sdp_ : "";
        std::string text = method + " " + uri + " SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:" + std::to_string(port_) +
                           ";rport;branch=z9hG4bKdlg" + std::to_string(branch) + "\r\nFrom: " + inv.header("To") +
                           ";tag=ua" + user_ + "\r\nTo: " + inv.header("From") + "\r\nCall-ID: " +
                           inv.header("Call-ID") + "\r\nCSeq: " + std::to_string(900 + branch) + " " + method +
                           "\r\nContact: <sip:" + user_ + "@127.0.0.1:" + std::to_string(port_) +
                           ">\r\nMax-Forwards: 70";
        if (!body.empty()) text += "\r\nContent-Type: application/sdp";
        return text + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    }

    // The answer to `req` with our tag on To; a body with its type when not empty.
    std::string answer(const SipText& req, int status, const std::string& body) {
        const char* reason = status == 200 ? "OK" : status == 100 ? "Trying" : status == 180 ? "Ringing"
                           : status == 486 ? "Busy Here" : status == 487 ? "Request Terminated" : "Whatever";
        std::string to = req.header("To");
        if (status > 100 && to.find("tag=") == std::string::npos) to += ";tag=ua" + user_;
        std::string text = "SIP/2.0 " + std::to_string(status) + " " + reason + "\r\n";
        sipstack::RawHeaders headers = sipstack::RawHeaders::parse(req.text);
        for (size_t i = 0; const std::string* via = headers.find("Via", i); ++i) text += "Via: " + *via + "\r\n";
        text += "From: " + req.header("From") + "\r\nTo: " + to + "\r\nCall-ID: " + req.header("Call-ID") +
                "\r\nCSeq: " + req.header("CSeq") + "\r\n";
        if (req.method() == "INVITE" && status == 200)
            text += "Contact: <sip:" + user_ + "@127.0.0.1:" + std::to_string(port_) + ">\r\n";
        if (!body.empty()) text += "Content-Type: application/sdp\r\n";
        text += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
        return text;
    }

    void send_text(const std::string& text) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(peer_port_);
        sendto(fd_, text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    }

    void loop() {
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, 50) <= 0) continue;
            char buf[65536];
            sockaddr_in from{};
            socklen_t len = sizeof(from);
            const ssize_t n = recvfrom(fd_, buf, sizeof(buf), 0, reinterpret_cast<sockaddr*>(&from), &len);
            if (n <= 0) continue;
            SipText msg{std::string(buf, n)};
            if (msg.text.rfind("SIP/2.0", 0) == 0) {  // answers to our own requests
                std::lock_guard<std::mutex> lock(mutex_);
                answers_.push_back(msg);
                cv_.notify_all();
                continue;
            }
            peer_port_ = ntohs(from.sin_port);
            handle(msg);
        }
    }

    void handle(const SipText& msg) {
        const std::string method = msg.method();
        std::lock_guard<std::mutex> lock(mutex_);
        // Retransmissions are recorded once: the same branch and method.
        const std::string branch = msg.header("Via");
        for (const auto& r : received_) {
            if (r.method() == method && r.header("Via") == branch && method != "ACK") {
                resend_final(msg);
                return;
            }
        }
        received_.push_back(msg);
        cv_.notify_all();
        if (method == "INVITE") {
            last_invite_ = msg;
            switch (mode_.load()) {
                case Mode::kAnswer: remember(msg, answer(msg, 200, sdp_)); break;
                case Mode::kBusy: remember(msg, answer(msg, 486, "")); break;
                case Mode::kNoSdp: remember(msg, answer(msg, 200, "")); break;
                case Mode::kRing: send_text(answer(msg, 180, "")); break;
                case Mode::kSilent: break;
            }
        } else if (method == "BYE") {
            send_text(answer(msg, 200, ""));
        } else if (method == "CANCEL") {
            send_text(answer(msg, 200, ""));
            if (!last_invite_.text.empty()) {
                const int status = cancel_answer_.load();
                send_text(answer(last_invite_, status, status == 200 ? sdp_ : ""));
            }
        }
    }
    void remember(const SipText& req, const std::string& final_answer) {
        send_text(answer(req, 100, ""));
        finals_.push_back({req.header("Via"), final_answer});
        send_text(final_answer);
    }
    void resend_final(const SipText& req) {
        for (const auto& f : finals_)
            if (f.first == req.header("Via")) send_text(f.second);
    }

    std::string user_;
    std::string sdp_;
    int fd_ = -1;
    uint16_t port_ = 0;
    std::atomic<uint16_t> peer_port_{0};
    std::atomic<Mode> mode_{Mode::kAnswer};
    std::atomic<bool> stop_{false};
    std::atomic<int> cancel_answer_{487};
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<SipText> received_;
    std::vector<SipText> answers_;
    std::vector<std::pair<std::string, std::string>> finals_;
    SipText last_invite_;
    int branch_ = 0;
    std::thread thread_;
};

}  // namespace media_test
