/*
 * Checks the GB SDP writers, the factory that chooses among them, the reader parseSdp and the
 * detail text helpers against exact texts. Writer tests fill one options record, run a writer
 * named by a string through run_writer, and compare the result with golden bodies that crlf builds
 * from the shared ln lines. Reader tests walk kParseCases: each case starts from default options
 * and applies its expect function to get the record parseSdp must return, which expect_same then
 * compares field by field. Round trips join the two sides: a parsed offer feeds an answer, and
 * each writer's output is read back.
 */
#include "sdp/gb_sdp.h"

#include <gtest/gtest.h>

#include <functional>
#include <initializer_list>
#include <set>
#include <string>

#include "sdp/gb_sdp_text.h"

namespace {

using QEB::GBSdpOptions_t;

// Ends every line, the last one included, with CR LF. An empty list gives an empty string.
std::string crlf(std::initializer_list<const char*> lines) {
    std::string out;
    for (const char* line : lines) {
        out += line;
        out += "\r\n";
    }
    return out;
}

// ---------------------------------------------------------------------------------------------------------
// Writers

GBSdpOptions_t filled(int32_t session_type, bool audio, bool tcp) {
    // Sets every field the writers read, plus reserved1 and reserved2. No golden body contains
    // their text, so writing either would fail the comparison. tcp_type active is what yields
    // a=setup:active in the TCP bodies.
    GBSdpOptions_t o;
    o.uri_id = "34020000001320000001";
    o.origin_username = "34020000002000000001";
    o.origin_address = "10.0.0.5";
    o.session_type = session_type;
    o.conn_address = "10.0.0.5";
    o.time_start = 1700000000;
    o.time_stop = 1700003600;
    o.media = audio ? "audio" : "video";
    o.media_port = 30000;
    o.proto = tcp ? QEB::GB_SDP_Proto_TCP : QEB::GB_SDP_Proto_UDP;
    o.tcp_type = QEB::GB_SDP_TcpType_Active;
    o.downloadspeed = "4";
    o.stream_attr = "1";
    o.stream_number = "0";  // streamMode and streamprofile stay empty: not written
    o.ssrc = "1000001234";
    o.media_format = "v/2/4///a///";
    o.reserved1 = o.reserved2 = "never written";
    return o;
}

struct WriterCase {
    const char* writer;
    int32_t session_type;
    std::string expected;
};

// An unknown name records a failure and returns an empty body, so the comparison that follows
// fails too.
std::string run_writer(const std::string& writer, const GBSdpOptions_t& o) {
    if (writer == "TcpSend") return QEB::GBSdpTcpSend().genSdp(o);
    if (writer == "TcpRecv") return QEB::GBSdpTcpRecv().genSdp(o);
    if (writer == "UdpSend") return QEB::GBSdpUdpSend().genSdp(o);
    if (writer == "UdpRecv") return QEB::GBSdpUdpRecv().genSdp(o);
    if (writer == "TcpAudioSend") return QEB::GBSdpTcpAudioSend().genSdp(o);
    if (writer == "UdpAudioSend") return QEB::GBSdpUdpAudioSend().genSdp(o);
    ADD_FAILURE() << "unknown writer " << writer;
    return {};
}

// Lines shared by the golden texts.
namespace ln {
// Each constant is one whole line without its line end. U0 and U8 differ only in the number after
// the colon, and both keep a trailing blank.
constexpr const char* V = "v=0";
constexpr const char* O = "o=34020000002000000001 0 0 IN IP4 10.0.0.5";
constexpr const char* U0 = "u=34020000001320000001:0 ";
constexpr const char* U8 = "u=34020000001320000001:8 ";
constexpr const char* C = "c=IN IP4 10.0.0.5";
constexpr const char* T = "t=1700000000 1700003600";
constexpr const char* Y = "y=1000001234";
constexpr const char* F = "f=v/2/4///a///";
constexpr const char* PS = "a=rtpmap:96 PS/90000";
constexpr const char* MPEG4 = "a=rtpmap:97 MPEG4/90000";
constexpr const char* H264 = "a=rtpmap:98 H264/90000";
constexpr const char* PCMA = "a=rtpmap:8 PCMA/8000";
constexpr const char* SETUP = "a=setup:active";
constexpr const char* CONN = "a=connection:new";
constexpr const char* M_TCP1 = "m=video 30000 TCP/RTP/AVP 96";
constexpr const char* M_TCP3 = "m=video 30000 TCP/RTP/AVP 96 97 98";
constexpr const char* M_UDP1 = "m=video 30000 RTP/AVP 96";
constexpr const char* M_UDP3 = "m=video 30000 RTP/AVP 96 97 98";
constexpr const char* M_ATCP = "m=audio 30000 TCP/RTP/AVP 8";
constexpr const char* M_AUDP = "m=audio 30000 RTP/AVP 8";
}  // namespace ln
using namespace ln;

// Read across the table: only the Playback and Download bodies of the video writers carry u=, with
// :8 from UdpRecv and :0 from the others. Only the TCP writers add a=setup and a=connection. Send
// writers offer payload 96 alone, Recv writers offer 96, 97 and 98. Only UdpRecv writes the stream
// lines, and it writes a=downloadspeed only for Download.
const WriterCase kWriterCases[] = {
    {"TcpSend", 1, crlf({V, O, "s=Play", C, T, M_TCP1, "a=sendonly", PS, SETUP, CONN, Y, F})},
    {"TcpSend", 2, crlf({V, O, "s=Playback", U0, C, T, M_TCP1, "a=sendonly", PS, SETUP, CONN, Y, F})},
    {"TcpSend", 3, crlf({V, O, "s=Download", U0, C, T, M_TCP1, "a=sendonly", PS, SETUP, CONN, Y, F})},
    {"TcpSend", 4, crlf({V, O, "s=Talk", C, T, M_TCP1, "a=sendonly", PS, SETUP, CONN, Y, F})},

    {"TcpRecv", 1, crlf({V, O, "s=Play", C, T, M_TCP3, "a=recvonly", PS, MPEG4, H264, SETUP, CONN, Y, F})},
    {"TcpRecv", 2,
     crlf({V, O, "s=Playback", U0, C, T, M_TCP3, "a=recvonly", PS, MPEG4, H264, SETUP, CONN, Y, F})},
    {"TcpRecv", 3,
     crlf({V, O, "s=Download", U0, C, T, M_TCP3, "a=recvonly", PS, MPEG4, H264, SETUP, CONN, Y, F})},
    {"TcpRecv", 4, crlf({V, O, "s=Talk", C, T, M_TCP3, "a=recvonly", PS, MPEG4, H264, SETUP, CONN, Y, F})},

    {"UdpSend", 1, crlf({V, O, "s=Play", C, T, M_UDP1, "a=sendonly", PS, Y, F})},
    {"UdpSend", 2, crlf({V, O, "s=Playback", U0, C, T, M_UDP1, "a=sendonly", PS, Y, F})},
    {"UdpSend", 3, crlf({V, O, "s=Download", U0, C, T, M_UDP1, "a=sendonly", PS, Y, F})},
    {"UdpSend", 4, crlf({V, O, "s=Talk", C, T, M_UDP1, "a=sendonly", PS, Y, F})},

    {"UdpRecv", 1,
     crlf({V, O, "s=Play", C, T, M_UDP3, "a=recvonly", PS, MPEG4, H264, "a=stream:1", "a=streamnumber:0", Y,
           F})},
    {"UdpRecv", 2,
     crlf({V, O, "s=Playback", U8, C, T, M_UDP3, "a=recvonly", PS, MPEG4, H264, "a=stream:1",
           "a=streamnumber:0", Y, F})},
    {"UdpRecv", 3,
     crlf({V, O, "s=Download", U8, C, T, M_UDP3, "a=recvonly", PS, MPEG4, H264, "a=downloadspeed:4",
           "a=stream:1", "a=streamnumber:0", Y, F})},
    {"UdpRecv", 4,
     crlf({V, O, "s=Talk", C, T, M_UDP3, "a=recvonly", PS, MPEG4, H264, "a=stream:1", "a=streamnumber:0", Y,
           F})},

    // The audio writers never write u=, and carry their fixed f= line before the optional one.
    {"TcpAudioSend", 1,
     crlf({V, O, "s=Play", C, T, M_ATCP, "a=sendonly", PCMA, SETUP, CONN, Y, "f=v/////a/1/8/1", F})},
    {"TcpAudioSend", 2,
     crlf({V, O, "s=Playback", C, T, M_ATCP, "a=sendonly", PCMA, SETUP, CONN, Y, "f=v/////a/1/8/1", F})},
    {"TcpAudioSend", 3,
     crlf({V, O, "s=Download", C, T, M_ATCP, "a=sendonly", PCMA, SETUP, CONN, Y, "f=v/////a/1/8/1", F})},
    {"TcpAudioSend", 4,
     crlf({V, O, "s=Talk", C, T, M_ATCP, "a=sendonly", PCMA, SETUP, CONN, Y, "f=v/////a/1/8/1", F})},

    {"UdpAudioSend", 1, crlf({V, O, "s=Play", C, T, M_AUDP, "a=sendonly", PCMA, Y, "f=v/////a/1/8/1", F})},
    {"UdpAudioSend", 2,
     crlf({V, O, "s=Playback", C, T, M_AUDP, "a=sendonly", PCMA, Y, "f=v/////a/1/8/1", F})},
    {"UdpAudioSend", 3,
     crlf({V, O, "s=Download", C, T, M_AUDP, "a=sendonly", PCMA, Y, "f=v/////a/1/8/1", F})},
    {"UdpAudioSend", 4, crlf({V, O, "s=Talk", C, T, M_AUDP, "a=sendonly", PCMA, Y, "f=v/////a/1/8/1", F})},
};

TEST(GbSdpWriters, GoldenTextForEveryWriterAndSessionType) {
    for (const WriterCase& c : kWriterCases) {
        const std::string w = c.writer;
        // The audio flag comes from Audio anywhere in the name, and the TCP flag from a name that
        // starts with Tcp. This gives each writer options that match its own kind.
        GBSdpOptions_t o =
            filled(c.session_type, w.find("Audio") != std::string::npos, w.rfind("Tcp", 0) == 0);
        // A copy taken before writing. The ssrc check catches a writer that fills the field, as
        // make_ssrc_from_options does to the options it is given.
        const GBSdpOptions_t before = o;
        EXPECT_EQ(run_writer(w, o), c.expected) << w << " session type " << c.session_type;
        EXPECT_EQ(o.ssrc, before.ssrc);  // the writers take options by reference but never change them
    }
}

TEST(GbSdpWriters, DefaultOptionsThroughTheFactory) {
    GBSdpOptions_t o;
    // Default options produce no u= line and no f= line, but y= is still written with an empty
    // value.
    EXPECT_EQ(QEB::GBSdpFactory().genSdp(o),
              crlf({"v=0", "o= 0 0 IN IP4 ", "s=Play", "c=IN IP4 ", "t=0 0", "m=video 0 RTP/AVP 96 97 98",
                    "a=recvonly", PS, MPEG4, H264, "y="}));
}

TEST(GbSdpWriters, OptionalLinesFollowTheirFields) {
    // Download writes a=downloadspeed even when empty; unset stream attributes and f= are left out; an
    // unknown session type is written as Play; an unknown tcp_type as passive.
    GBSdpOptions_t o;
    o.session_type = QEB::GB_SDP_SessionType_Download;
    EXPECT_EQ(QEB::GBSdpUdpRecv().genSdp(o),
              crlf({"v=0", "o= 0 0 IN IP4 ", "s=Download", "u=:8 ", "c=IN IP4 ", "t=0 0",
                    "m=video 0 RTP/AVP 96 97 98", "a=recvonly", PS, MPEG4, H264, "a=downloadspeed:", "y="}));

    o.session_type = 0;
    o.tcp_type = 0;
    o.stream_mode = "TCP-PASSIVE";
    o.stream_profile = "1";
    // TcpSend keeps its a=setup and a=connection lines even though m= carries RTP/AVP. The writer,
    // not the proto field, decides whether those lines appear.
    EXPECT_EQ(QEB::GBSdpTcpSend().genSdp(o),
              crlf({"v=0", "o= 0 0 IN IP4 ", "s=Play", "c=IN IP4 ", "t=0 0", "m=video 0 RTP/AVP 96",
                    "a=sendonly", PS, "a=setup:passive", "a=connection:new", "y="}));
    // UdpRecv writes streamMode and streamprofile once they are set. The empty stream_attr and
    // stream_number still leave out a=stream and a=streamnumber.
    EXPECT_EQ(QEB::GBSdpUdpRecv().genSdp(o),
              crlf({"v=0", "o= 0 0 IN IP4 ", "s=Play", "c=IN IP4 ", "t=0 0", "m=video 0 RTP/AVP 96 97 98",
                    "a=recvonly", PS, MPEG4, H264, "a=streamMode:TCP-PASSIVE", "a=streamprofile:1", "y="}));
}

TEST(GbSdpFactory, PicksTheWriterFromMediaDirectionAndProto) {
    // The rows show the choice. Audio always gets an audio send writer, whatever the direction:
    // TCP when proto is 2, UDP for 1 or 0. For video, direction 2 picks a send writer and 0 or 1 a
    // receive writer, and proto 2 again means TCP. The media must be exactly audio: Audio and the
    // empty name fall to the video writers.
    struct Case {
        const char* media;
        int32_t direction;
        int32_t proto;
        const char* writer;
    } cases[] = {
        {"audio", 0, 2, "TcpAudioSend"}, {"audio", 1, 2, "TcpAudioSend"}, {"audio", 2, 1, "UdpAudioSend"},
        {"audio", 0, 0, "UdpAudioSend"}, {"video", 2, 2, "TcpSend"},      {"video", 2, 1, "UdpSend"},
        {"video", 2, 0, "UdpSend"},      {"video", 1, 2, "TcpRecv"},      {"video", 0, 2, "TcpRecv"},
        {"video", 1, 1, "UdpRecv"},      {"Audio", 0, 1, "UdpRecv"},      {"", 0, 2, "TcpRecv"},
    };
    for (const Case& c : cases) {
        // The Download session type puts u= into the video writers' bodies, so that line is
        // compared as well.
        GBSdpOptions_t o = filled(QEB::GB_SDP_SessionType_Download, false, false);
        o.media = c.media;
        o.direction = c.direction;
        o.proto = c.proto;
        // The expected text is the named writer's own output for the same options, not a golden
        // text, so only the choice of writer is tested here.
        EXPECT_EQ(QEB::GBSdpFactory().genSdp(o), run_writer(c.writer, o))
            << c.media << " direction " << c.direction << " proto " << c.proto;
    }
}

// The answer the gateway gives a device's talk offer: read the offer, write the answer.
TEST(GbSdpFactory, TalkOfferAndAnswerRoundTrip) {
    const std::string offer =
        crlf({"v=0", "o=34020000001370000001 0 0 IN IP4 192.168.1.64", "s=Play", "c=IN IP4 192.168.1.64",
              "t=0 0", "m=audio 9000 TCP/RTP/AVP 8", "a=sendrecv", "a=rtpmap:8 PCMA/8000", "a=setup:active",
              "a=connection:new", "y=0100000001", "f=v/////a/1/8/1"});
    // The offer's TCP/RTP/AVP transport and its audio media carry over into out, so the factory
    // picks TcpAudioSend. The answer gets a=sendonly, a setup line taken from out.tcp_type, and
    // the audio writer's fixed f= line. out has no media_format, so no second f= follows.
    GBSdpOptions_t in = QEB::GBSdpFactory::parseSdp(offer);
    GBSdpOptions_t out;
    out.proto = in.proto;
    out.tcp_type = QEB::GB_SDP_TcpType_Passive;
    out.origin_username = "34020000001370000001";
    out.origin_address = out.conn_address = "10.1.1.1";
    out.session_type = in.session_type;
    out.media = in.media;
    out.media_port = 40000;
    out.ssrc = in.ssrc;
    EXPECT_EQ(QEB::GBSdpFactory().genSdp(out),
              crlf({"v=0", "o=34020000001370000001 0 0 IN IP4 10.1.1.1", "s=Play", "c=IN IP4 10.1.1.1",
                    "t=0 0", "m=audio 40000 TCP/RTP/AVP 8", "a=sendonly", "a=rtpmap:8 PCMA/8000",
                    "a=setup:passive", "a=connection:new", "y=0100000001", "f=v/////a/1/8/1"}));
}

// A text field holding line breaks or other control characters (a peer's offer can put them there: a
// value runs on to the next CR LF, across a bare LF) stays on its own line, without them.
TEST(GbSdpWriters, ControlCharactersInFieldsNeverStartALine) {
    const std::string offer = "v=0\r\no=dev\na=injected:1 0 0 IN IP4 10.0.0.9\r\ns=Play\r\nc=IN IP4 10.0.0.9\r\n"
                              "t=0 0\r\nm=audio\na=injected:2 9000 TCP/RTP/AVP 8\r\na=setup:active\r\n"
                              "y=0100000001\r\n";
    GBSdpOptions_t in = QEB::GBSdpFactory::parseSdp(offer);
    ASSERT_EQ(in.media, "audio\na=injected:2");  // the reader keeps the value as it ran
    GBSdpOptions_t answer;
    answer.proto = in.proto;
    answer.origin_username = in.origin_username;
    answer.media = in.media;
    answer.ssrc = in.ssrc;
    // The factory picks TcpRecv here, not an audio writer, because the media is not exactly audio.
    // The control characters are removed, which joins dev and a=injected:1 into one token instead
    // of starting a new line.
    EXPECT_EQ(QEB::GBSdpFactory().genSdp(answer),
              crlf({"v=0", "o=deva=injected:1 0 0 IN IP4 ", "s=Play", "c=IN IP4 ", "t=0 0",
                    "m=audioa=injected:2 0 TCP/RTP/AVP 96 97 98", "a=recvonly", PS, MPEG4, H264, "a=setup:passive",
                    "a=connection:new", "y=0100000001"}));

    // Every text field of every writer: the lines are those of the clean options, control characters gone.
    for (const WriterCase& c : kWriterCases) {
        const std::string w = c.writer;
        GBSdpOptions_t o =
            filled(c.session_type, w.find("Audio") != std::string::npos, w.rfind("Tcp", 0) == 0);
        // Every listed field gets CR, LF, LF, tab, 0x01 and DEL inserted after its first
        // character. The clean golden text must come out unchanged, so every one of those bytes is
        // dropped and nothing else changes.
        for (std::string* field : {&o.uri_id, &o.version, &o.origin_username, &o.origin_sess_id,
                                   &o.origin_sess_version, &o.origin_nettype, &o.origin_addrtype, &o.origin_address,
                                   &o.conn_nettype, &o.conn_addrtype, &o.conn_address, &o.downloadspeed,
                                   &o.stream_attr, &o.stream_number, &o.ssrc, &o.media_format, &o.media})
            field->insert(1, "\r\n\n\t\x01\x7f");
        EXPECT_EQ(run_writer(w, o), c.expected) << w << " session type " << c.session_type;
    }
}

// ---------------------------------------------------------------------------------------------------------
// Reader

std::string lf(std::initializer_list<const char*> lines) {
    // Same as crlf, but with a bare LF after each line.
    std::string out;
    for (const char* line : lines) {
        out += line;
        out += "\n";
    }
    return out;
}

// The offer used by most reader cases. Its transport is written as RTP/AVP/TCP, and a=setup,
// a=connection and a=sendonly all sit between m= and y=.
const char* const kOfferLines[] = {"v=0",
                                   "o=34020000001370000001 0 0 IN IP4 192.168.1.64",
                                   "s=Playback",
                                   "c=IN IP4 192.168.1.65",
                                   "t=1700000000 1700003600",
                                   "m=audio 9000 RTP/AVP/TCP 8",
                                   "a=setup:active",
                                   "a=connection:new",
                                   "a=sendonly",
                                   "y=0100000001",
                                   "f=v/////a/1/8/1"};

// Joins kOfferLines with the given line end, the last line included.
std::string offer(const char* eol) {
    std::string out;
    for (const char* line : kOfferLines) out += std::string(line) + eol;
    return out;
}

struct ParseCase {
    const char* name;
    std::string text;
    std::function<void(GBSdpOptions_t&)> expect;  // turns the defaults into the expected record
};

// The expected record for kOfferLines. The o= tokens 0, 0, IN and IP4 are not set here, because
// the default body above writes those same values for default options. media_formats lists the
// tokens after the transport on m=.
void typical_offer(GBSdpOptions_t& o) {
    o.version = "0";
    o.origin_username = "34020000001370000001";
    o.origin_address = "192.168.1.64";
    o.session_type = QEB::GB_SDP_SessionType_Playback;
    o.conn_address = "192.168.1.65";
    o.time_start = 1700000000;
    o.time_stop = 1700003600;
    o.media = "audio";
    o.media_port = 9000;
    o.proto = QEB::GB_SDP_Proto_TCP;
    o.tcp_type = QEB::GB_SDP_TcpType_Active;
    o.direction = QEB::GB_SDP_Direction_SendOnly;
    o.ssrc = "0100000001";
    o.media_format = "v/////a/1/8/1";
    o.media_formats = {"8"};
}

// Also serves the empty and garbage texts: even when nothing is found, tcp_type comes back as 0.
void no_attributes(GBSdpOptions_t& o) { o.tcp_type = 0; }  // no a=setup: tcp_type 0 instead of passive

// Takes text by value and changes only the first match. A missing pattern fails the test and
// returns the text unchanged, so a case built on a typo cannot pass silently.
std::string replace(std::string text, const std::string& from, const std::string& to) {
    size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) text.replace(at, from.size(), to);
    return text;
}

