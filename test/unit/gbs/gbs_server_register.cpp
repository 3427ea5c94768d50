// REGISTER through a real SIP context over loopback: Digest and GB 35114 one-way and two-way against
// the certificate stand-in, and the GB 35114 signature of MESSAGEs from a keyed device.
#include <chrono>
#include <thread>

#include "common/jz_encode.h"
#include "common/jz_time.h"
#include "sip/gb35114_text.h"
#include "gbs_server_fixture.h"
#include "sip/KqGmssl.h"

using namespace gbs_test;

namespace {

GbsServer* server() { return GbsServer::constructor().get(); }

// Waits (bounded) until the device manager holds the device's runtime status, or no longer does.
bool wait_registered(const std::string& id, bool want, int timeout_ms = 2000) {
    // The deadline comes from steady_clock, so a change to the wall clock neither stretches nor
    // cuts the wait. With the default 2000 ms and 10 ms sleeps, that is about 200 polls.
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (std::chrono::steady_clock::now() < until) {
        if (registered(id) == want) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // One last check after the deadline, so a state reached during the final sleep still counts as
    // success.
    return registered(id) == want;
}

// Sends a REGISTER with no Authorization and returns the nonce from the 401 challenge. An empty
// string means no answer or a status other than 401, and callers assert on that. expires_line lets
// the unregister test be challenged on an "Expires: 0" request.
std::string challenge_nonce(Device& dev, const std::string& expires_line = "Expires: 3600\n") {
    dev.send_register(expires_line);
    Msg m = dev.answer("REGISTER");
    if (!m || m->status_code != 401) return "";
    return auth_param(m->header("www-authenticate"), "nonce");
}

// Challenge and answer: true when the device got its 200 and the manager holds it.
bool register_digest(Device& dev) {
    // No nonce means the challenge step already went wrong, so the Digest answer is never sent.
    std::string nonce = challenge_nonce(dev);
    if (nonce.empty()) return false;
    // The answering REGISTER repeats the Expires line and adds the Digest Authorization line built
    // from the issued nonce and kPassword.
    dev.send_register("Expires: 3600\n" + dev.digest(nonce, kPassword));
    Msg ok = dev.answer("REGISTER");
    // Both the 200 and the manager's record are required. The record is polled rather than read
    // once, since the test does not assume it is in place when the 200 arrives.
    return ok && ok->status_code == 200 && wait_registered(dev.id(), true);
}

// The status of the answer to a Keepalive sent as `text` from `dev`'s socket; 0 when none came.
int keepalive_status(Device& dev, const std::string& text) {
    // The text goes out exactly as given, so callers can alter the Via, the signature headers or
    // the branch beforehand.
    dev.send_text(text);
    Msg m = dev.answer("MESSAGE");
    return m ? m->status_code : 0;
}

}  // namespace

// ---------------------------------------------------------------------------------------------------
// Digest

TEST(GbsServerDigest, ChallengeThenAcceptWithTheIssuedNonce) {
    // Every test uses its own device id, so registrations left by one test cannot satisfy or spoil
    // another.
    Device dev("34020000001320000101");
    dev.send_register("Expires: 3600\n");
    Msg challenge = dev.answer("REGISTER");
    ASSERT_TRUE(challenge);
    EXPECT_EQ(challenge->status_code, 401);
    std::string www = challenge->header("www-authenticate");
    // rfind with position 0 is a prefix test: the header must start with "Digest ".
    EXPECT_EQ(www.rfind("Digest ", 0), 0u) << www;
    EXPECT_EQ(auth_param(www, "realm"), kPlatformId);
    std::string nonce = auth_param(www, "nonce");
    ASSERT_FALSE(nonce.empty());
    // Being challenged registers nothing by itself.
    EXPECT_FALSE(registered(dev.id()));

    dev.send_register("Expires: 3600\n" + dev.digest(nonce, kPassword));
    Msg ok = dev.answer("REGISTER");
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->status_code, 200);
    // The granted expiry echoes the requested 3600 seconds.
    EXPECT_EQ(ok->header("expires"), "3600");
    EXPECT_TRUE(wait_registered(dev.id(), true));

    // The nonce is spent: the same REGISTER again is challenged afresh, marked stale since its
    // credentials were right, and the new nonce works.
    dev.send_register("Expires: 3600\n" + dev.digest(nonce, kPassword));
    Msg again = dev.answer("REGISTER");
    ASSERT_TRUE(again);
    EXPECT_EQ(again->status_code, 401);
    std::string fresh_www = again->header("www-authenticate");
    // stale=true sets a reused nonce carrying correct credentials apart from a wrong answer; the
    // refused cases in RefusedAnswers only check for a fresh nonce.
    EXPECT_EQ(auth_param(fresh_www, "stale"), "true") << fresh_www;
    std::string fresh = auth_param(fresh_www, "nonce");
    // The second challenge must carry a different nonce, otherwise the spent one could be answered
    // again.
    EXPECT_NE(fresh, nonce);
    dev.send_register("Expires: 3600\n" + dev.digest(fresh, kPassword));
    Msg refreshed = dev.answer("REGISTER");
    ASSERT_TRUE(refreshed);
    EXPECT_EQ(refreshed->status_code, 200);
}

