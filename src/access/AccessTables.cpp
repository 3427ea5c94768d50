/*
 * Mapping helpers for the access operations: text and enum conversions, SSRC extraction from
 * stream names, adjustment of time text and conversion of device records into access records. Each
 * function works only on its arguments.
 */
#include "access/AccessTables.h"

#include <vector>

#include "common/jz_ssrc.h"
#include "common/jz_string.h"
#include "common/jz_time.h"

std::string access_stream_mode_name(const std::string& text) {
    if (text == "tcp_passive") return "STREAM_TCP_PASSIVE";
    if (text == "tcp_active") return "STREAM_TCP_ACTIVE";
    return "STREAM_UDP";
}

int32_t ptz_device_code(int command) {
    switch (command) {
        case kq::access::PTZ_UP: return 1;
        case kq::access::PTZ_DOWN: return 2;
        case kq::access::PTZ_LEFT: return 3;
        case kq::access::PTZ_RIGHT: return 4;
        case kq::access::PTZ_ZOOM_IN: return 5;
        case kq::access::PTZ_ZOOM_OUT: return 6;
        case kq::access::PTZ_FOCUS_NEAR: return 7;
        case kq::access::PTZ_FOCUS_FAR: return 8;
        case kq::access::PTZ_IRIS_OPEN: return 9;
        case kq::access::PTZ_IRIS_CLOSE: return 10;
        default: return -1;
    }
}

kq::media::StreamTransportMode push_transport_mode(int mode) {
    if (mode == kq::access::STREAM_TRANSPORT_TCP_PASSIVE) return kq::media::STREAM_TRANSPORT_TCP_PASSIVE;
    if (mode == kq::access::STREAM_TRANSPORT_TCP_ACTIVE) return kq::media::STREAM_TRANSPORT_TCP_ACTIVE;
    return kq::media::STREAM_TRANSPORT_UDP;
}

std::string ssrc_from_stream(const std::string& stream, bool single_port_mode) {
    if (stream.empty()) return std::string();
    // The whole stream text is passed to the hex-to-decimal helper without splitting.
    if (single_port_mode) return getSSRCHexToDecValue(stream);
    // "dev_ch_1234" gives "1234". "dev_ch" has only two parts and "dev_ch_" has an empty third
    // part; both give "".
    const std::vector<std::string> parts = splitString(stream, "_");
    if (parts.size() >= 3 && !parts[2].empty()) return parts[2];
    return std::string();
}

std::string device_record_time(std::string text) {
    const size_t blank = text.find(' ');
    // Only the first blank changes: "a b c" becomes "aTb c".
    if (blank != std::string::npos) text[blank] = 'T';
    return text;
}

kq::access::Record access_record(const jz::ChannelRecord& record) {
    kq::access::Record out;
    // The device fields are copied unchanged into gbs_record_info. Name and filepath also fill
    // filename and path.
    kq::access::GBRecordInfo* info = out.mutable_gbs_record_info();
    info->set_deviceid(record.deviceid());
    info->set_name(record.name());
    info->set_filepath(record.filepath());
    info->set_address(record.address());
    info->set_starttime(record.starttime());
    info->set_endtime(record.endtime());
    info->set_secrecy(record.secrecy());
    info->set_type(record.type());
    info->set_recordid(record.recordid());
    info->set_filesize(record.filesize());
    out.set_filename(record.name());
    out.set_path(record.filepath());
    // Start and end are parsed separately. The duration is their difference in seconds, narrowed
    // to 32 bits; a start of 10:00:00 and an end of 10:05:30 give 330.
    const ParsedTime start(record.starttime());
    const ParsedTime end(record.endtime());
    const FormattedTime formatted(start.time(), ' ');
    out.set_start_time(formatted.date() + " " + formatted.time());
    out.set_duration_s(static_cast<int32_t>(end.time() - start.time()));
    return out;
}
