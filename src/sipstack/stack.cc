// Interface first: the implementation follows in the next change.
#include "sipstack/stack.h"

#include <openssl/rand.h>

namespace sipstack {

struct Stack::Impl {
    StackOptions options;
};

Stack::Stack(StackOptions options) : impl_(new Impl{std::move(options)}) {}
Stack::~Stack() = default;
int Stack::listen(Transport, uint16_t, const std::string&) { return OSIP_NO_NETWORK; }
Transport Stack::transport() const { return Transport::kUdp; }
uint16_t Stack::port() const { return 0; }
void Stack::set_user_agent(const std::string& ua) { impl_->options.user_agent = ua; }
void Stack::set_t1(int ms) { impl_->options.t1_ms = ms; }
void Stack::lock() {}
void Stack::unlock() {}
std::unique_ptr<Event> Stack::wait_event(int) { return nullptr; }
std::string Stack::random_text(size_t bytes) {
    std::string raw(bytes, '\0'), out;
    RAND_bytes(reinterpret_cast<unsigned char*>(&raw[0]), static_cast<int>(bytes));
    static const char kHex[] = "0123456789abcdef";
    for (unsigned char c : raw) {
        out += kHex[c >> 4];
        out += kHex[c & 15];
    }
    return out;
}
int Stack::message_build_request(osip_message_t**, const std::string&, const std::string&, const std::string&,
                                 const std::string&) { return OSIP_UNDEFINED_ERROR; }
int Stack::message_send_request(osip_message_t* m) { osip_message_free(m); return OSIP_UNDEFINED_ERROR; }
int Stack::message_build_answer(int, int, osip_message_t**) { return OSIP_UNDEFINED_ERROR; }
int Stack::message_send_answer(int, int, osip_message_t* m) { if (m) osip_message_free(m); return OSIP_UNDEFINED_ERROR; }
int Stack::call_build_initial_invite(osip_message_t**, const std::string&, const std::string&, const std::string&,
                                     const std::string&) { return OSIP_UNDEFINED_ERROR; }
int Stack::call_send_initial_invite(osip_message_t* m) { osip_message_free(m); return OSIP_UNDEFINED_ERROR; }
int Stack::call_build_ack(int, osip_message_t**) { return OSIP_UNDEFINED_ERROR; }
int Stack::call_send_ack(int, osip_message_t* m) { if (m) osip_message_free(m); return OSIP_UNDEFINED_ERROR; }
int Stack::call_build_answer(int, int, osip_message_t**) { return OSIP_UNDEFINED_ERROR; }
int Stack::call_send_answer(int, int, osip_message_t* m) { if (m) osip_message_free(m); return OSIP_UNDEFINED_ERROR; }
int Stack::call_terminate(int, int) { return OSIP_UNDEFINED_ERROR; }
int Stack::subscription_build_initial_subscribe(osip_message_t**, const std::string&, const std::string&,
                                                const std::string&, const std::string&, int) { return OSIP_UNDEFINED_ERROR; }
int Stack::subscription_send_initial_request(osip_message_t* m) { osip_message_free(m); return OSIP_UNDEFINED_ERROR; }
int Stack::subscription_build_refresh_request(int, osip_message_t**) { return OSIP_UNDEFINED_ERROR; }
int Stack::subscription_send_refresh_request(int, osip_message_t* m) { if (m) osip_message_free(m); return OSIP_UNDEFINED_ERROR; }
int Stack::subscription_remove(int) { return OSIP_UNDEFINED_ERROR; }
int Stack::register_build_initial_register(osip_message_t**, const std::string&, const std::string&,
                                           const std::string&, int) { return OSIP_UNDEFINED_ERROR; }
int Stack::register_build_register(int, int, osip_message_t**) { return OSIP_UNDEFINED_ERROR; }
int Stack::register_send_register(int, osip_message_t* m) { if (m) osip_message_free(m); return OSIP_UNDEFINED_ERROR; }
int Stack::register_remove(int) { return OSIP_UNDEFINED_ERROR; }

}  // namespace sipstack
