// Reads arbitrary bytes as every MANSCDP body the gateway or a device reads, then checks that what was
// read survives a write and a second read.
#include <glog/logging.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "manscdp/device_bodies.h"
#include "manscdp/gateway_bodies.h"
#include "manscdp/xml_root.h"

namespace {

size_t list_size(const NotifyKeepalive& b) { return b.Info.size(); }
size_t list_size(const NotifyCatalog& b) { return b.DeviceList.size(); }
size_t list_size(const ResponseCatalog& b) { return b.DeviceList.size(); }
size_t list_size(const ResponseDeviceStatus& b) { return b.Alarmstatus.size(); }
size_t list_size(const ResponseRecordInfo& b) { return b.RecordList.size(); }
template <typename Body>
size_t list_size(const Body&) {
    return 0;
}

template <template <typename> class Document, typename Body>
void read_write_read(const std::string& text) {
    Document<Body> first;
    if (!first.from_string(text)) return;
    first.encoding = "UTF-8";  // no conversion: the second read must see exactly what was written
    Document<Body> second;
    if (!second.from_string(first.to_string())) __builtin_trap();
    if (second.SN != first.SN) __builtin_trap();
    if (list_size(static_cast<const Body&>(second)) != list_size(static_cast<const Body&>(first)))
        __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    FLAGS_minloglevel = google::GLOG_FATAL;  // failed conversions log; keep the run quiet
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    XmlRoot header;
    parse_manscdp_header(header, text);

    read_write_read<XmlNotify, NotifyKeepalive>(text);
    read_write_read<XmlNotify, NotifyCatalog>(text);
    read_write_read<XmlResponse, ResponseCatalog>(text);
    read_write_read<XmlResponse, ResponseDeviceInfo>(text);
    read_write_read<XmlResponse, ResponseDeviceStatus>(text);
    read_write_read<XmlResponse, ResponseDeviceControl>(text);
    read_write_read<XmlResponse, ResponseRecordInfo>(text);
    // What a device reads from the gateway.
    read_write_read<XmlQuery, QueryRecordInfo>(text);
    read_write_read<XmlControl, ControlDeviceControl>(text);
    read_write_read<XmlNotify, NotifyBroadcast>(text);
    read_write_read<XmlQuery, QueryAlarm>(text);
    read_write_read<XmlQuery, QueryCatalog>(text);
    return 0;
}