// The 200 lists the registered Contact with its expiry (RFC 3261 10.3 step 8).
TEST(GbsServerDigest, OkCarriesTheContactBinding) {
    Device dev("34020000001320000102");
    std::string nonce = challenge_nonce(dev);
    ASSERT_FALSE(nonce.empty());
    dev.send_register("Expires: 3600\n" + dev.digest(nonce, kPassword));
    Msg ok = dev.answer("REGISTER");
    ASSERT_TRUE(ok);
    ASSERT_EQ(ok->status_code, 200);
    std::string contact = ok->header("contact");
    // The binding must name the device's loopback address and its own socket port, inside angle
    // brackets.
    EXPECT_NE(contact.find("<sip:" + dev.id() + "@127.0.0.1:" + std::to_string(dev.port()) + ">"),
              std::string::npos)
        << contact;
    EXPECT_NE(contact.find("expires=3600"), std::string::npos) << contact;
    // The 200 also carries a Date header.
    EXPECT_FALSE(ok->header("date").empty());
}

// Each refused answer leaves the device unregistered; every failed Digest answer earns a fresh
// challenge, so the device can try again.
TEST(GbsServerDigest, RefusedAnswers) {
    // Each case pairs a way of building the Authorization with whether a new challenge is expected
    // in the 401.
    struct Case {
        const char* name;
        // Builds the Authorization line from the nonce issued to the device.
        std::function<std::string(Device&, const std::string&)> authorization;
        bool fresh_challenge;
    };
    // Removes ", param=value" from the Authorization line. The erase runs from the comma before
    // the parameter up to the next ", ", and the search for that comma starts at at + 2 so it
    // skips the parameter's own leading separator. For example, ', response="x", algorithm=MD5'
    // loses ', response="x"' and keeps ', algorithm=MD5'.
    auto without = [](std::string line, const std::string& param) {
        size_t at = line.find(", " + param + "=");
        size_t end = line.find(", ", at + 2);
        return line.erase(at, end - at);
    };
    // Only the last case, a Basic scheme, gets a 401 with no challenge. Every Digest failure,
    // whatever its cause, is challenged afresh.
    const Case cases[] = {
        {"wrong password", [](Device& d, const std::string& n) { return d.digest(n, "wrong-password"); },
         true},
        {"upper-case response",
         [](Device& d, const std::string& n) { return d.digest(n, kPassword, "", true); }, true},
        {"nonce never issued",
         [](Device& d, const std::string&) { return d.digest("made-up-nonce", kPassword); }, true},
        {"username of another device",
         [](Device& d, const std::string& n) { return d.digest(n, kPassword, "34020000001320000999"); },
         true},
        {"realm of another platform",
         [](Device& d, const std::string& n) {
             std::string line = d.digest(n, kPassword);
             // Computed honestly, but over a realm the gateway never named.
             const std::string uri = "sip:" + std::string(kPlatformId) + "@3402000000";
             // HA1 = MD5(user:realm:password) over the realm "elsewhere", HA2 = MD5(REGISTER:uri),
             // and response = MD5(HA1:nonce:HA2). The response is therefore correct for that
             // realm, so only the realm mismatch can cause the refusal.
             const std::string response = md5_hex(md5_hex(d.id() + ":elsewhere:" + kPassword) + ":" + n + ":" +
                                                  md5_hex("REGISTER:" + uri));
             line.replace(line.find(kPlatformId), strlen(kPlatformId), "elsewhere");
             // The + 10 skips the ten characters of response=", and 32 is the length of an MD5 hex
             // digest, so exactly the old hash is overwritten.
             line.replace(line.find("response=\"") + 10, 32, response);
             return line;
         },
         true},
        {"response missing",
         [without](Device& d, const std::string& n) { return without(d.digest(n, kPassword), "response"); },
         true},
        {"other scheme",
         [](Device&, const std::string&) { return std::string("Authorization: Basic abc=\n"); }, false},
    };
    // n numbers the cases so that each one gets a fresh device.
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The ids stay 20 digits: the first case is 34020000001320000210, the next ...211, and so
        // on.
        Device dev("340200000013200002" + std::to_string(10 + n++));
        std::string nonce = challenge_nonce(dev);
        ASSERT_FALSE(nonce.empty());
        dev.send_register("Expires: 3600\n" + c.authorization(dev, nonce));
        Msg m = dev.answer("REGISTER");
        ASSERT_TRUE(m);
        EXPECT_EQ(m->status_code, 401);
        std::string www = m->header("www-authenticate");
        // A challenge header must be present exactly when the case expects one.
        EXPECT_EQ(!www.empty(), c.fresh_challenge) << www;
        if (c.fresh_challenge) {
            // The fresh nonce must differ from the one the device was issued and must name the
            // platform as realm.
            EXPECT_NE(auth_param(www, "nonce"), nonce);
            EXPECT_EQ(auth_param(www, "realm"), kPlatformId);
        }
        // A fixed pause before checking absence. Polling with wait_registered would return at
        // once, before a late registration had any chance to appear.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_FALSE(registered(dev.id()));
    }
}