const std::string kCrlf = offer("\r\n");

const ParseCase kParseCases[] = {
    {"crlf", kCrlf, typical_offer},
    {"bare lf", offer("\n"), typical_offer},
    {"no final line end", kCrlf.substr(0, kCrlf.size() - 2), typical_offer},
    // In a mix, a value runs on to the next CRLF across a bare LF: s= swallows the c= line, so the session
    // name is unknown and c= is searched after it (not found: defaults).
    {"mixed line ends", replace(kCrlf, "s=Playback\r\n", "s=Playback\n"),
     [](GBSdpOptions_t& o) {
         typical_offer(o);
         o.session_type = 0;
         o.conn_address = "";
     }},
    {"empty text", "", no_attributes},
    {"not sdp at all", "\x01\xff garbage = \r\n\n", no_attributes},
    {"TCP/RTP/AVP", replace(kCrlf, "RTP/AVP/TCP", "TCP/RTP/AVP"), typical_offer},
    {"UDP transports", replace(kCrlf, "RTP/AVP/TCP", "RTP/AVP/UDP"),
     [](GBSdpOptions_t& o) {
         typical_offer(o);
         o.proto = QEB::GB_SDP_Proto_UDP;
     }},
    {"transport in lower case", replace(kCrlf, "RTP/AVP/TCP", "rtp/avp/tcp"),
     [](GBSdpOptions_t& o) {
         typical_offer(o);
         // Transport names are matched case-sensitively. The lower-case name is unknown and leaves
         // proto at 0.
         o.proto = 0;
     }},
    {"port 70000 is out of range", replace(kCrlf, "9000", "70000"),
     [](GBSdpOptions_t& o) {
         typical_offer(o);
         // 70000 is above 65535, the largest port, which the next case shows is accepted, so the
         // port falls back to 0.
         o.media_port = 0;
     }},
    {"port 65535", replace(kCrlf, "9000", "65535"),
     [](GBSdpOptions_t& o) {
         typical_offer(o);
         o.media_port = 65535;
     }},
    {"negative port", replace(kCrlf, "9000", "-1"),
     [](GBSdpOptions_t& o) {
         typical_offer(o);
         o.media_port = 0;
     }},
    {"junk port", replace(kCrlf, "9000", "90x0"),
     [](GBSdpOptions_t& o) {
         typical_offer(o);
         o.media_port = 0;
     }},
    // A doubled blank is an empty token and shifts the fields after it.
    {"doubled blank in o=", replace(kCrlf, "370000001 0", "370000001  0"),
     [](GBSdpOptions_t& o) {
         // The o= value splits into seven tokens: the username, an empty token, 0, 0, IN, IP4 and
         // the address. Fields are filled in order, so the address field gets IP4 and the real
         // address is lost.
         typical_offer(o);
         o.origin_sess_id = "";
         o.origin_sess_version = "0";
         o.origin_nettype = "0";
         o.origin_addrtype = "IN";
         o.origin_address = "IP4";
     }},
    {"doubled blank in m=", replace(kCrlf, "audio 9000", "audio  9000"),
     [](GBSdpOptions_t& o) {
         typical_offer(o);
         o.media_port = 0;  // "" is not a number
         o.proto = 0;       // "9000" is no transport
         o.media_formats = {"RTP/AVP/TCP", "8"};
     }},
    {"several formats", replace(kCrlf, "RTP/AVP/TCP 8", "RTP/AVP/TCP 0 8 101"),
     [](GBSdpOptions_t& o) {
         typical_offer(o);
         o.media_formats = {"0", "8", "101"};
     }},
    {"no formats", replace(kCrlf, "RTP/AVP/TCP 8", "RTP/AVP/TCP"),
     [](GBSdpOptions_t& o) {
         typical_offer(o);
         o.media_formats.clear();
     }},
    {"both setups and both directions",
     replace(kCrlf, "a=sendonly\r\n", "a=setup:passive\r\na=sendonly\r\na=recvonly\r\n"),
     [](GBSdpOptions_t& o) {
         typical_offer(o);
         // The first a=setup is kept, while the later direction line replaces sendonly with
         // recvonly.
         o.tcp_type = QEB::GB_SDP_TcpType_Active;
         o.direction = QEB::GB_SDP_Direction_RecvOnly;
     }},
    {"passive setup, no direction",
     replace(replace(kCrlf, "a=setup:active", "a=setup:passive"), "a=sendonly\r\n", ""),
     [](GBSdpOptions_t& o) {
         typical_offer(o);
         o.tcp_type = QEB::GB_SDP_TcpType_Passive;
         o.direction = 0;
     }},
    {"missing c= and t= keep defaults",
     replace(kCrlf, "c=IN IP4 192.168.1.65\r\nt=1700000000 1700003600\r\n", ""),
     [](GBSdpOptions_t& o) {
         typical_offer(o);
         o.conn_address = "";
         o.time_start = o.time_stop = 0;
     }},
    {"missing o= and s= keep defaults",
     replace(kCrlf, "o=34020000001370000001 0 0 IN IP4 192.168.1.64\r\ns=Playback\r\n", ""),
     [](GBSdpOptions_t& o) {
         typical_offer(o);
         o.origin_username = o.origin_address = "";
         // A missing s= keeps the default Play. An unknown name, as the cases below show, gives 0
         // instead.
         o.session_type = QEB::GB_SDP_SessionType_Play;
     }},
    {"junk t=", replace(kCrlf, "t=1700000000 1700003600", "t=now later"),
     [](GBSdpOptions_t& o) {
         typical_offer(o);
         o.time_start = o.time_stop = 0;
     }},
    {"t= beyond 64 bits",
     replace(kCrlf, "t=1700000000 1700003600", "t=18446744073709551616 18446744073709551615"),
     [](GBSdpOptions_t& o) {
         typical_offer(o);
         // 18446744073709551616 is one past the 64-bit maximum and gives 0. The value one less is
         // accepted as UINT64_MAX.
         o.time_start = 0;
         o.time_stop = UINT64_MAX;
     }},
    {"t= with one token", replace(kCrlf, "t=1700000000 1700003600", "t=5"),
     [](GBSdpOptions_t& o) {
         typical_offer(o);
         o.time_start = 5;
         // The stop time stays 0 when the second token is missing.
         o.time_stop = 0;
     }},
    {"unknown session name", replace(kCrlf, "s=Playback", "s=Live"),
     [](GBSdpOptions_t& o) {
         typical_offer(o);
         o.session_type = 0;
     }},
    {"session name in lower case", replace(kCrlf, "s=Playback", "s=talk"),
     [](GBSdpOptions_t& o) {
         typical_offer(o);
         o.session_type = 0;
     }},
    {"y= not a number", replace(kCrlf, "y=0100000001", "y=01000000x1"),
     [](GBSdpOptions_t& o) {
         // The ssrc must be digits only, fit in 32 bits and end at the line end. 4294967296 is one
         // more than 4294967295, which a case below accepts, and the trailing-blank case breaks
         // the last rule. Any failure leaves ssrc empty.
         typical_offer(o);
         o.ssrc = "";
     }},
    {"y= beyond 32 bits", replace(kCrlf, "y=0100000001", "y=4294967296"),
     [](GBSdpOptions_t& o) {
         typical_offer(o);
         o.ssrc = "";
     }},
    {"y= with a trailing blank", replace(kCrlf, "y=0100000001", "y=0100000001 "),
     [](GBSdpOptions_t& o) {
         typical_offer(o);
         o.ssrc = "";
     }},
    // y= that runs to the end of the text leaves nowhere to search f= from.
    {"y= last without line end",
     replace(kCrlf, "y=0100000001\r\nf=v/////a/1/8/1\r\n", "f=v/////a/1/8/1\r\ny=4294967295"),
     [](GBSdpOptions_t& o) {
         typical_offer(o);
         // read_sdp_line returns npos for a value that runs to the end of the text, as
         // ReadLinePositions shows, so no later key can be searched from there.
         o.ssrc = "4294967295";
         o.media_format = "";
     }},
    // Keys are searched in order from the previous line's end: an f= before y= is not seen.
    {"f= before y=",
     replace(kCrlf, "y=0100000001\r\nf=v/////a/1/8/1\r\n", "f=v/////a/1/8/1\r\ny=0100000001\r\n"),
     [](GBSdpOptions_t& o) {
         typical_offer(o);
         o.media_format = "";
     }},
    {"lf video offer",
     lf({"v=0", "o=dev 1 2 IN IP6 ::1", "s=Play", "c=IN IP6 ::1", "t=0 0", "m=video 6000 RTP/AVP 96 97 98",
         "a=recvonly", "y=0000000001"}),
     [](GBSdpOptions_t& o) {
         // Starts from the defaults instead of typical_offer. s=Play needs no entry because it
         // equals the default, and with no a=setup, tcp_type is 0.
         o.origin_username = "dev";
         o.origin_sess_id = "1";
         o.origin_sess_version = "2";
         o.origin_addrtype = o.conn_addrtype = "IP6";
         o.origin_address = o.conn_address = "::1";
         o.media_port = 6000;
         o.direction = QEB::GB_SDP_Direction_RecvOnly;
         o.tcp_type = 0;
         o.ssrc = "0000000001";
         o.media_formats = {"96", "97", "98"};
     }},
};

