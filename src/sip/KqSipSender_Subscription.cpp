/*
 * Sends the initial SUBSCRIBE and its refreshes, and removes a subscription. Both send methods
 * refuse an empty event or body with -1 before the context is opened, so these checks take no
 * lock. The initial SUBSCRIBE returns the sid and makes the subscription follow the device. A
 * refresh works on the dialog did that the caller holds.
 */
#include "common/kq_log.h"
#include "sip/KqSipSender.h"
#include "sip/sender_frame.h"

int KqSipSender::SendSipSubscribe_InitialSubscribe(KqSipContext::WPtr context, const std::string& device_id,
                                                   const std::string& to, const std::string& from,
                                                   const std::string& event, const std::string& body,
                                                   int expires, const std::string& route, Headers headers) {
    if (event.empty()) {
        CGLOG_ERROR("event Empty");
        return -1;
    }
    if (body.empty()) {
        CGLOG_ERROR("body Empty");
        return -1;
    }
    SenderFrame stack(context);
    if (!stack) {
        CGLOG_ERROR("peCts is null");
        return -1;
    }
    MessageGuard request;
    if (stack->subscription_build_initial_subscribe(request.out(), to, from, route,
                                                    wire_text::strip_controls(event), expires) < 0 ||
        request.get() == nullptr) {
        CGLOG_ERROR("eXosip_subscription_build_initial_subscribe failed, %s,%s,%s\n", to.c_str(),
                    from.c_str(), route.c_str());
        return -1;
    }
    // Extra headers are written in std::map key order; Event and Expires of the initial request
    // come from the build call.
    for (const auto& kv : headers) set_header(request.get(), kv.first.c_str(), kv.second);
    set_body(request.get(), "Application/MANSCDP+xml", body);
    sign_note(request.get(), device_id, body);
    int sid = stack->subscription_send_initial_request(request.release());
    if (sid <= 0)
        CGLOG_ERROR("eXosip_subscription_send_initial_request failed, %d\n", sid);
    else
        stack->follow_peer(sid);
    return sid;
}

int KqSipSender::SendSipSubscribe_refreshSubscribe(KqSipContext::WPtr context, const std::string& device_id,
                                                   int did, const std::string& event, const std::string& body,
                                                   int expires, Headers headers) {
    if (event.empty()) {
        CGLOG_ERROR("event Empty");
        return -1;
    }
    if (body.empty()) {
        CGLOG_ERROR("body Empty");
        return -1;
    }
    SenderFrame stack(context);
    if (!stack) {
        CGLOG_ERROR("peCts is null");
        return -1;
    }
    MessageGuard request;
    if (stack->subscription_build_refresh_request(did, request.out()) < 0 || request.get() == nullptr) {
        CGLOG_ERROR("eXosip_subscription_build_refresh_request failed, did = %d\n", did);
        return -1;
    }
    // The extra headers go first, then Event and the body, then Expires from the argument, for
    // example 3600 giving "3600", and the signature last.
    for (const auto& kv : headers) set_header(request.get(), kv.first.c_str(), kv.second);
    set_header(request.get(), "Event", event);
    set_body(request.get(), "Application/MANSCDP+xml", body);
    set_header(request.get(), "Expires", std::to_string(expires));
    sign_note(request.get(), device_id, body);
    // Any non-zero send result becomes -1.
    if (stack->subscription_send_refresh_request(did, request.release()) != 0) {
        CGLOG_ERROR("eXosip_subscription_send_refresh_request failed");
        return -1;
    }
    return 0;
}

int KqSipSender::SipSubscribeRemove(KqSipContext::WPtr context, int did) {
    SenderFrame stack(context);
    if (!stack) {
        CGLOG_ERROR("peCts is null");
        return -1;
    }
    // The stack's result is not looked at: 0 is returned whenever the context exists.
    stack->subscription_remove(did);
    return 0;
}
