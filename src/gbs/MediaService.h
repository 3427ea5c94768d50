// MediaService: the gateway's client of one media server. It holds the server's record, its SIP and
// media configuration and its health (from the server's heartbeats), and makes every RPC the gateway
// sends to that server: the stream check that completes a GbsMediaClosure, the platform
// registration, the configuration queries and the push-stream operation.
//
// Always held by std::shared_ptr; background tasks and RPC completions keep weak references and skip
// their work when the service is gone. Every operation is safe from any thread: the records and health
// fields are guarded by one mutex that is never held across an RPC or a store call.
#pragma once

#include <gflags/gflags_declare.h>
#include <google/protobuf/stubs/callback.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "common/sstatus.h"
#include "jz_gbs_device.pb.h"
#include "jz_gbs_media.pb.h"
#include "jz_gbs_media_service.pb.h"
#include "kq_media.pb.h"
#include "rpc/channel.h"

DECLARE_int32(check_stream_timeout_ms);
DECLARE_int32(service_timeout_ms);
DECLARE_int32(service_heartbeat_healthy_ms);
DECLARE_bool(single_port_mode);

class GbsMediaClosure;

class MediaService : public std::enable_shared_from_this<MediaService> {
public:
    using Clock = std::chrono::steady_clock;

    // Opens the channel to the server's ip:port (time-out `service_timeout_ms`); a bad address shows
    // later as failed calls. Not healthy until its first heartbeat; the configuration counts as stale.
    explicit MediaService(const jz::MediaService& service, const jz::media::SipConfig& sip = {},
                          const jz::media::ConfigInfo& config = {});

    std::string id();
    // A non-empty SIP id, realm and ip and a port above 0.
    bool is_sip_config_complete();
    // A heartbeat came within the last `service_heartbeat_healthy_ms`.
    bool healthy();
    // Now healthy; a pid other than the last one makes the media configuration stale.
    void heartbeat(int32_t pid);
    jz::MediaService to_message();
    jz::media::SipConfig get_sip_config();
    jz::media::ConfigInfo get_config();
    bool config_stale();
    // The server's RPC address as players reach it: "127.0.0.1" or "localhost" become the flag `ip`.
    jz::MediaAddress get_media_address();
    // "sip:<id>@<ip>:<port>" of the SIP configuration.
    std::string get_sip_uri();
    // Replace the record when it differs, then save it in the store.
    void update_config(const jz::media::ConfigInfo& config);
    // The same for the SIP configuration, except that one lacking id, realm, ip or port never
    // replaces a complete one.
    void update_sip_config(const jz::media::SipConfig& sip);

    // Tells the server (asynchronously) to send its heartbeats to this gateway (flags ip:port); on
    // success the SIP configuration is queried.
    void update_platform();
    // Sets the closure's stream info and media address, then checks the stream on a background task:
    // done is completed with success plus the stream and media configuration, or 100 "请求媒体服务失败"
    // / "媒体流接收超时" / "媒体播放已终止" / "单端口模式下，SSRC不能为空". With `wait` the server holds the
    // answer up to `check_stream_timeout_ms` for the stream to arrive. done may be null.
    void check_stream(const std::string& device_id, const std::string& channel_id, GbsMediaClosure* done,
                      jz::StreamMode mode, const std::string& ssrc, bool download, bool wait);
    // Asynchronous configuration queries; each of request, response and done may be null (no request:
    // a plain query). A successful answer updates the stored record; response and done, when given,
    // get the status and the record.
    void config_operation(const jz::MediaServiceConfigOpRequest* request, jz::MediaServiceConfigOpResponse* response,
                          google::protobuf::Closure* done);
    void sip_config_operation(const jz::MediaServiceSipOpRequest* request, jz::MediaServiceSipOpResponse* response,
                              google::protobuf::Closure* done);
    // Synchronous push-stream operation; on success info becomes the server's answer.
    // 5 "MediaPushStreamOperation Failed!" when the call fails; the server's errcode when it refuses.
    SStatus push_stream_operation(const int& op, kq::media::PushStreamInfo& info);

    // The stream name the check asks the server for (see check_stream); "" in single-port mode when
    // the SSRC does not convert.
    static std::string check_stream_name(const std::string& device_id, const std::string& channel_id,
                                         const std::string& ssrc, bool download);

private:
    void _check_stream(const std::string& device_id, const std::string& channel_id, const std::string& ssrc,
                       GbsMediaClosure* done, bool download, bool wait);
    // The media configuration for a successful check: the stored one, or queried when stale.
    bool _media_config(jz::media::ConfigInfo* out);

    std::recursive_mutex _mutex;
    jz::MediaService _service;
    jz::media::SipConfig _sip_config;
    jz::media::ConfigInfo _config;
    rpc::Channel _channel;
    Clock::time_point _last_heartbeat{};
    bool _config_stale = true;
    int32_t _pid = 0;
};
