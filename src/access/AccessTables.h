// The translation tables of the access operations: request texts and codes into the device manager's
// and the media server's terms, and device records into the access service's. Stateless; safe from
// any thread.
#pragma once

#include <cstdint>
#include <string>

#include "jz_gbs_channel_record.pb.h"
#include "kq_access.pb.h"
#include "kq_media.pb.h"

// "tcp_passive" -> "STREAM_TCP_PASSIVE", "tcp_active" -> "STREAM_TCP_ACTIVE", anything else
// (the empty text, other cases included) -> "STREAM_UDP".
std::string access_stream_mode_name(const std::string& text);

// The device manager's PTZ code of an access PTZ command (1..10); -1 for a command the device
// control does not carry (position, diagonals, light, wiper, stop, unknown numbers).
int32_t ptz_device_code(int command);

// Push transport of the media server: TCP passive and TCP active stay, everything else is UDP.
kq::media::StreamTransportMode push_transport_mode(int mode);

// The SSRC named by a stream: with single_port_mode the stream is the SSRC in hexadecimal; otherwise
// "<device>_<channel>_<ssrc>" (live streams have no third part and give "").
std::string ssrc_from_stream(const std::string& stream, bool single_port_mode);

// A record query time as the device expects it: the first blank becomes "T".
std::string device_record_time(std::string text);

// One device record in the access service's form (start time in local "YYYY-MM-DD hh:mm:ss",
// duration in seconds; a time that does not parse counts as 0).
kq::access::Record access_record(const jz::ChannelRecord& record);
