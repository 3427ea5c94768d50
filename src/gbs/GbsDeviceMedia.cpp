// The device manager's channel start: from a registered device's channel to a media session.
#include "cache/db_impl.h"
#include "gbs/GbsDeviceManager.h"
#include "gbs/GbsMediaClosure.h"
#include "gbs/GbsMediaManager.h"
#include "rpc/closure_guard.h"

// The device must be registered and the channel stored for this device before the media side takes
// over; either failure answers at once with its error.
void GbsDeviceManager::start_channel(const std::string& device_id, const std::string& channel_id,
                                     google::protobuf::Closure* done, int64_t start, int64_t end, bool download) {
    // The guard answers done on each early return; release hands done over to the media manager,
    // which answers it.
    rpc::ClosureGuard guard(done);
    // A null done stays null here, so errors are written only when there is a closure.
    auto* media_done = static_cast<GbsMediaClosure*>(done);
    std::shared_ptr<DeviceStatus> status = device_status_manager.get_device_status(device_id);
    if (!status) {
        if (media_done) media_done->set_error(SStatus(8, "设备[" + device_id + "]不在线,请稍后尝试"));
        return;
    }
    jz::GbsChannel channel;
    channel.set_device_id(device_id);
    channel.set_id(channel_id);
    SStatus st = DBImpl::constructor()->get_channel(&channel);
    if (!st.ok()) {
        if (media_done) media_done->set_error(st);
        return;
    }
    const auto mode = static_cast<jz::StreamMode>(get_stream_mode(device_id));
    guard.release();
    GbsMediaManager::constructor()->start_media_video(status, channel, start, end, download, mode, media_done);
}
