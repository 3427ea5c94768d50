// Voice talk as the device manager sees it: what the talk module hands out for a new talk, and the
// device's word on a talk's Broadcast. The talk module sits above the device manager; these types are
// all the two share.
#ifndef AMB_GBS_GBSDEVICETALK_H
#define AMB_GBS_GBSDEVICETALK_H

#include <functional>
#include <string>

// A new talk: its id and the secret that its websocket URL carries (empty: the URL carries none).
struct TalkTicket {
    std::string talk_id;
    std::string secret;
};

// How a talk's Broadcast ended: the device took it (a Response with Result "OK", or one that cannot be
// read), refused it (a failure answer to the MESSAGE, or a Response with another Result), left it
// unanswered (no answer to the MESSAGE, or no Response within sip_response_timeout_ms), or could not be
// asked (it is not registered).
enum class BroadcastResult { kAccepted, kRefused, kUnanswered, kOffline };
// Runs once with the result, on whichever thread learned it; it must not block.
using BroadcastDone = std::function<void(BroadcastResult)>;

#endif