// qop=auth-int: the response covers the (here empty) body as well.
TEST(GbsServerDigest, AuthIntCoversTheBody) {
    Device dev("34020000001320000120");
    std::string nonce = challenge_nonce(dev);
    ASSERT_FALSE(nonce.empty());
    // This URI must match the Request-URI the device sends, or HA2 would differ from the one the
    // server computes.
    const std::string uri = "sip:" + std::string(kPlatformId) + "@3402000000";
    const std::string ha1 = md5_hex(dev.id() + ":" + kPlatformId + ":" + kPassword);
    // For auth-int, HA2 = MD5(method:uri:MD5(body)); the body is empty, so the last part is MD5 of
    // "".
    const std::string ha2 = md5_hex("REGISTER:" + uri + ":" + md5_hex(""));
    // response = MD5(HA1:nonce:nc:cnonce:auth-int:HA2). The cnonce is fixed and only the
    // eight-hex-digit count nc varies between calls.
    auto authorization = [&](const std::string& nc) {
        const std::string response = md5_hex(ha1 + ":" + nonce + ":" + nc + ":c0ffee:auth-int:" + ha2);
        return "Expires: 3600\nAuthorization: Digest username=\"" + dev.id() + "\", realm=\"" + kPlatformId +
               "\", nonce=\"" + nonce + "\", uri=\"" + uri + "\", response=\"" + response +
               "\", algorithm=MD5, qop=auth-int, nc=" + nc + ", cnonce=\"c0ffee\"\n";
    };
    dev.send_register(authorization("00000001"));
    Msg ok = dev.answer("REGISTER");
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->status_code, 200);
    EXPECT_TRUE(wait_registered(dev.id(), true));

    // The nonce serves further requests only with a higher count: the same count again is a replay.
    struct Step {
        const char* nc;
        int status;
    } steps[] = {{"00000001", 401}, {"00000003", 200}, {"00000002", 401}, {"0000000a", 200}};
    for (const Step& step : steps) {
        SCOPED_TRACE(step.nc);
        dev.send_register(authorization(step.nc));
        Msg m = dev.answer("REGISTER");
        ASSERT_TRUE(m);
        EXPECT_EQ(m->status_code, step.status);
        if (step.status == 401) {
            // Each refusal of the still-known nonce is marked stale, since the credentials
            // themselves were right.
            EXPECT_EQ(auth_param(m->header("www-authenticate"), "stale"), "true");
        }
    }
}

// Device B replays the whole Authorization that device A computed for its own challenge.
TEST(GbsServerDigest, ReplayedAuthorizationFromAnotherDeviceIsChallenged) {
    Device a("34020000001320000301");
    Device b("34020000001320000302");
    std::string nonce = challenge_nonce(a);
    ASSERT_FALSE(nonce.empty());
    // A's Authorization is kept before A uses it, so B later sends the same bytes with a nonce A
    // has already spent.
    std::string auth_of_a = a.digest(nonce, kPassword);
    a.send_register("Expires: 3600\n" + auth_of_a);
    Msg ok = a.answer("REGISTER");
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->status_code, 200);

    // B sends A's line verbatim, so the username inside it is A's, not B's.
    b.send_register("Expires: 3600\n" + auth_of_a);
    Msg m = b.answer("REGISTER");
    ASSERT_TRUE(m);
    EXPECT_EQ(m->status_code, 401);
    EXPECT_FALSE(m->header("www-authenticate").empty());
    // A pause lets any late registration of B appear before its absence is checked.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(registered(b.id()));
}

// A REGISTER captured on the wire and sent again from another address: challenged, and the device
// stays where it registered.
TEST(GbsServerDigest, ReplayedRegisterFromAnotherAddressIsChallenged) {
    Device dev("34020000001320000311");
    // The thief shares the device's id but sends from its own socket, hence from another source
    // port.
    Device thief(dev.id());
    std::string nonce = challenge_nonce(dev);
    ASSERT_FALSE(nonce.empty());
    const std::string captured = "Expires: 3600\n" + dev.digest(nonce, kPassword);
    dev.send_register(captured);
    Msg ok = dev.answer("REGISTER");
    ASSERT_TRUE(ok);
    ASSERT_EQ(ok->status_code, 200);
    ASSERT_TRUE(wait_registered(dev.id(), true));
    const std::string home = "127.0.0.1:" + std::to_string(dev.port());
    // reached_at gives the address the registration recorded, as ip:port of the datagram source.
    EXPECT_EQ(reached_at(dev.id()), home);

    // The thief sends identical text: the same, now spent, nonce, from a different port.
    thief.send_register(captured);
    Msg m = thief.answer("REGISTER");
    ASSERT_TRUE(m);
    EXPECT_EQ(m->status_code, 401);
    EXPECT_FALSE(m->header("www-authenticate").empty());
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // The refused copy leaves the recorded address unchanged.
    EXPECT_EQ(reached_at(dev.id()), home);
}

