#include "sip/KqSipSender.h"

#include <mutex>

#include "common/kq_log.h"
#include "sip/gb35114_text.h"
#include "sip/sender_frame.h"
#include "sip/sip_text.h"

namespace {

// Device id -> VKEK, shared by every sender.
std::mutex g_vkek_mutex;
std::map<std::string, std::string> g_vkek;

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
    MessageGuard answer;
    if (stack->message_build_answer(event->getEventTid(), 200, answer.out()) < 0 || answer.get() == nullptr)
        return -1;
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
    std::lock_guard<std::mutex> lock(g_vkek_mutex);
    g_vkek[device_id] = key;
}

std::string KqSipSender::get_device_vkek(const std::string& device_id) {
    std::lock_guard<std::mutex> lock(g_vkek_mutex);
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
    osip_message_set_header(message, "Date", date.c_str());
    osip_message_set_header(message, "Note", ("Digest nonce=\"" + nonce + "\",algorithm=SM3").c_str());
}
