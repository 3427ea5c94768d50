// Registration (Digest and GB 35114), keepalives, and the signing of MESSAGE and NOTIFY.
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

// Drives a simulated device's registration. start_register resets an attempt and sends the first
// REGISTER. on_register_response answers each 401 with either an MD5 Digest or a GB 35114
// SM2-signed reply, and on a 2xx arms the keepalive and refresh timers. In the 35114 modes,
// finish_35114 decrypts the SecurityInfo key into d.vkek, which sign later uses to add Date and
// Note headers to the MESSAGE bodies that send_manscdp sends. The device's state decides which
// answers count, the ka_gen and refresh_gen counters stamp each armed timer, and the cmd_ handlers
// return an error text or empty on success.
void Sim::start_register(Device& d, int expires, bool stale) {
    d.reg_expires = expires;
    d.reg_started = now_ms();
    d.auth_tries = 0;
    // An Expires of 0 turns the same exchange into an unregistration; on_register_response reads
    // the state set here to tell the two apart.
    d.state = expires > 0 ? Device::kRegistering : Device::kUnregistering;
    // Drop a registration still in flight so its answer cannot be taken for this one.
    d.txns.erase(
        std::remove_if(d.txns.begin(), d.txns.end(), [](const Txn& t) { return t.kind == kTxRegister; }),
        d.txns.end());
    // Set by the first attempt of any device only, marking the start of the run's registration
    // window.
    if (!first_reg_ms_) first_reg_ms_ = d.reg_started;
    std::string authz;
    if (cfg_.auth == Auth::kDigest) {
        // In Digest mode, without a stale request or before any challenge has stored a nonce, no
        // Authorization is sent and the 401 is awaited.
        if (stale && !d.nonce.empty()) {
            // Replays the last challenge's nonce without asking for a new one.
            std::string uri =
                "sip:" + cfg_.server_id + "@" + cfg_.server_host + ":" + std::to_string(cfg_.server_port);
            // The replay is computed without qop, nc or cnonce, even when the earlier challenge
            // offered qop.
            std::string resp =
                digest_response(d.id, d.realm, d.password, "REGISTER", uri, d.nonce, "", "", "");
            authz = "Digest username=\"" + d.id + "\", realm=\"" + d.realm + "\", nonce=\"" + d.nonce +
                    "\", uri=\"" + uri + "\", response=\"" + resp + "\", algorithm=MD5";
        }
    } else {
        // Every 35114 attempt opens with this capability header rather than with no Authorization;
        // the 401 that follows must carry random1.
        authz = "Capability algorithm=\"A:SM2;H:SM3\", keyversion=\"" + cfg_.key_version + "\"";
    }
    send_register(d, authz);
}

// Each call takes a fresh CSeq and Via branch but keeps the device's registration Call-ID and From
// tag, so the retries after a 401 share one Call-ID.
void Sim::send_register(Device& d, const std::string& authorization) {
    std::string uri =
        "sip:" + cfg_.server_id + "@" + cfg_.server_host + ":" + std::to_string(cfg_.server_port);
    std::string aor = "<sip:" + d.id + "@" + domain_ + ">";
    Msg m = build_request("REGISTER", uri, via(d, random_token(12)), aor + ";tag=" + d.reg_tag, aor,
                          d.reg_call_id, std::to_string(d.cseq++) + " REGISTER");
    // If the request cannot be built, nothing is sent and reg_sent is not counted, but the CSeq
    // number has already been used.
    if (!m) return;
    osip_message_set_contact(m.get(), contact(d).c_str());
    osip_message_set_header(m.get(), "Expires", std::to_string(d.reg_expires).c_str());
    if (!authorization.empty()) osip_message_set_header(m.get(), "Authorization", authorization.c_str());
    ++d.c.reg_sent;
    send_request(d, std::move(m), kTxRegister, false);
}