// A Keepalive in a registered device's name acts for it only from where it registered: a forged one
// from another socket is refused 403 however its Via reads, and none moves the device.
TEST(GbsServerDigest, KeepaliveFromElsewhereIsRefused) {
    Device dev("34020000001320000321");
    // The forger claims the same id and the same From, but its datagrams leave from its own port.
    Device forger(dev.id());
    ASSERT_TRUE(register_digest(dev));
    const std::string home = "127.0.0.1:" + std::to_string(dev.port());
    const std::string body = keepalive_body(dev.id());
    // Replaces the value of the first Via line, up to the end of that line.
    auto with_via = [](std::string text, const std::string& via) {
        size_t at = text.find("Via: ");
        size_t end = text.find('\n', at);
        return text.replace(at, end - at, "Via: " + via);
    };
    // The numbered branch suffixes make each forged Via a separate transaction.
    const std::string branch = ";branch=z9hG4bKforged";
    struct Case {
        const char* name;
        Device* from;
        std::string via;  // "" keeps the sender's own
        int status;
    };
    const Case cases[] = {
        {"own socket", &dev, "", 200},
        // Accepted, and answered here: a maddr never says where answers go.
        {"own socket naming another maddr", &dev,
         "SIP/2.0/UDP 127.0.0.1:" + std::to_string(dev.port()) + ";maddr=10.9.9.9;rport" + branch + "1", 200},
        {"another socket", &forger, "", 403},
        {"another socket claiming the device's address", &forger,
         "SIP/2.0/UDP 127.0.0.1:" + std::to_string(dev.port()) + ";rport" + branch + "2", 403},
        {"another socket with maddr at the device", &forger,
         "SIP/2.0/UDP 10.9.9.9:5060;maddr=127.0.0.1;rport" + branch + "3", 403},
        {"another socket writing the device's address as received and rport", &forger,
         "SIP/2.0/UDP 127.0.0.1:" + std::to_string(forger.port()) + ";received=127.0.0.1;rport=" +
             std::to_string(dev.port()) + branch + "4",
         403},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets its own Call-ID and no extra headers.
        std::string text = c.from->message_text("ka" + std::to_string(n++) + "@127.0.0.1", "", body);
        if (!c.via.empty()) text = with_via(text, c.via);
        EXPECT_EQ(keepalive_status(*c.from, text), c.status);
        // No case, accepted or refused, moves the device's recorded address.
        EXPECT_EQ(reached_at(dev.id()), home);
    }
}

// Over UDP a request counts as a registered device's only when its datagram came from the device's
// registered source, whatever its Via says: a neighbour on the device's host that names the device's
// port and leaves out rport is refused, and the device itself is served whatever port its Via names.
// Answers still go where the Via says: the source port under rport, else the Via's.
TEST(GbsServerDigest, OnlyTheRegisteredSourcePortSpeaksForTheDevice) {
    Device dev("34020000001320000322");
    Device neighbour("34020000001320000323");
    ASSERT_TRUE(register_digest(dev));
    const std::string home = "127.0.0.1:" + std::to_string(dev.port());
    // bodies[0] is the Keepalive sent as MESSAGE, and bodies[1] is a Catalog Notify sent as
    // NOTIFY.
    const std::string bodies[] = {
        keepalive_body(dev.id()),
        "<?xml version=\"1.0\" encoding=\"GB2312\"?><Notify><CmdType>Catalog</CmdType><SN>7</SN><DeviceID>" +
            dev.id() + "</DeviceID><SumNum>0</SumNum><DeviceList Num=\"0\"></DeviceList></Notify>",
    };
    int n = 0;
    // 2 methods × 2 senders × 2 Via ports × rport on or off gives 16 requests, tagged 1 to 16.
    for (const char* method : {"MESSAGE", "NOTIFY"}) {
        for (Device* sender : {&dev, &neighbour}) {
            for (Device* named : {&dev, &neighbour}) {
                for (bool rport : {true, false}) {
                    const std::string name =
                        std::string(method) + " from " + (sender == &dev ? "the device" : "its neighbour") +
                        ", Via naming " + (named == &dev ? "the device's" : "the neighbour's") + " port" +
                        (rport ? " with rport" : " without rport");
                    SCOPED_TRACE(name);
                    const std::string tag = std::to_string(++n);
                    // The bool indexes the array: NOTIFY picks bodies[1], MESSAGE picks bodies[0].
                    const std::string& body = bodies[std::string(method) == "NOTIFY"];
                    // From and To are always the device's, so every request claims to come from it
                    // whoever actually sends it.
                    sender->send_text(
                        std::string(method) + " sip:" + kPlatformId +
                        "@127.0.0.1:" + std::to_string(World::get()->sip_port) +
                        " SIP/2.0\nVia: SIP/2.0/UDP 127.0.0.1:" + std::to_string(named->port()) +
                        (rport ? ";rport" : "") + ";branch=z9hG4bKsrc" + tag + "\n" + dev.from_header() +
                        "\n" + dev.to_header() + "\nCall-ID: src" + tag + "@127.0.0.1\nCSeq: 1 " + method +
                        "\nMax-Forwards: 70\nContent-Type: Application/MANSCDP+xml\nContent-Length: " +
                        std::to_string(body.size()) + "\n\n" + body);
                    // With rport the answer goes to the datagram's source, that is the sender;
                    // without it, to the Via's port. For example, the neighbour sending with the
                    // Via naming the device's port and no rport gets its 403 delivered at the
                    // device's socket.
                    Device& answered = rport ? *sender : *named;
                    Msg m = answered.answer(method);
                    ASSERT_TRUE(m) << "no answer at the " << (&answered == &dev ? "device" : "neighbour");
                    // The status depends only on who actually sent the request.
                    EXPECT_EQ(m->status_code, sender == &dev ? 200 : 403);
                    EXPECT_EQ(reached_at(dev.id()), home);
                }
            }
        }
    }
}