void expect_same(const GBSdpOptions_t& got, const GBSdpOptions_t& want, const char* name) {
    // SCOPED_TRACE tags every failure with the case name. stream_number, stream_mode,
    // stream_profile and the reserved fields are not compared.
    SCOPED_TRACE(name);
    EXPECT_EQ(got.uri_id, want.uri_id);
    EXPECT_EQ(got.version, want.version);
    EXPECT_EQ(got.origin_username, want.origin_username);
    EXPECT_EQ(got.origin_sess_id, want.origin_sess_id);
    EXPECT_EQ(got.origin_sess_version, want.origin_sess_version);
    EXPECT_EQ(got.origin_nettype, want.origin_nettype);
    EXPECT_EQ(got.origin_addrtype, want.origin_addrtype);
    EXPECT_EQ(got.origin_address, want.origin_address);
    EXPECT_EQ(got.session_type, want.session_type);
    EXPECT_EQ(got.conn_nettype, want.conn_nettype);
    EXPECT_EQ(got.conn_addrtype, want.conn_addrtype);
    EXPECT_EQ(got.conn_address, want.conn_address);
    EXPECT_EQ(got.time_start, want.time_start);
    EXPECT_EQ(got.time_stop, want.time_stop);
    EXPECT_EQ(got.media, want.media);
    EXPECT_EQ(got.media_port, want.media_port);
    EXPECT_EQ(got.proto, want.proto);
    EXPECT_EQ(got.tcp_type, want.tcp_type);
    EXPECT_EQ(got.direction, want.direction);
    EXPECT_EQ(got.downloadspeed, want.downloadspeed);
    EXPECT_EQ(got.stream_attr, want.stream_attr);
    EXPECT_EQ(got.ssrc, want.ssrc);
    EXPECT_EQ(got.media_format, want.media_format);
    EXPECT_EQ(got.media_formats, want.media_formats);
}

