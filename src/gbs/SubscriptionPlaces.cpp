// A device's subscriptions live where they were made: their ids belong to the stack of one SIP context,
// and their dialogs lead to the address the device had then. When the device registers again over
// another transport or from another address, they end there and are made again at the registration.
// Its calls stay: over UDP through the same context they follow it to its new address.
#include "gbs/GbsDeviceManager.h"
#include "sip/KqSipSender.h"

namespace {
constexpr int32_t kTcpProtocol = 6;
}

DevicePlace DevicePlace::of(const DeviceStatus& status) {
    return DevicePlace{status.get_sip_context(), status.get_ip(), status.get_port()};
}

bool DevicePlace::same_as(const DevicePlace& other) const {
    const std::shared_ptr<KqSipContext> mine = context.lock();
    return mine && mine == other.context.lock() && ip == other.ip &&
           (mine->getProtocol() == kTcpProtocol || port == other.port);
}

void GbsDeviceManager::follow_to_new_address(const DevicePlace& before, const DevicePlace& now) {
    const std::shared_ptr<KqSipContext> context = before.context.lock();
    if (!context || context != now.context.lock() || context->getProtocol() == kTcpProtocol ||
        before.same_as(now))
        return;
    KqSipSender::constructor()->MoveDevice(now.context, before.ip, before.port, now.ip, now.port);
}

void GbsDeviceManager::leave_if_elsewhere(GbsClientSubscribeHandle& handle, const DevicePlace& place,
                                          std::vector<SubscribeEnding>* endings) {
    if (handle.sending || handle.did < 1 || handle.place.same_as(place)) return;
    // One that is not live (its answer granted no time) is not told: its dialog is only forgotten.
    SubscribeEnding ending = forgotten(handle);
    ending.tell = handle.expire_ms > 0;
    endings->push_back(ending);
    unindex_subscribe(handle);
    handle.reset();
}

void GbsDeviceManager::end_subscriptions_elsewhere(const std::string& device_id, const DevicePlace& place) {
    std::shared_ptr<SubscribeMap> map = find_subscribe_map(device_id);
    if (!map) return;
    std::vector<SubscribeEnding> endings;
    {
        std::lock_guard<std::mutex> lock(map->mutex);
        for (auto& kv : map->handles) leave_if_elsewhere(*kv.second, place, &endings);
    }
    send_subscribe_endings(device_id, endings);
}

void GbsDeviceManager::send_subscribe_endings(const std::string& device_id,
                                              const std::vector<SubscribeEnding>& endings) {
    KqSipSender* const sender = KqSipSender::constructor();
    for (const auto& ending : endings) {
        if (ending.tell) {
            sender->SendSipSubscribe_refreshSubscribe(ending.context, device_id, ending.did, ending.event,
                                                      subscribe_body(ending.name, device_id), 0, {});
        }
        // Its answer, if any, then finds no dialog and no handle: nothing of it is applied.
        if (ending.forget) sender->SipSubscribeRemove(ending.context, ending.did);
    }
}

GbsDeviceManager::SubscribeEnding GbsDeviceManager::forgotten(const GbsClientSubscribeHandle& handle) {
    return SubscribeEnding{handle.place.context, handle.did, handle.name, handle.event, /*tell=*/false,
                           /*forget=*/true};
}