TEST(GbsServerDigest, StaleNonceIsChallengedAgain) {
    Device dev("34020000001320000401");
    std::string nonce = challenge_nonce(dev);
    ASSERT_FALSE(nonce.empty());
    // Move the challenge table's clock past the challenge's lifetime.
    auto skew = std::chrono::seconds(FLAGS_register_challenge_expire_s + 1);
    // The clock is injected into the challenge table. It is restored right after the answer and
    // before any assertion, so a failing ASSERT cannot leave the skewed clock for later tests.
    server()->challenges().set_clock([skew] { return RegisterChallenges::Clock::now() + skew; });
    dev.send_register("Expires: 3600\n" + dev.digest(nonce, kPassword));
    Msg m = dev.answer("REGISTER");
    server()->challenges().set_clock([] { return RegisterChallenges::Clock::now(); });
    ASSERT_TRUE(m);
    EXPECT_EQ(m->status_code, 401);
    std::string fresh = auth_param(m->header("www-authenticate"), "nonce");
    EXPECT_FALSE(fresh.empty());
    EXPECT_NE(fresh, nonce);
    EXPECT_EQ(auth_param(m->header("www-authenticate"), "stale"), "true");
    EXPECT_FALSE(registered(dev.id()));

    // The fresh challenge works.
    dev.send_register("Expires: 3600\n" + dev.digest(fresh, kPassword));
    Msg ok = dev.answer("REGISTER");
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->status_code, 200);
}

// A flood of REGISTERs pushes the oldest challenges out of the bounded table; the device whose challenge
// went is challenged afresh (not stale: its credentials never met that nonce) and registers with it.
TEST(GbsServerDigest, ChallengePushedOutByAFloodIsIssuedAgain) {
    Device dev("34020000001320000402");
    std::string nonce = challenge_nonce(dev);
    ASSERT_FALSE(nonce.empty());
    // The test issues as many challenges as the table can hold, all for another device id. The
    // device's challenge, being the oldest, is pushed out.
    for (int i = 0; i < FLAGS_register_challenge_max; ++i)
        server()->challenges().issue("flood" + std::to_string(i), "34020000001329999999");
    EXPECT_EQ(server()->challenges().size(), static_cast<size_t>(FLAGS_register_challenge_max));
    // The table no longer knows the device's nonce, before the device even uses it.
    EXPECT_FALSE(server()->challenges().valid(nonce, dev.id()));
    dev.send_register("Expires: 3600\n" + dev.digest(nonce, kPassword));
    Msg m = dev.answer("REGISTER");
    ASSERT_TRUE(m);
    EXPECT_EQ(m->status_code, 401);
    std::string fresh = auth_param(m->header("www-authenticate"), "nonce");
    ASSERT_FALSE(fresh.empty());
    EXPECT_NE(fresh, nonce);
    EXPECT_FALSE(registered(dev.id()));
    dev.send_register("Expires: 3600\n" + dev.digest(fresh, kPassword));
    Msg ok = dev.answer("REGISTER");
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->status_code, 200);
    EXPECT_TRUE(wait_registered(dev.id(), true));
}

TEST(GbsServerDigest, ExpiresZeroUnregisters) {
    Device dev("34020000001320000501");
    std::string nonce = challenge_nonce(dev);
    dev.send_register("Expires: 3600\n" + dev.digest(nonce, kPassword));
    Msg ok = dev.answer("REGISTER");
    ASSERT_TRUE(ok);
    ASSERT_EQ(ok->status_code, 200);
    ASSERT_TRUE(wait_registered(dev.id(), true));

    // Unregistering needs its own challenge, since the first nonce was spent on the 200.
    std::string second = challenge_nonce(dev, "Expires: 0\n");
    ASSERT_FALSE(second.empty());
    dev.send_register("Expires: 0\n" + dev.digest(second, kPassword));
    Msg bye = dev.answer("REGISTER");
    ASSERT_TRUE(bye);
    EXPECT_EQ(bye->status_code, 200);
    // The granted expiry echoes 0, and the manager then drops the device.
    EXPECT_EQ(bye->header("expires"), "0");
    EXPECT_TRUE(wait_registered(dev.id(), false));
}

// Without an Expires header the Contact's expires parameter applies, else the configured expiry; in
// neither case is it an unregistration.
TEST(GbsServerDigest, MissingExpiresHeader) {
    struct Case {
        const char* contact_param;
        const char* want;
    };
    // A Contact ;expires=120 is granted 120; with no parameter, the 3600 shown here is granted.
    const Case cases[] = {{";expires=120", "120"}, {"", "3600"}};
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.want);
        // Each case uses its own id, ...600 then ...601.
        Device dev("3402000000132000060" + std::to_string(n++));
        // An empty expires_line means the challenged REGISTER has no Expires header at all.
        std::string nonce = challenge_nonce(dev, "");
        ASSERT_FALSE(nonce.empty());
        // The answer also goes without an Expires line; the case's parameter rides on the Contact.
        dev.send_register(dev.digest(nonce, kPassword), "", c.contact_param);
        Msg m = dev.answer("REGISTER");
        ASSERT_TRUE(m);
        EXPECT_EQ(m->status_code, 200);
        EXPECT_EQ(m->header("expires"), c.want);
        EXPECT_TRUE(wait_registered(dev.id(), true));
    }
}