TEST(GbSdpParse, Table) {
    for (const ParseCase& c : kParseCases) {
        GBSdpOptions_t want;
        // want starts default-constructed, and expect turns it into the record parseSdp must
        // return.
        c.expect(want);
        expect_same(QEB::GBSdpFactory::parseSdp(c.text), want, c.name);
    }
}

TEST(GbSdpParse, WrittenBodiesReadBack) {
    for (const char* writer : {"TcpSend", "TcpRecv", "UdpSend", "UdpRecv", "TcpAudioSend", "UdpAudioSend"}) {
        const std::string w = writer;
        // The Talk session type means no body carries u=, and the proto set from the Tcp prefix
        // must survive the round trip.
        GBSdpOptions_t o = filled(QEB::GB_SDP_SessionType_Talk, w.find("Audio") != std::string::npos,
                                  w.rfind("Tcp", 0) == 0);
        GBSdpOptions_t back = QEB::GBSdpFactory::parseSdp(run_writer(w, o));
        EXPECT_EQ(back.session_type, o.session_type) << w;
        EXPECT_EQ(back.origin_username, o.origin_username) << w;
        EXPECT_EQ(back.conn_address, o.conn_address) << w;
        EXPECT_EQ(back.time_start, o.time_start) << w;
        EXPECT_EQ(back.time_stop, o.time_stop) << w;
        EXPECT_EQ(back.media, o.media) << w;
        EXPECT_EQ(back.media_port, o.media_port) << w;
        EXPECT_EQ(back.proto, o.proto) << w;
        EXPECT_EQ(back.ssrc, o.ssrc) << w;
        // The audio writers' fixed f= line comes first.
        EXPECT_EQ(back.media_format, o.media == "audio" ? "v/////a/1/8/1" : o.media_format) << w;
    }
}

