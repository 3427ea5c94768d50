// GB28181 SDP bodies: writers for the six shapes the gateway uses and a reader of device offers.
//
// Everything here is a value type or stateless; the only shared state is the atomic counter of the SSRC
// builder (gb_sdp_text.h). Safe to use from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace QEB {

enum GB_SDP_SessionType : int32_t {
    GB_SDP_SessionType_Play = 1,
    GB_SDP_SessionType_Playback = 2,
    GB_SDP_SessionType_Download = 3,
    GB_SDP_SessionType_Talk = 4,
};

enum GB_SDP_Proto : int32_t {
    GB_SDP_Proto_UDP = 1,  // "RTP/AVP"
    GB_SDP_Proto_TCP = 2,  // "TCP/RTP/AVP"
};

enum GB_SDP_TcpType : int32_t {
    GB_SDP_TcpType_Passive = 1,
    GB_SDP_TcpType_Active = 2,
};

enum GB_SDP_Direction : int32_t {
    GB_SDP_Direction_RecvOnly = 1,
    GB_SDP_Direction_SendOnly = 2,
};

// The few SDP values the gateway writes or reads. The int32 members hold the enums above; 0 means "none of
// them" (an unknown s= name or transport, no a=setup, no direction).
struct GBSdpOptions_t {
    std::string uri_id;  // u= value before the colon
    std::string version = "0";
    std::string origin_username;
    std::string origin_sess_id = "0";
    std::string origin_sess_version = "0";
    std::string origin_nettype = "IN";
    std::string origin_addrtype = "IP4";
    std::string origin_address;
    int32_t session_type = GB_SDP_SessionType_Play;
    std::string reserved1;  // carried along by copies, never read or written
    std::string conn_nettype = "IN";
    std::string conn_addrtype = "IP4";
    std::string conn_address;
    uint64_t time_start = 0;
    uint64_t time_stop = 0;
    std::string media = "video";
    uint16_t media_port = 0;
    int32_t proto = GB_SDP_Proto_UDP;
    int32_t tcp_type = GB_SDP_TcpType_Passive;
    int32_t direction = 0;
    std::string downloadspeed;
    std::string reserved2;
    std::string reserved3;
    std::string reserved4;
    std::string stream_attr;     // a=stream:
    std::string stream_mode;     // a=streamMode:
    std::string stream_profile;  // a=streamprofile:
    std::string stream_number;   // a=streamnumber:
    std::string ssrc;            // y=
    std::string media_format;    // f=
    // The m= line's formats after the transport (the payload types of an RTP offer), as written. Read
    // from offers only; the writers put their own.
    std::vector<std::string> media_formats;
};

// A writer of one SDP shape. Objects are used by value on the stack, never deleted through this base.
class GBSdp {
public:
    // Returns the SDP text, every line ending in "\r\n". `options` is not changed.
    virtual std::string genSdp(const GBSdpOptions_t& options) = 0;

protected:
    ~GBSdp() = default;
};

// Picks the writer for a set of options and reads device offers.
class GBSdpFactory : GBSdp {
public:
    // audio: TCP -> GBSdpTcpAudioSend, else GBSdpUdpAudioSend; otherwise sendonly: TCP -> GBSdpTcpSend, else
    // GBSdpUdpSend; otherwise TCP -> GBSdpTcpRecv, else GBSdpUdpRecv.
    std::string genSdp(const GBSdpOptions_t& options) override;

    // Reads an offer into a record that starts from the defaults. Never fails: a line that is absent, or a
    // number that is not a number or out of its field's range (t= times, the m= port, the y= SSRC, which
    // must be decimal and fit 32 bits), leaves that field at its default. The m= tokens after the
    // transport are kept as they stand in media_formats. Lines are searched in the order
    // v o s c t m y f, each from where the previous one ended; direction and a=setup anywhere in the text.
    static GBSdpOptions_t parseSdp(const std::string& sdp);
};

class GBSdpTcpSend : GBSdp {
public:
    std::string genSdp(const GBSdpOptions_t& options) override;
};

class GBSdpTcpRecv : GBSdp {
public:
    std::string genSdp(const GBSdpOptions_t& options) override;
};

class GBSdpUdpSend : GBSdp {
public:
    std::string genSdp(const GBSdpOptions_t& options) override;
};

class GBSdpUdpRecv : GBSdp {
public:
    std::string genSdp(const GBSdpOptions_t& options) override;
};

class GBSdpTcpAudioSend : GBSdp {
public:
    std::string genSdp(const GBSdpOptions_t& options) override;
};

class GBSdpUdpAudioSend : GBSdp {
public:
    std::string genSdp(const GBSdpOptions_t& options) override;
};

}  // namespace QEB