TEST(GbsServerDigest, DeviceWithAccessNoneIsRefused) {
    Device dev("34020000001320000701");
    // A device set to no access gets a bare 401 with no challenge, so it has nothing it could
    // answer.
    add_device(dev.id(), jz::AUTH_TYPE_NONE);
    dev.send_register("Expires: 3600\n");
    Msg m = dev.answer("REGISTER");
    ASSERT_TRUE(m);
    EXPECT_EQ(m->status_code, 401);
    EXPECT_TRUE(m->header("www-authenticate").empty());
    EXPECT_FALSE(registered(dev.id()));
}

// ---------------------------------------------------------------------------------------------------
// GB 35114

namespace {

// scheme is the first token of the WWW-Authenticate header and random1 its random1 parameter. Both
// are empty when no 401 came back.
struct Challenge35114 {
    std::string scheme;
    std::string random1;
};

// Opens the GB 35114 exchange by announcing SM2/SM3 and key version 1. The scheme in the reply
// reflects the device's configured mode.
Challenge35114 capability(Device& dev) {
    dev.send_register(
        "Expires: 3600\nAuthorization: Capability algorithm=\"A:SM2;H:SM3\", keyversion=\"1\"\n");
    Msg m = dev.answer("REGISTER");
    if (!m || m->status_code != 401) return {};
    std::string www = m->header("www-authenticate");
    // The scheme runs up to the first space. If there is no space, find gives npos and the whole
    // header is taken.
    return {www.substr(0, www.find(' ')), auth_param(www, "random1")};
}

// The signed Authorization: sign1 over random2 + random1 + serverid with the device key.
std::string signed_authorization(const std::string& scheme, const std::string& random1,
                                 const std::string& random2, const std::string& serverid,
                                 bool tamper = false) {
    // The signed data is random2 + random1 + serverid, in that order, with kSm2Id as the signer
    // id. The OneWay test checks that the gateway verified exactly this string.
    std::string sig = World::get()->cert.device_key->sign(random2 + random1 + serverid, kSm2Id);
    // Flipping the low bit of byte 10 leaves a signature of the same length that no longer
    // verifies.
    if (tamper) sig[10] ^= 1;
    return "Authorization: " + scheme + " random1=\"" + random1 + "\", random2=\"" + random2 +
           "\", serverid=\"" + serverid + "\", sign1=\"" + platform_sim::base64_encode(sig) +
           "\", algorithm=\"A:SM2;H:SM3\"\n";
}

// Base64-decodes the cryptkey parameter and decrypts it with the device's private key, giving the
// key the gateway issued.
std::string decrypt_cryptkey(const std::string& security_info) {
    std::string cipher, plain;
    platform_sim::base64_decode(auth_param(security_info, "cryptkey"), &cipher);
    World::get()->cert.device_key->decrypt(cipher, &plain);
    return plain;
}

// Used here only to read the key the gateway holds for a device; the tests compare its result
// against "" to mean no key stored.
KqSipSender keys;

}  // namespace

// Resets the certificate failure switches after each test, so an injected failure cannot leak into
// later tests.
class GbsServer35114 : public ::testing::Test {
protected:
    void TearDown() override {
        World::get()->cert.fail_verify = false;
        World::get()->cert.fail_encrypt = false;
        World::get()->cert.fail_sign = false;
    }
};

TEST_F(GbsServer35114, OneWayThenSignedMessages) {
    Device dev("34020000001320000801");
    add_device(dev.id(), jz::AUTH_TYPE_UNIDIRECTION);

    // Without any Authorization: refused, no challenge.
    dev.send_register("Expires: 3600\n");
    Msg none = dev.answer("REGISTER");
    ASSERT_TRUE(none);
    EXPECT_EQ(none->status_code, 401);
    EXPECT_TRUE(none->header("www-authenticate").empty());

    Challenge35114 c = capability(dev);
    EXPECT_EQ(c.scheme, "Unidirection");
    ASSERT_FALSE(c.random1.empty());

    dev.send_register("Expires: 3600\n" +
                      signed_authorization("Unidirection", c.random1, "devrandom2", kPlatformId));
    // The signed step is given a longer wait of 5000 ms, since it involves signature verification
    // and encryption.
    Msg ok = dev.answer("REGISTER", 5000);
    ASSERT_TRUE(ok);
    ASSERT_EQ(ok->status_code, 200);
    std::string info = ok->header("securityinfo");
    EXPECT_EQ(info.rfind("Unidirection cryptkey=\"", 0), 0u) << info;
    EXPECT_EQ(auth_param(info, "algorithm"), "A:SM2;H:SM3");
    // The device learns the key only from the ciphertext, and it is the key the gateway now holds.
    std::string vkek = decrypt_cryptkey(info);
    // The decrypted key must be 16 bytes long.
    EXPECT_EQ(vkek.size(), 16u);
    EXPECT_EQ(keys.get_device_vkek(dev.id()), vkek);
    // The verifier must have been handed exactly the string signed_authorization signed, in the
    // same order.
    EXPECT_EQ(World::get()->cert.last_verify.data(), "devrandom2" + c.random1 + kPlatformId);
    EXPECT_TRUE(wait_registered(dev.id(), true));

    // A keepalive signed with the key is handed to the device manager (which answers 200); the same
    // keepalive with one byte of the body changed is refused 401, and so is the first one sent again.
    const std::string body = keepalive_body(dev.id(), 7);
    const std::string call_id = "ka1@127.0.0.1";
    // The nonce is base64 of SM3 over the method, the From value after "From: " (6 chars), the To
    // value after "To: " (4 chars), the Call-ID, the Date, the key and the body.
    auto signed_headers = [&](const std::string& date, const std::string& signed_call_id) {
        std::string nonce = base64Encode(kq_sm3_digest("MESSAGE" + dev.from_header().substr(6) +
                                                       dev.to_header().substr(4) + signed_call_id + date +
                                                       vkek + body));
        return "Date: " + date + "\nNote: Digest nonce=\"" + nonce + "\",algorithm=SM3\n";
    };
    // The first and the tampered keepalive share this Date.
    const std::string now = gb35114::date_now();
    const std::string first = dev.message_text(call_id, signed_headers(now, call_id), body);
    EXPECT_EQ(keepalive_status(dev, first), 200);

    std::string tampered = body;
    // The signature is still computed over the original body, captured by the lambda, so only the
    // byte sent differs.
    tampered[tampered.find("OK")] = 'o';
    dev.send_message("ka2@127.0.0.1", signed_headers(now, "ka2@127.0.0.1"), tampered);
    Msg refused = dev.answer("MESSAGE");
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status_code, 401);

    struct Case {
        const char* name;
        std::string text;
        int status;
    };
    // A timestamp one hour old, in the same format the signed Date uses.
    const std::string old = formatTimeSec("%Y-%m-%dT%H:%M:%S.000", nowSeconds(0) - 3600);
    const Case cases[] = {
        // A new transaction carrying the recorded signature (the stack would absorb a plain retransmission).
        {"recorded keepalive sent again", first.substr(0, first.find("branch=")) + "branch=z9hG4bKagain" +
                                              first.substr(first.find('\n', first.find("branch="))),
         401},
        {"Date an hour old", dev.message_text("ka3@127.0.0.1", signed_headers(old, "ka3@127.0.0.1"), body), 401},
        {"Call-ID with a host, signed over its number", dev.message_text("ka4@127.0.0.1",
                                                                         signed_headers(now, "ka4"), body),
         200},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(keepalive_status(dev, c.text), c.status);
    }
}