// ---------------------------------------------------------------------------------------------------------
// Text helpers

TEST(GbSdpText, SplitKeepsEmptyPieces) {
    using QEB::detail::split_text;
    using Pieces = std::vector<std::string>;
    EXPECT_EQ(split_text("", ' '), Pieces{});
    EXPECT_EQ(split_text("a", ' '), (Pieces{"a"}));
    EXPECT_EQ(split_text("a b", ' '), (Pieces{"a", "b"}));
    EXPECT_EQ(split_text("a  b", ' '), (Pieces{"a", "", "b"}));
    EXPECT_EQ(split_text(" a ", ' '), (Pieces{"", "a", ""}));
    // Every separator splits, so one blank gives two empty pieces, while the empty string gives
    // none at all.
    EXPECT_EQ(split_text(" ", ' '), (Pieces{"", ""}));
}

TEST(GbSdpText, EnumNames) {
    using namespace QEB::detail;
    // Unknown values fall back when written: session type 5 writes Play and tcp_type 7 writes
    // passive. Reading needs an exact name, so Play with a trailing blank gives 0, as RTP/AVPF
    // does for proto, while both orders of the UDP transport give 1.
    EXPECT_STREQ(session_type_to_string(0), "Play");
    EXPECT_STREQ(session_type_to_string(5), "Play");
    EXPECT_STREQ(session_type_to_string(3), "Download");
    EXPECT_EQ(session_type_from_string("Download"), 3);
    EXPECT_EQ(session_type_from_string("Play "), 0);
    EXPECT_STREQ(proto_to_string(0), "RTP/AVP");
    EXPECT_STREQ(proto_to_string(2), "TCP/RTP/AVP");
    EXPECT_EQ(proto_from_string("UDP/RTP/AVP"), 1);
    EXPECT_EQ(proto_from_string("RTP/AVP/UDP"), 1);
    EXPECT_EQ(proto_from_string("RTP/AVPF"), 0);
    EXPECT_STREQ(tcp_type_to_string(2), "active");
    EXPECT_STREQ(tcp_type_to_string(7), "passive");
}

