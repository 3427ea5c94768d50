// KqTalkWebSocketSession: one accepted talk connection. Its channel (the media library's device
// channel talk/<talk id>, G.711 A-law 8000 Hz mono) is primed with 1000 bytes of A-law silence, which
// registers the source the talk's RTP sender reads; every data frame then goes into it whole.
//
// Every callback runs on the connection's poller thread, so the members need no lock. The channel is
// released when the session is destroyed, or at once when the connection ends.
#ifndef AMB_MEDIA_WEBSOCKET_KQTALKWEBSOCKETSESSION_H
#define AMB_MEDIA_WEBSOCKET_KQTALKWEBSOCKETSESSION_H

#include <chrono>
#include <memory>
#include <string>

#include "mediakit/media_source.h"
#include "mediakit/websocket_server.h"

class KqTalkWebSocketSession : public toolkit::Session {
public:
    KqTalkWebSocketSession() = default;
    ~KqTalkWebSocketSession() override = default;

    // Creates and primes the channel of the talk.
    void initChannel(const std::string& talk_id);

    void onRecv(const std::string& payload) override;
    void onError(const toolkit::SockException& err) override;
    void onManager() override;
    void attachServer(const toolkit::TcpServer& server) override;

    const std::string& talk_id() const { return talk_id_; }

private:
    mediakit::DevChannel::Ptr dev_channel;
    std::string talk_id_;
    std::chrono::steady_clock::time_point last_recv = std::chrono::steady_clock::now();
    // Audio refreshes the talk at most once a second.
    std::chrono::steady_clock::time_point last_refresh;
};

#endif