// Every REGISTER answer is logged first, so even ignored ones appear in the event log. A 401 leads
// to one more authenticated REGISTER, a 2xx finishes registration or unregistration, and any other
// status marks the device failed.
void Sim::on_register_response(Device& d, osip_message_t* resp, std::string_view raw) {
    int st = resp->status_code;
    log_event(d, "{\"method\":\"REGISTER\",\"status\":" + std::to_string(st) + "}");
    // An answer that arrives after the device has left both in-flight states, for example after a
    // failure, changes nothing.
    if (d.state != Device::kRegistering && d.state != Device::kUnregistering) return;
    bool unreg = d.state == Device::kUnregistering;
    auto fail = [&](const char* why) {
        ++d.c.reg_fail;
        d.state = Device::kFailed;
        log_event(d, std::string("{\"event\":\"register-failed\",\"why\":") + json_str(why) + "}");
    };
    if (st == 401) {
        ++d.c.reg_401;
        std::string www;
        AuthHeader ch;
        if (!raw_header(raw, "WWW-Authenticate", &www) || !parse_auth_header(www, &ch))
            return fail("401 without challenge");
        // start_register zeroes auth_tries, so two challenges are answered and the third 401 of
        // one attempt (count 3) fails.
        if (++d.auth_tries > 2) return fail("challenged again");
        const Behaviour& b = behaviour(d, "REGISTER");
        if (cfg_.auth == Auth::kDigest) {
            if (ch.scheme != "Digest" || !ch.has("nonce")) return fail("not a Digest challenge");
            d.realm = ch.get("realm");
            d.nonce = ch.get("nonce");
            d.qop.clear();
            std::string qop_offer = ch.get("qop");
            // An offer such as "auth,auth-int" selects qop=auth; with no qop offered, the digest
            // is computed without nc or cnonce.
            if (qop_offer.find("auth") != std::string::npos) d.qop = "auth";
            // A kForeignId behaviour answers under another device's id but still with this
            // device's password.
            std::string user = b.kind == Behaviour::kForeignId ? other_device_id(d) : d.id;
            std::string uri =
                "sip:" + cfg_.server_id + "@" + cfg_.server_host + ":" + std::to_string(cfg_.server_port);
            std::string nc, cnonce;
            if (!d.qop.empty()) {
                char b8[16];
                // nc counts up across challenges for this device and is not reset in this file:
                // the first qop answer sends 00000001, the next sends 00000002.
                snprintf(b8, sizeof b8, "%08x", ++d.nc);
                nc = b8;
                cnonce = random_token(16);
            }
            std::string r =
                digest_response(user, d.realm, d.password, "REGISTER", uri, d.nonce, d.qop, nc, cnonce);
            std::string a = "Digest username=\"" + user + "\", realm=\"" + d.realm + "\", nonce=\"" +
                            d.nonce + "\", uri=\"" + uri + "\", response=\"" + r + "\", algorithm=MD5";
            // opaque is echoed only when the challenge carried a non-empty one.
            if (!ch.get("opaque").empty()) a += ", opaque=\"" + ch.get("opaque") + "\"";
            if (!d.qop.empty()) a += ", qop=auth, nc=" + nc + ", cnonce=\"" + cnonce + "\"";
            send_register(d, a);
            return;
        }
        // GB 35114: sign random2 + random1 + the platform id with the device key.
        if (!ch.has("random1")) return fail("challenge without random1");
        d.random1 = ch.get("random1");
        d.random2 = random_token(16);
        // The signed text is a plain concatenation: random2 "R2", random1 "R1" and server id "S"
        // sign "R2R1S". finish_35114 later expects both randoms echoed back.
        std::string sig = dev_key_->sign(d.random2 + d.random1 + cfg_.server_id, cfg_.sm2_id);
        if (sig.empty()) return fail("SM2 sign failed");
        // Any non-Digest mode other than Unidirection answers with the Bidirection scheme.
        const char* scheme = cfg_.auth == Auth::kUnidirection ? "Unidirection" : "Bidirection";
        std::string a = std::string(scheme) + " random1=\"" + d.random1 + "\", random2=\"" + d.random2 +
                        "\", serverid=\"" + cfg_.server_id + "\", sign1=\"" + base64_encode(sig) +
                        "\", algorithm=\"A:SM2;H:SM3\"";
        send_register(d, a);
        return;
    }
    if (st >= 200 && st < 300) {
        // Bumping both generations leaves the keepalive and refresh timers armed under the old
        // registration with stale values.
        if (unreg) {
            ++d.c.unreg_ok;
            d.state = Device::kUnregistered;
            ++d.ka_gen;
            ++d.refresh_gen;
            return;
        }
        // In the 35114 modes, a 2xx counts only once its SecurityInfo yields the session key;
        // otherwise the device fails despite the 2xx.
        if (cfg_.auth != Auth::kDigest && !finish_35114(d, raw)) return fail("SecurityInfo not accepted");
        ++d.c.reg_ok;
        d.state = Device::kRegistered;
        int64_t now = now_ms();
        last_reg_ms_ = now;
        // Latency runs from start_register, so it includes every challenge round trip; no samples
        // are added after kMaxSamples.
        if (reg_latency_ms_.size() < kMaxSamples)
            reg_latency_ms_.push_back(static_cast<uint32_t>(now - d.reg_started));
        int expires = d.reg_expires;
        std::string e = generic_header(resp, "expires");
        // A positive server Expires overrides the requested value; a zero, negative or non-numeric
        // one keeps d.reg_expires.
        if (!e.empty() && atoi(e.c_str()) > 0) expires = atoi(e.c_str());
        ++d.ka_gen;
        ++d.refresh_gen;
        add_timer(now + cfg_.keepalive_first_ms, d.idx, kTKeepalive, d.ka_gen);
        // Refresh falls at 80% of the granted time: expires 3600 gives 3600 × 800 = 2,880,000 ms,
        // which is 48 minutes.
        add_timer(now + expires * 800LL, d.idx, kTRefresh, d.refresh_gen);
        return;
    }
    // Any status outside 401 and 2xx, including 3xx and 407, ends the attempt.
    fail("refused");
}

