#include "sip/KqSipSender.h"

#include <atomic>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>

#include "common/kq_log.h"
#include "sip/gb35114_text.h"
#include "sip/sender_frame.h"
#include "sip/sip_text.h"

namespace {

// Device id -> VKEK, shared by every sender. Only devices that hold a key have an entry: every
// received and sent MESSAGE looks its device up, and most devices (Digest) never have one, which the
// count tells without taking the lock.
std::shared_mutex g_vkek_mutex;
std::unordered_map<std::string, std::string> g_vkek;
std::atomic<size_t> g_vkek_count{0};

std::string printed_from(osip_from_t* from) {
    char* s = nullptr;
    if (from == nullptr || osip_from_to_str(from, &s) != 0 || s == nullptr) return std::string();
    std::string out(s);
    osip_free(s);
    return out;
}

}  // namespace

int KqSipSender::getRegisterIPPort(std::shared_ptr<KqSipEvent> event, std::string& ip, uint16_t& port) {
    SenderFrame stack(event ? event->getSipContext() : KqSipContext::WPtr());
    if (!stack) {
        CGLOG_ERROR("peCts is null");
        return -1;
    }
    // The address is where the request came from, which the event carries. A transaction that is gone
    // shows when the answer is built.
    return event->getEventSource(ip, port) ? 0 : -1;
}

std::string KqSipSender::content_type_for(SipContentType type) {
    switch (type) {
        case SIP_CONTENT_TYPE_MANSCDP:
            return "Application/MANSCDP+xml";
        case SIP_CONTENT_TYPE_MANSRTSP:
            return "Application/MANSRTSP";
        case SIP_CONTENT_TYPE_SDP:
            return "application/sdp";
        default:
            return "";
    }
}

void KqSipSender::set_device_vkek(const std::string& device_id, const std::string& key) {
    if (key.empty() && g_vkek_count.load(std::memory_order_acquire) == 0) return;
    std::unique_lock<std::shared_mutex> lock(g_vkek_mutex);
    if (key.empty()) {
        g_vkek.erase(device_id);
    } else {
        g_vkek[device_id] = key;
    }
    g_vkek_count.store(g_vkek.size(), std::memory_order_release);
}

std::string KqSipSender::get_device_vkek(const std::string& device_id) {
    if (g_vkek_count.load(std::memory_order_acquire) == 0) return std::string();
    std::shared_lock<std::shared_mutex> lock(g_vkek_mutex);
    auto it = g_vkek.find(device_id);
    return it == g_vkek.end() ? std::string() : it->second;
}

void KqSipSender::sign_note(osip_message_t* message, const std::string& device_id, const std::string& body) {
    if (message == nullptr) return;
    const std::string key = get_device_vkek(device_id);
    if (key.empty()) return;
    const std::string date = gb35114::date_now();
    const std::string from = printed_from(message->from);
    const std::string to = printed_from(message->to);
    const std::string call_id =
        message->call_id != nullptr && message->call_id->number != nullptr ? message->call_id->number : "";
    const std::string method = message->sip_method != nullptr ? message->sip_method : "";
    const std::string nonce = gb35114::note_nonce(method, from, to, call_id, date, key, body);
    set_header(message, "Date", date);
    set_header(message, "Note", "Digest nonce=\"" + nonce + "\",algorithm=SM3");
}
