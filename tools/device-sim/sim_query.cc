// MANSCDP queries and their answers, subscriptions, and catalog change notifications.
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <sstream>

#include "sim.h"
#include "sim_internal.h"

namespace devsim {

// An unreadable body is logged and answered 400 before any behaviour applies. Queries are counted
// per CmdType before kSilent or kError take effect, so a scripted query still counts. After the
// 200, kNoResponse stops; a Query gets its answer documents, a Broadcast Notify gets a Result and
// starts a talk, and any other command gets nothing more.
void Sim::on_message(Device& d, osip_message_t* req, const sockaddr_in* from) {
    std::string note = check_note(d, req);
    std::string body = body_text(req);
    Incoming q;
    bool readable = read_incoming(body, &q);
    std::string ev = "{\"method\":\"MESSAGE\",\"root\":" + json_str(q.root) + ",\"cmd\":" + json_str(q.cmd) +
                     ",\"sn\":" + std::to_string(q.sn) + ",\"device_id\":" + json_str(q.device_id);
    if (!note.empty()) ev += ",\"note\":" + json_str(note);
    if (!q.ptz_cmd.empty()) ev += ",\"ptz\":" + json_str(q.ptz_cmd);
    if (!q.start_time.empty())
        ev += ",\"start\":" + json_str(q.start_time) + ",\"end\":" + json_str(q.end_time);
    if (!q.source_id.empty())
        ev += ",\"source\":" + json_str(q.source_id) + ",\"target\":" + json_str(q.target_id);
    if (!readable) ev += ",\"unreadable\":true";
    log_event(d, ev + "}");
    if (!readable) return answer(d, req, 400, from);
    const Behaviour& b = behaviour(d, q.cmd);
    if (q.root == "Query") ++d.c.queries[q.cmd];
    if (b.kind == Behaviour::kSilent) return remember(d, req, "");
    if (b.kind == Behaviour::kError) return answer(d, req, b.code, from);
    answer(d, req, 200, from);
    if (b.kind == Behaviour::kNoResponse) return;
    if (q.root == "Query") {
        answer_query(d, q, b);
    } else if (q.root == "Notify" && q.cmd == "Broadcast") {
        std::string resp = write_result("Broadcast", q.sn, d.id, "OK");
        ++d.c.resp_sent;
        send_manscdp(d, resp, kTxResponse);
        // The device asks the talk's source for its audio.
        if (d.talk_offer != "ignore") start_talk(d, q.source_id, q.target_id);
    }
    // The SN is kept after the query is answered; recent_sn_ holds the last 16 across all devices,
    // for the foreignsn behaviour of the others.
    if (q.has_sn && q.root == "Query") {
        recent_sn_.emplace_back(d.idx, q.sn);
        if (recent_sn_.size() > 16) recent_sn_.pop_front();
    }
}

// Builds one or more answer documents for Catalog, DeviceInfo, DeviceStatus or RecordInfo and
// sends each, applying the foreignsn, foreignid, garbage and dup behaviours.
void Sim::answer_query(Device& d, const Incoming& q, const Behaviour& b) {
    uint64_t sn = q.sn;
    // foreignsn takes the newest SN that another device was asked: with recent_sn_ [(0,5), (1,9),
    // (0,12)], device 0 answers with SN 9.
    if (b.kind == Behaviour::kForeignSn) {
        sn = q.sn + 1;  // nobody else has been asked anything: an SN that was never sent to this device
        for (auto it = recent_sn_.rbegin(); it != recent_sn_.rend(); ++it) {
            if (it->first != d.idx) {
                sn = it->second;
                break;
            }
        }
    }
    DeviceDesc dd = desc(d);
    if (b.kind == Behaviour::kForeignId) dd.id = other_device_id(d);
    // Answers name the queried target (a channel, or the device), as devices do.
    std::string target = b.kind == Behaviour::kForeignId || q.device_id.empty() ? dd.id : q.device_id;
    std::vector<std::string> bodies;
    if (q.cmd == "Catalog") {
        std::vector<ChannelDesc> items;
        // A device that lists itself first, as NVRs do; under foreignid the self item names the other device.
        if (cfg_.catalog_self) items.push_back(ChannelDesc{dd.id, dd.name, "ON", {}, {}});
        items.insert(items.end(), d.channels.begin(), d.channels.end());
        size_t first = 0;
        // The do-while yields at least one part even with no items: 5 items with catalog_part 2
        // start parts at 0, 2 and 4, giving three documents.
        do {
            bodies.push_back(write_catalog(sn, target, dd, items, first, cfg_.catalog_part));
            first += cfg_.catalog_part;
        } while (first < items.size());
    } else if (q.cmd == "DeviceInfo") {
        DeviceDesc info = dd;
        info.id = target;
        bodies.push_back(write_device_info(sn, info, d.channels.size()));
    } else if (q.cmd == "DeviceStatus") {
        // DeviceStatus names the queried DeviceID as given, even when it is empty.
        bodies.push_back(
            write_device_status(sn, b.kind == Behaviour::kForeignId ? dd.id : q.device_id, local_time_s()));
    } else if (q.cmd == "RecordInfo") {
        std::string ch = b.kind == Behaviour::kForeignId ? dd.id : q.device_id;
        std::vector<RecordDesc> recs;
        time_t s = 0, e = 0;
        // Record times are spread over the queried range only when both times parse and the end is
        // after the start; otherwise each record repeats the query's times as written.
        bool times = parse_gb_time(q.start_time, &s) && parse_gb_time(q.end_time, &e) && e > s;
        for (size_t k = 0; k < cfg_.records; ++k) {
            RecordDesc r;
            r.device_id = ch;
            r.name = "record" + std::to_string(k + 1);
            r.file_path = "/records/" + ch + "/" + std::to_string(k + 1) + ".ps";
            if (times) {
                // The range is split evenly: 00:00 to 03:00 with three records gives one hour
                // each. With records 0 the loop does not run, so this division is never reached.
                time_t span = (e - s) / static_cast<time_t>(cfg_.records);
                r.start_time = format_gb_time(s + span * static_cast<time_t>(k));
                r.end_time = format_gb_time(s + span * static_cast<time_t>(k + 1));
            } else {
                r.start_time = q.start_time;
                r.end_time = q.end_time;
            }
            r.record_id = std::to_string(k + 1);
            r.file_size = 1048576 * (k + 1);
            recs.push_back(r);
        }
        size_t first = 0;
        do {
            bodies.push_back(write_record_info(sn, ch, "Camera", recs, first, cfg_.record_part));
            first += cfg_.record_part;
        } while (first < recs.size());
    } else {
        return;  // a query this device does not know: the 200 was all
    }
    for (auto& body : bodies) {
        // garbage sends the first half of each document; dup sends every document twice, each copy
        // counted in resp_sent.
        std::string text = b.kind == Behaviour::kGarbage ? body.substr(0, body.size() / 2) : body;
        int copies = b.kind == Behaviour::kDup ? 2 : 1;
        for (int k = 0; k < copies; ++k) {
            ++d.c.resp_sent;
            send_manscdp(d, text, kTxResponse);
        }
    }
}

// A subscription is identified by Call-ID and the subscriber's From tag; a match is a refresh. A
// missing Expires counts as 3600, and a non-numeric one as 0 through atoi.
void Sim::on_subscribe(Device& d, osip_message_t* req, const sockaddr_in* from) {
    std::string note = check_note(d, req);
    std::string event = generic_header(req, "event");
    // "o" is the compact form of the Event header.
    if (event.empty()) event = generic_header(req, "o");
    std::string exp = generic_header(req, "expires");
    int expires = exp.empty() ? 3600 : atoi(exp.c_str());
    std::string cid = call_id_text(req);
    osip_generic_param_t* ftag = nullptr;
    osip_from_get_tag(req->from, &ftag);
    std::string rtag = ftag && ftag->gvalue ? ftag->gvalue : "";
    auto it = std::find_if(d.subs.begin(), d.subs.end(),
                           [&](const Sub& s) { return s.call_id == cid && s.remote_tag == rtag; });
    bool refresh = it != d.subs.end();
    Incoming q;
    read_incoming(body_text(req), &q);
    std::string ev = "{\"method\":\"SUBSCRIBE\",\"event\":" + json_str(event) +
                     ",\"expires\":" + std::to_string(expires) +
                     ",\"refresh\":" + (refresh ? "true" : "false") + ",\"cmd\":" + json_str(q.cmd) +
                     ",\"sn\":" + std::to_string(q.sn);
    if (!note.empty()) ev += ",\"note\":" + json_str(note);
    log_event(d, ev + "}");
    ++d.c.subscribes;
    // A refresh may be scripted apart from the SUBSCRIBE that made the subscription.
    const Behaviour& b = behaviour(d, refresh && d.behave.count("refresh") ? "refresh" : "SUBSCRIBE");
    if (b.kind == Behaviour::kSilent) return remember(d, req, "");
    if (b.kind == Behaviour::kError) {
        // 481: the device says it has no such subscription, and holds none.
        if (refresh && b.code == 481) d.subs.erase(it);
        return answer(d, req, b.code, from);
    }
    // subscribe_expires caps the granted time; the capped value is what the 200's Expires says.
    if (cfg_.subscribe_expires > 0 && expires > cfg_.subscribe_expires) expires = cfg_.subscribe_expires;
    std::string local_from;
    answer(d, req, 200, from, [&](osip_message_t* r) {
        osip_message_set_header(r, "Expires", std::to_string(expires).c_str());
        osip_message_set_contact(r, contact(d).c_str());
        // The response's To, as answer leaves it, becomes the From of this subscription's later
        // NOTIFYs.
        local_from = to_text(r);
    });
    // Expires 0 ends an existing subscription; a new one with 0 is answered but never stored.
    if (expires <= 0) {
        if (refresh) d.subs.erase(it);
        return;
    }
    if (!refresh) {
        Sub s;
        s.call_id = cid;
        s.remote_tag = rtag;
        s.event = event;
        s.local_from = local_from;
        s.remote_to = from_text(req);
        // NOTIFYs go to the SUBSCRIBE's Contact, else to its From URI.
        auto* ct = static_cast<osip_contact_t*>(osip_list_get(&req->contacts, 0));
        char* u = nullptr;
        if (ct && ct->url && osip_uri_to_str(ct->url, &u) == 0 && u) {
            s.target_uri = u;
            osip_free(u);
        } else if (req->from->url && osip_uri_to_str(req->from->url, &u) == 0 && u) {
            s.target_uri = u;
            osip_free(u);
        }
        d.subs.push_back(std::move(s));
        it = d.subs.end() - 1;
    }
    // New subscriptions and refreshes both count their expiry from now.
    it->expires_at = now_ms() + expires * 1000LL;
}

// Trims or grows the channel list to n. New ids are the device id's first 10 digits, "131" and
// seven digits of serial times channels plus next_channel: serial 2, channels 4, next_channel 0
// give "0000008". next_channel never falls, so channels added after a trim get fresh ids.
std::string Sim::cmd_channels(size_t i, size_t n) {
    Device& d = *devs_[i];
    while (d.channels.size() > n) d.channels.pop_back();
    while (d.channels.size() < n) {
        ChannelDesc ch;
        ch.id =
            d.id.substr(0, 10) + "131" + pad7(d.serial * std::max<size_t>(cfg_.channels, 1) + d.next_channel);
        ch.name = "Camera " + std::to_string(++d.next_channel);
        d.channels.push_back(ch);
    }
    return {};
}

// Stores the raw XML that catalog answers use for that channel's Name or Manufacturer; "" returns
// it to the plain value.
std::string Sim::cmd_catalog_xml(size_t i, const std::string& channel, const std::string& field,
                                 const std::string& xml) {
    Device& d = *devs_[i];
    auto it = std::find_if(d.channels.begin(), d.channels.end(),
                           [&](const ChannelDesc& c) { return c.id == channel; });
    if (it == d.channels.end()) return "no such channel";
    if (field == "Name") {
        it->name_xml = xml;
    } else if (field == "Manufacturer") {
        it->manufacturer_xml = xml;
    } else {
        return "field is Name or Manufacturer";
    }
    return {};
}

// Applies the change to the channel list, builds a catalog notification with the device's next SN,
// and sends it as a NOTIFY in the first live Catalog subscription, or as a MESSAGE when asked to
// or when none is live. Each rejected argument returns its error text before any change.
std::string Sim::cmd_notify(size_t i, const std::string& event, const std::string& channel,
                            bool via_message) {
    Device& d = *devs_[i];
    ChannelDesc ch;
    DeviceDesc dd = desc(d);
    if (behaviour(d, "Notify").kind == Behaviour::kForeignId) dd.id = other_device_id(d);
    auto it = std::find_if(d.channels.begin(), d.channels.end(),
                           [&](const ChannelDesc& c) { return c.id == channel; });
    if (channel == "self") {
        // The device describes itself (the document's DeviceID); its channel list is left alone.
        if (event != "ADD" && event != "UPDATE") return "self takes ADD or UPDATE";
        ch = ChannelDesc{dd.id, dd.name + " (updated)", "ON", {}, {}};
    } else if (event == "ADD") {
        if (it != d.channels.end()) return "channel exists";
        // "new" generates an id the way cmd_channels does; any other name is used as given.
        ch.id = channel == "new" ? d.id.substr(0, 10) + "131" +
                                       pad7(d.serial * std::max<size_t>(cfg_.channels, 1) + d.next_channel)
                                 : channel;
        ch.name = "Camera " + std::to_string(++d.next_channel);
        d.channels.push_back(ch);
    } else if (event == "UPDATE" || event == "DEL" || event == "ON" || event == "OFF") {
        if (it == d.channels.end()) return "no such channel";
        if (event == "UPDATE") it->name += " (updated)";
        if (event == "ON" || event == "OFF") it->status = event;
        ch = *it;
        // The item is copied before a DEL erases it, so the notification still describes the
        // removed channel.
        if (event == "DEL") d.channels.erase(it);
    } else {
        return "event must be ADD, UPDATE, DEL, ON or OFF";
    }
    std::string body = write_catalog_notify(++d.sn, dd, event, ch);
    ++d.c.notify_sent;
    // The prefix test accepts "Catalog" and an Event with parameters after it; expired
    // subscriptions are skipped.
    auto sub = std::find_if(d.subs.begin(), d.subs.end(), [](const Sub& s) {
        return s.event.rfind("Catalog", 0) == 0 && s.expires_at > now_ms();
    });
    if (via_message || sub == d.subs.end()) {
        // Without a live catalog subscription the change goes out as a MESSAGE.
        log_event(d, "{\"event\":\"notify-as-message\",\"change\":" + json_str(event) + "}");
        send_manscdp(d, body, kTxNotify);
        return {};
    }
    Msg m = build_request("NOTIFY", sub->target_uri, via(d, random_token(12)), sub->local_from,
                          sub->remote_to, sub->call_id, std::to_string(++sub->cseq + 100) + " NOTIFY");
    if (!m) return "cannot build NOTIFY";
    osip_message_set_header(m.get(), "Event", sub->event.c_str());
    // Whole seconds left, rounded down, as the Subscription-State expires value.
    long left = static_cast<long>((sub->expires_at - now_ms()) / 1000);
    osip_message_set_header(m.get(), "Subscription-State",
                            ("active;expires=" + std::to_string(left)).c_str());
    osip_message_set_contact(m.get(), contact(d).c_str());
    osip_message_set_content_type(m.get(), "Application/MANSCDP+xml");
    osip_message_set_body(m.get(), body.data(), body.size());
    sign(d, m.get(), body, false);
    send_request(d, std::move(m), kTxNotify, true);
    return {};
}

}  // namespace devsim