TEST_F(GbsServer35114, TwoWay) {
    Device dev("34020000001320000901");
    add_device(dev.id(), jz::AUTH_TYPE_BIDIRECTION);
    Challenge35114 c = capability(dev);
    EXPECT_EQ(c.scheme, "Bidirection");
    ASSERT_FALSE(c.random1.empty());

    dev.send_register("Expires: 3600\n" +
                      signed_authorization("Bidirection", c.random1, "devrandom2", kPlatformId));
    Msg ok = dev.answer("REGISTER", 5000);
    ASSERT_TRUE(ok);
    ASSERT_EQ(ok->status_code, 200);
    std::string info = ok->header("securityinfo");
    EXPECT_EQ(info.rfind("Bidirection ", 0), 0u) << info;
    // The platform echoes both randoms and the device id in SecurityInfo.
    EXPECT_EQ(auth_param(info, "random1"), c.random1);
    EXPECT_EQ(auth_param(info, "random2"), "devrandom2");
    EXPECT_EQ(auth_param(info, "deviceid"), dev.id());
    std::string cryptkey = auth_param(info, "cryptkey");
    std::string sign2;
    ASSERT_TRUE(platform_sim::base64_decode(auth_param(info, "sign2"), &sign2));
    // The platform's proof: its signature over random1 + random2 + device id + cryptkey.
    EXPECT_TRUE(World::get()->cert.platform_key->verify(c.random1 + "devrandom2" + dev.id() + cryptkey, sign2,
                                                        kSm2Id));
    // The key the device decrypts from cryptkey matches the one the gateway stored.
    EXPECT_EQ(keys.get_device_vkek(dev.id()), decrypt_cryptkey(info));
    EXPECT_TRUE(wait_registered(dev.id(), true));
}