TEST(GbSdpText, ReadLinePositions) {
    using QEB::detail::read_sdp_line;
    std::string target = "untouched";
    // A key that is not found returns 0 and leaves target unchanged. A found key stores its value
    // and returns the position of the line end after it, 3 for v=0. A value that reaches the end
    // of the text returns npos. A start position of npos finds nothing and returns 0.
    EXPECT_EQ(read_sdp_line("v=0\r\ns=x", 'o', target, 0), 0u);
    EXPECT_EQ(target, "untouched");
    EXPECT_EQ(read_sdp_line("v=0\r\ns=x", 'v', target, 0), 3u);
    EXPECT_EQ(target, "0");
    EXPECT_EQ(read_sdp_line("v=0\r\ns=x", 's', target, 3), std::string::npos);
    EXPECT_EQ(target, "x");
    EXPECT_EQ(read_sdp_line("v=0\r\ns=x", 's', target, std::string::npos), 0u);
    EXPECT_EQ(read_sdp_line("v=0\r\ns=x", 'v', target, 3), 0u);  // searched only from the start position
}

TEST(GbSdpText, SsrcBuilder) {
    using QEB::detail::make_ssrc;
    // The result is one type digit (0 for Play and Talk, 1 for Playback and for type 0), then a
    // five-character field, then the third argument's four characters. A field that is not five
    // digits, such as 2000x or 200001, becomes 00000.
    EXPECT_EQ(make_ssrc(QEB::GB_SDP_SessionType_Play, "20000", "0042"), "0200000042");
    EXPECT_EQ(make_ssrc(QEB::GB_SDP_SessionType_Talk, "20000", "0042"), "0200000042");
    EXPECT_EQ(make_ssrc(QEB::GB_SDP_SessionType_Playback, "2000x", "0042"), "1000000042");
    EXPECT_EQ(make_ssrc(0, "200001", "0042"), "1000000042");

    // Without four digits the counter runs 1000..9998 and wraps to 1000.
    std::set<int> seen;
    int previous = -1;
    bool wrapped = false;
    for (int i = 0; i < 10000 && !wrapped; ++i) {
        std::string ssrc = make_ssrc(QEB::GB_SDP_SessionType_Play, "12345", "");
        ASSERT_EQ(ssrc.size(), 10u);
        // The prefix is 0 for Play followed by the digits 12345.
        ASSERT_EQ(ssrc.substr(0, 6), "012345");
        int n = std::stoi(ssrc.substr(6));
        ASSERT_GE(n, 1000);
        ASSERT_LE(n, 9998);
        if (previous >= 0 && n != previous + 1) {
            EXPECT_EQ(previous, 9998);
            EXPECT_EQ(n, 1000);
            wrapped = true;
        }
        previous = n;
    }
    EXPECT_TRUE(wrapped);

    GBSdpOptions_t o;
    o.origin_username = "34020000002000000001";
    o.uri_id = "34020000001320000077";
    o.session_type = QEB::GB_SDP_SessionType_Download;
    // The expected 1200000077 is 1 for Download, then 20000 (the username's fourth to eighth
    // characters), then 0077 (the uri_id's last four). The result is also stored in o.ssrc.
    EXPECT_EQ(QEB::detail::make_ssrc_from_options(o), "1200000077");
    EXPECT_EQ(o.ssrc, "1200000077");
    o.origin_username = "short";
    o.uri_id = "short";
    std::string ssrc = QEB::detail::make_ssrc_from_options(o);
    // Names that are too short give 00000 in the middle, and the last four digits then come from
    // the counter, so only the prefix is fixed.
    EXPECT_EQ(ssrc.substr(0, 6), "100000");
    EXPECT_EQ(o.ssrc, ssrc);
}

}  // namespace
