// A plain UDP socket on 127.0.0.1 standing in for a device: sends SIP text, receives and parses
// what the stack sent. Every receive is bounded.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "sip_test_util.h"

class UdpPeer {
public:
    UdpPeer() {
        fd_ = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a));
        socklen_t len = sizeof(a);
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
    }
    ~UdpPeer() { close(fd_); }
    UdpPeer(const UdpPeer&) = delete;
    UdpPeer& operator=(const UdpPeer&) = delete;

    uint16_t port() const { return port_; }

    // Sends text (LF turned into CRLF) to 127.0.0.1:port.
    void send_to(uint16_t port, const std::string& text) {
        std::string crlf;
        for (char c : text) {
            if (c == '\n') crlf += '\r';
            crlf += c;
        }
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(port);
        sendto(fd_, crlf.data(), crlf.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    }

    // The next datagram as text; "" after timeout_ms.
    std::string receive(int timeout_ms = 3000) {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, timeout_ms) <= 0) return "";
        char buf[65536];
        ssize_t n = recv(fd_, buf, sizeof(buf), 0);
        return n <= 0 ? "" : std::string(buf, n);
    }

    // The next datagram that is not a provisional answer, parsed; null after the timeout.
    osip_message_t* receive_message(int timeout_ms = 3000) {
        for (;;) {
            std::string text = receive(timeout_ms);
            if (text.empty()) return nullptr;
            last_text = text;
            osip_message_t* m = nullptr;
            osip_message_init(&m);
            if (osip_message_parse(m, text.data(), text.size()) != 0) {
                osip_message_free(m);
                return nullptr;
            }
            if (MSG_IS_RESPONSE(m) && m->status_code < 200) {
                osip_message_free(m);
                continue;
            }
            return m;
        }
    }

    std::string last_text;

private:
    int fd_ = -1;
    uint16_t port_ = 0;
};