// Every way the signed step can go wrong: never a 200, never a stored key, never a registration.
TEST_F(GbsServer35114, RefusedSignedRegisters) {
    // Each case names the mode the device is registered with, how its Authorization is built, a
    // setup step, and the expected status.
    struct Case {
        const char* name;
        jz::AuthType mode;
        // Makes the Authorization from the random1 the device was issued.
        std::function<std::string(const std::string& random1)> authorization;
        std::function<void()> arrange;
        int status;
    };
    auto& cert = World::get()->cert;
    const Case cases[] = {
        {"signature not valid", jz::AUTH_TYPE_UNIDIRECTION,
         [](const std::string& r1) {
             // The last argument tampers with the signature bytes.
             return signed_authorization("Unidirection", r1, "r2", kPlatformId, true);
         },
         [] {}, 401},
        {"identity is not the platform", jz::AUTH_TYPE_UNIDIRECTION,
         [](const std::string& r1) {
             // The serverid names some other platform than this one.
             return signed_authorization("Unidirection", r1, "r2", "34020000002000000999");
         },
         [] {}, 401},
        {"random1 never issued", jz::AUTH_TYPE_UNIDIRECTION,
         [](const std::string&) {
             // A random1 that was never issued to anyone.
             return signed_authorization("Unidirection", "bm90LWlzc3VlZA==", "r2", kPlatformId);
         },
         [] {}, 401},
        {"scheme does not fit the mode", jz::AUTH_TYPE_UNIDIRECTION,
         [](const std::string& r1) { return signed_authorization("Bidirection", r1, "r2", kPlatformId); },
         [] {}, 401},
        {"parameter missing", jz::AUTH_TYPE_BIDIRECTION,
         [](const std::string& r1) {
             // sign1 is left out entirely.
             return "Authorization: Bidirection random1=\"" + r1 + "\", random2=\"r2\", serverid=\"" +
                    std::string(kPlatformId) + "\", algorithm=\"A:SM2;H:SM3\"\n";
         },
         [] {}, 401},
        {"verify call fails", jz::AUTH_TYPE_UNIDIRECTION,
         [](const std::string& r1) { return signed_authorization("Unidirection", r1, "r2", kPlatformId); },
         [&cert] { cert.fail_verify = true; }, 500},
        {"encrypt call fails", jz::AUTH_TYPE_UNIDIRECTION,
         [](const std::string& r1) { return signed_authorization("Unidirection", r1, "r2", kPlatformId); },
         [&cert] { cert.fail_encrypt = true; }, 500},
        {"sign call fails", jz::AUTH_TYPE_BIDIRECTION,
         [](const std::string& r1) { return signed_authorization("Bidirection", r1, "r2", kPlatformId); },
         [&cert] { cert.fail_sign = true; }, 500},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears the failure switches before each case, since cases run inside one test.
        TearDown();
        // The ids run 34020000001320001010, ...1011, and so on.
        Device dev("340200000013200010" + std::to_string(10 + n++));
        add_device(dev.id(), c.mode);
        Challenge35114 ch = capability(dev);
        ASSERT_FALSE(ch.random1.empty());
        // The failure is arranged only after the capability exchange, so that exchange runs with
        // every switch clear.
        c.arrange();
        dev.send_register("Expires: 3600\n" + c.authorization(ch.random1));
        Msg m = dev.answer("REGISTER", 5000);
        ASSERT_TRUE(m);
        EXPECT_EQ(m->status_code, c.status);
        // No key may be stored after any refusal.
        EXPECT_EQ(keys.get_device_vkek(dev.id()), "");
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_FALSE(registered(dev.id()));
    }
}

// A random1 answers one signed REGISTER only: the recorded exchange cannot be played again.
TEST_F(GbsServer35114, Random1IsUsedOnce) {
    Device dev("34020000001320001101");
    add_device(dev.id(), jz::AUTH_TYPE_UNIDIRECTION);
    Challenge35114 c = capability(dev);
    std::string auth = signed_authorization("Unidirection", c.random1, "r2", kPlatformId);
    dev.send_register("Expires: 3600\n" + auth);
    Msg ok = dev.answer("REGISTER", 5000);
    ASSERT_TRUE(ok);
    ASSERT_EQ(ok->status_code, 200);
    // The verify count is recorded after the first, accepted REGISTER.
    int verifies = World::get()->cert.verify_calls;

    dev.send_register("Expires: 3600\n" + auth);
    Msg again = dev.answer("REGISTER", 5000);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->status_code, 401);
    // An unchanged count shows the spent random1 is refused before any signature check runs.
    EXPECT_EQ(World::get()->cert.verify_calls, verifies);
}

// A random1 issued to one device does not serve another.
TEST_F(GbsServer35114, Random1OfAnotherDevice) {
    Device a("34020000001320001201");
    Device b("34020000001320001202");
    add_device(a.id(), jz::AUTH_TYPE_UNIDIRECTION);
    add_device(b.id(), jz::AUTH_TYPE_UNIDIRECTION);
    // random1 is issued for a, and b then tries to use it.
    Challenge35114 c = capability(a);
    ASSERT_FALSE(c.random1.empty());
    b.send_register("Expires: 3600\n" + signed_authorization("Unidirection", c.random1, "r2", kPlatformId));
    Msg m = b.answer("REGISTER", 5000);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->status_code, 401);
    // B gets no key stored.
    EXPECT_EQ(keys.get_device_vkek(b.id()), "");
}

// A device moved from GB 35114 to Digest: its old key goes with the Digest registration, so its
// unsigned keepalives are taken instead of refused 401 until a restart.
TEST_F(GbsServer35114, DigestRegistrationDropsAnEarlierKey) {
    Device dev("34020000001320001301");
    add_device(dev.id(), jz::AUTH_TYPE_UNIDIRECTION);
    Challenge35114 c = capability(dev);
    ASSERT_FALSE(c.random1.empty());
    dev.send_register("Expires: 3600\n" + signed_authorization("Unidirection", c.random1, "r2", kPlatformId));
    Msg ok = dev.answer("REGISTER", 5000);
    ASSERT_TRUE(ok);
    ASSERT_EQ(ok->status_code, 200);
    ASSERT_FALSE(keys.get_device_vkek(dev.id()).empty());

    // The stored auth type is switched to Digest, so the next REGISTER is challenged the Digest
    // way.
    ASSERT_TRUE(SingleT<DBImpl>::constructor()->set_device_auth_type(dev.id(), jz::AUTH_TYPE_DIGEST).ok());
    ASSERT_TRUE(register_digest(dev));
    // The Digest registration removes the key left from the GB 35114 one.
    EXPECT_EQ(keys.get_device_vkek(dev.id()), "");
    // An unsigned keepalive is then answered 200, with no SM3 Note header required.
    EXPECT_EQ(keepalive_status(dev, dev.message_text("ka@127.0.0.1", "", keepalive_body(dev.id()))), 200);
}