// Returns true only after cryptkey decrypts under the device key to a non-empty key and, in
// Bidirection mode, the echoed values and sign2 check out. The key reaches d.vkek only on success.
bool Sim::finish_35114(Device& d, std::string_view raw) {
    std::string si;
    AuthHeader h;
    if (!raw_header(raw, "SecurityInfo", &si) || !parse_auth_header(si, &h)) {
        log_event(d, "{\"event\":\"no-securityinfo\"}");
        return false;
    }
    std::string cryptkey = h.get("cryptkey"), der, key;
    if (!base64_decode(cryptkey, &der) || !dev_key_->decrypt(der, &key) || key.empty()) {
        log_event(d, "{\"event\":\"cryptkey-undecryptable\"}");
        return false;
    }
    // Bidirection requires the platform to echo both of this attempt's randoms and this device's
    // id.
    if (cfg_.auth == Auth::kBidirection) {
        if (h.scheme != "Bidirection" || h.get("random1") != d.random1 || h.get("random2") != d.random2 ||
            h.get("deviceid") != d.id) {
            d.sign2 = "mismatch";
            log_event(d, "{\"event\":\"securityinfo-mismatch\"}");
            return false;
        }
        // Without a platform public key, sign2 cannot be checked; the answer is accepted with
        // sign2 recorded as unchecked.
        if (platform_key_) {
            std::string sig;
            bool ok = base64_decode(h.get("sign2"), &sig) &&
                      platform_key_->verify(d.random1 + d.random2 + d.id + cryptkey, sig, cfg_.sm2_id);
            d.sign2 = ok ? "ok" : "bad";
            if (!ok) {
                log_event(d, "{\"event\":\"sign2-bad\"}");
                return false;
            }
        } else {
            d.sign2 = "unchecked";
        }
    } else if (h.scheme != "Unidirection") {
        log_event(d, "{\"event\":\"securityinfo-scheme\",\"scheme\":" + json_str(h.scheme) + "}");
        return false;
    }
    d.vkek = key;
    return true;
}

// The Note nonce is derived from the method, From, To, Call-ID, the same Date text, d.vkek and the
// body. Devices without vkek (Digest mode, or before a 35114 registration) send unsigned. This
// must run after the body and dialog headers are set on m, since it reads them from there.
void Sim::sign(Device& d, osip_message_t* m, const std::string& body, bool tamper) {
    if (d.vkek.empty()) return;
    std::string date = local_time_ms();
    std::string signed_body = body;
    if (tamper) signed_body += " ";  // the body sent differs from the body signed
    std::string nonce =
        note_nonce(m->sip_method, from_text(m), to_text(m), call_id_text(m), date, d.vkek, signed_body);
    osip_message_set_header(m, "Date", date.c_str());
    osip_message_set_header(m, "Note", ("Digest nonce=\"" + nonce + "\",algorithm=SM3").c_str());
}

void Sim::send_manscdp(Device& d, const std::string& body, int kind, bool tamper) {
    Msg m = new_request(d, "MESSAGE", cfg_.server_id);
    if (!m) return;
    osip_message_set_content_type(m.get(), "Application/MANSCDP+xml");
    osip_message_set_body(m.get(), body.data(), body.size());
    // Signs the same body string that was just set, so the Note matches the body sent unless
    // tamper is set.
    sign(d, m.get(), body, tamper);
    send_request(d, std::move(m), kind, true);
}

void Sim::send_keepalive(Device& d, bool tamper) {
    const Behaviour& b = behaviour(d, "Keepalive");
    // A kForeignId behaviour puts another device's id in the keepalive body.
    std::string id = b.kind == Behaviour::kForeignId ? other_device_id(d) : d.id;
    ++d.c.ka_sent;
    send_manscdp(d, write_keepalive(++d.sn, id), kTxKeepalive, tamper);
}

std::string Sim::cmd_register(size_t i) {
    Device& d = *devs_[i];
    // The kStaleNonce behaviour makes this attempt replay the stored nonce at once; with no stored
    // nonce it falls back to the plain first REGISTER.
    start_register(d, cfg_.expires, behaviour(d, "REGISTER").kind == Behaviour::kStaleNonce);
    return {};
}

std::string Sim::cmd_unregister(size_t i) {
    Device& d = *devs_[i];
    // Bumping the generations before the REGISTER with Expires 0 leaves every armed keepalive and
    // refresh timer stale for the whole unregistration.
    ++d.ka_gen;
    ++d.refresh_gen;
    start_register(d, 0, false);
    return {};
}

std::string Sim::cmd_keepalive(size_t i, bool tamper) {
    send_keepalive(*devs_[i], tamper);
    return {};
}

std::string Sim::cmd_pause(size_t i, bool pause) {
    Device& d = *devs_[i];
    // True only when a paused device is unpaused; pausing twice or resuming a device that was not
    // paused arms nothing.
    bool resumed = d.paused && !pause;
    d.paused = pause;
    // A refresh that fell due while paused ended its timer chain: count the registration from now.
    if (resumed && d.state == Device::kRegistered)
        add_timer(now_ms() + cfg_.expires * 800LL, d.idx, kTRefresh, ++d.refresh_gen);
    return {};
}

std::string Sim::cmd_rebind(size_t i) {
    Device& d = *devs_[i];
    if (cfg_.transport != Transport::kUdp) return "rebind is for UDP devices";
    const int old = d.fd;
    std::string err;
    // The new socket is opened before the old one is touched, so a failure leaves the device on
    // its old fd and port.
    if (!open_udp(d, 0, &err)) return err;
    epoll_ctl(ep_, EPOLL_CTL_DEL, old, nullptr);
    close(old);
    log_event(d, "{\"event\":\"rebind\",\"port\":" + std::to_string(d.port) + "}");
    return {};
}

std::string Sim::cmd_password(size_t i, const std::string& pw) {
    // Takes effect at the next digest computed, including a stale-nonce replay.
    devs_[i]->password = pw;
    return {};
}

}  // namespace devsim
