// The server seen from the wire: hand-written binary frames and raw HTTP requests on loopback.
#include <google/protobuf/unknown_field_set.h>
#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/pb_json.h"
#include "echo_service.h"
#include "raw_client.h"
#include "wire_frames.h"
#include "rpc/error_code.h"
#include "rpc/server.h"
#include "rpc_meta.pb.h"

namespace {

using rpctest::EchoResponse;

// Fixture that runs the echo service on a loopback server and talks to it through RawClient; each
// test calls start itself, so the tests that need mappings, kept default URLs or an idle timeout
// pass them there.
class ServerTest : public ::testing::Test {
protected:
    // Starts a server with the echo service under the given mappings.
    void start(const std::string& mappings = "", bool keep_default_urls = false, int idle_timeout_sec = -1) {
        server_ = std::make_unique<rpc::Server>();
        // The fixture keeps ownership of echo_, so the server must not delete it; the members are
        // declared so that server_ is destroyed before echo_.
        ASSERT_EQ(0, server_->add_service(&echo_, rpc::ServiceOwnership::kServerDoesntOwnService, mappings, keep_default_urls));
        rpc::ServerOptions opt;
        // -1 is the value every test passes except IdleConnectionsClosed, which sets one second.
        opt.idle_timeout_sec = idle_timeout_sec;
        // Port 0 lets the system choose a free port; listen_port reports the one chosen.
        ASSERT_EQ(0, server_->start(0, &opt));
        port_ = server_->listen_port();
        ASSERT_GT(port_, 0);
    }

    // One request on a fresh connection.
    RawClient::Response exchange(const std::string& request) {
        // A new connection per call, closed when c leaves scope, so no connection state carries
        // over between exchanges.
        RawClient c(port_);
        c.send(request);
        RawClient::Response res;
        // EXPECT rather than ASSERT, so the function still returns; on failure res is a
        // default-constructed response and the caller's own checks fail against it.
        EXPECT_TRUE(c.read_response(&res)) << "no answer to " << request;
        return res;
    }

    EchoResponse decode(const RawClient::Response& res) {
        EchoResponse out;
        std::string err;
        // A parse failure is reported together with the body that caused it.
        EXPECT_TRUE(json_to_pb(res.body(), &out, &err)) << err << " in " << res.body();
        return out;
    }

    // The service counts its calls in `calls`, which RunsUntilSigterm reads to know that a call
    // has begun.
    rpctest::EchoServiceImpl echo_;
    std::unique_ptr<rpc::Server> server_;
    int port_ = 0;
};

// ---------------------------------------------------------------------------------------------------
// Binary protocol

// The request frame below is written byte by byte from the protocol description, not by our encoder:
// RpcMeta{request{service_name="rpctest.EchoService", method_name="Echo"}, correlation_id=77,
// attachment_size=3}, payload EchoRequest{message="hi", big_number=300}, attachment "ATT".
TEST_F(ServerTest, AnswersHandWrittenBaiduStdFrame) {
    start();
    // Each length-delimited field is a tag byte (field number times 8, plus wire type 2) and a
    // length; the request sub-message is 2+19 plus 2+4 = 27 bytes, hence 0x1b.
    const std::string meta =
        std::string("\x0a\x1b", 2) +                            // 1 request, 27 bytes
        std::string("\x0a\x13", 2) + "rpctest.EchoService" +    //   1 service_name
        std::string("\x12\x04", 2) + "Echo" +                   //   2 method_name
        std::string("\x20\x4d", 2) +                            // 4 correlation_id = 77
        std::string("\x28\x03", 2);                             // 5 attachment_size = 3
    // 300 in varint form is 0xac 0x02: 0x2c plus 2 times 128. The payload is 4 + 3 = 7 bytes.
    const std::string payload = std::string("\x0a\x02hi", 4) + std::string("\x10\xac\x02", 3);
    // 2 + 27 for the request field, plus 2 + 2 for each of the two varint fields, gives 33.
    ASSERT_EQ(33u, meta.size());
    // The header holds the magic, then the body size 0x2b = 43 (33 meta + 7 payload + 3
    // attachment), then the meta size 0x21 = 33, both big-endian.
    const std::string frame = std::string("PRPC") + std::string("\x00\x00\x00\x2b", 4) + std::string("\x00\x00\x00\x21", 4) +
                              meta + payload + "ATT";

    RawClient c(port_);
    c.send(frame);
    // The answer uses the same 12-byte header layout: magic, body size, meta size.
    const std::string header = c.read_bytes(12);
    ASSERT_EQ(12u, header.size());
    EXPECT_EQ("PRPC", header.substr(0, 4));
    const uint32_t body_size = be32(header, 4);
    const uint32_t meta_size = be32(header, 8);
    ASSERT_LE(meta_size, body_size);
    const std::string body = c.read_bytes(body_size);
    ASSERT_EQ(body_size, body.size());

    // Read the answer's meta by field number, independently of our .proto.
    google::protobuf::UnknownFieldSet fields;
    // UnknownFieldSet parses any valid protobuf without a schema, so a wrong field number in the
    // server's encoder shows up here even if our .proto agrees with that encoder.
    ASSERT_TRUE(fields.ParseFromString(body.substr(0, meta_size)));
    int64_t correlation_id = -1;
    int64_t attachment_size = -1;
    int64_t error_code = -1;
    for (int i = 0; i < fields.field_count(); ++i) {
        const auto& f = fields.field(i);
        if (f.number() == 4) correlation_id = static_cast<int64_t>(f.varint());
        if (f.number() == 5) attachment_size = static_cast<int64_t>(f.varint());
        if (f.number() == 2) {
            google::protobuf::UnknownFieldSet response;
            ASSERT_TRUE(response.ParseFromString(f.length_delimited()));
            // A zero field is not written on the wire, so a response sub-message without field 1
            // means error code 0; -1 remains only when no response field arrived at all.
            error_code = 0;
            for (int j = 0; j < response.field_count(); ++j) {
                if (response.field(j).number() == 1) error_code = static_cast<int64_t>(response.field(j).varint());
            }
        }
    }
    EXPECT_EQ(77, correlation_id);
    EXPECT_EQ(0, error_code);
    ASSERT_EQ(3, attachment_size);
    EXPECT_EQ("ATT", body.substr(body.size() - 3));

    EchoResponse res;
    // The payload lies between the meta and the 3 attachment bytes at the end of the body.
    ASSERT_TRUE(res.ParseFromString(body.substr(meta_size, body_size - meta_size - 3)));
    EXPECT_EQ("hi", res.message());
    EXPECT_EQ(300, res.big_number());
    // The echo service reports which protocol carried the call; HTTP calls report "http".
    EXPECT_EQ("baidu_std", res.protocol());
}

// Error answers of the binary protocol: each frame's meta is built with our schema, the point here is
// the server's verdict.
TEST_F(ServerTest, BinaryErrorsCarryTheirCodes) {
    start();
    struct Case {
        const char* what;
        std::string service;
        std::string method;
        int compress;
        std::string payload;
        int want_code;
    };
    // fail_code is field 7 (tag 0x38); 0xb9 0x21 is 0x39 + 0x21 * 128 = 4281. The last case sends
    // a ten-byte varint, the length protobuf uses for a negative integer, matching the HTTP case
    // where fail_code -1 ends in kInternal. The service name without its package is accepted too.
    const std::vector<Case> cases = {
        {"unknown service", "rpctest.Nope", "Echo", 0, "", rpc::kNoService},
        {"unknown method", "rpctest.EchoService", "Nope", 0, "", rpc::kNoMethod},
        {"compressed", "rpctest.EchoService", "Echo", 1, "", rpc::kBadRequest},
        {"garbage payload", "rpctest.EchoService", "Echo", 0, "\xff\xff\xff", rpc::kBadRequest},
        {"method fails with its code", "EchoService", "Echo", 0, std::string("\x38\xb9\x21", 3) /* fail_code=4281 */, 4281},
        {"method fails without a code", "EchoService", "Echo", 0, std::string("\x38\xff\xff\xff\xff\xff\xff\xff\xff\xff\x01", 11),
         rpc::kInternal},
    };
    // All cases share one connection, so each error answer must leave it open for the next frame.
    RawClient c(port_);
    int64_t cid = 1000;
    for (const Case& tc : cases) {
        rpc::wire::RpcMeta meta;
        meta.mutable_request()->set_service_name(tc.service);
        meta.mutable_request()->set_method_name(tc.method);
        // A fresh correlation id per case shows that each answer belongs to its own request.
        meta.set_correlation_id(++cid);
        if (tc.compress != 0) meta.set_compress_type(tc.compress);
        c.send(binary_frame(meta, tc.payload));
        rpc::wire::RpcMeta answer;
        std::string rest;
        ASSERT_TRUE(read_answer(c, &answer, &rest)) << tc.what;
        EXPECT_EQ(cid, answer.correlation_id()) << tc.what;
        EXPECT_EQ(tc.want_code, answer.response().error_code()) << tc.what;
        EXPECT_FALSE(answer.response().error_text().empty()) << tc.what;
    }
}

TEST_F(ServerTest, BrokenFrameClosesConnection) {
    start();
    // The first header declares a body of 0xffffffff bytes; the second declares a 1-byte body
    // holding a 5-byte meta. Neither gets an answer frame.
    for (const std::string& bad : {std::string("PRPC\xff\xff\xff\xff\x00\x00\x00\x00", 12),   // body too large
                                   std::string("PRPC\x00\x00\x00\x01\x00\x00\x00\x05", 12)}) { // meta > body
        RawClient c(port_);
        c.send(bad);
        // wait_closed skips any bytes that do arrive and is true only once recv reports the close.
        EXPECT_TRUE(c.wait_closed());
    }
}

// ---------------------------------------------------------------------------------------------------
// HTTP

TEST_F(ServerTest, JsonKeysEnumsAndInt64) {
    start();
    // 9007199254740993 is 2^53 + 1, which a double cannot hold, so finding it unchanged in the
    // answer shows the 64-bit value never passed through floating point; unknown_field must be
    // ignored rather than rejected.
    const auto res = exchange(http_request(
        "POST", "/rpctest.EchoService/Echo",
        R"({"message":"hi","big_number":9007199254740993,"color":"COLOR_BLUE","tags":["a"],"labels":{"k":"v"},"unknown_field":1})",
        "Content-Type: application/json\r\n"));
    ASSERT_EQ(200u, res.result_int());
    EXPECT_EQ("application/json", res[boost::beast::http::field::content_type]);
    const std::string& body = res.body();
    EXPECT_NE(std::string::npos, body.find(R"("big_number":9007199254740993)")) << body;
    EXPECT_NE(std::string::npos, body.find(R"("color":"COLOR_BLUE")")) << body;
    EXPECT_NE(std::string::npos, body.find(R"("labels":{"k":"v"})")) << body;
    EXPECT_EQ(std::string::npos, body.find(R"("unresolved_path")")) << "empty fields are not printed by default: " << body;
    // Field names stay as written in the .proto, not converted to lowerCamelCase.
    EXPECT_EQ(std::string::npos, body.find("bigNumber")) << body;

    // Enums parse from numbers and numeric text too; quoted 64-bit numbers are accepted on input.
    const auto res2 = exchange(http_request("POST", "/EchoService/Echo", R"({"color":1,"big_number":"-42"})"));
    ASSERT_EQ(200u, res2.result_int()) << res2.body();
    EXPECT_EQ(rpctest::COLOR_RED, decode(res2).color());
    EXPECT_EQ(-42, decode(res2).big_number());
    // Numeric text "2" resolves to enum value 2, COLOR_BLUE.
    const auto res3 = exchange(http_request("POST", "/EchoService/Echo", R"({"color":"2"})"));
    ASSERT_EQ(200u, res3.result_int()) << res3.body();
    EXPECT_EQ(rpctest::COLOR_BLUE, decode(res3).color());
}

TEST_F(ServerTest, PrintOptionsPerCall) {
    start();
    // Without print_defaults, the empty tags list is left out of the answer.
    const auto plain = exchange(http_request("POST", "/EchoService/Echo", R"({"message":"x"})"));
    EXPECT_EQ(std::string::npos, plain.body().find(R"("tags")")) << plain.body();
    // Setting print_defaults in this one request makes its answer include zero, empty-string and
    // empty-list fields, while the call above kept them out.
    const auto full = exchange(http_request("POST", "/EchoService/Echo", R"({"print_defaults":true})"));
    EXPECT_NE(std::string::npos, full.body().find(R"("tags":[])")) << full.body();
    EXPECT_NE(std::string::npos, full.body().find(R"("big_number":0)")) << full.body();
    EXPECT_NE(std::string::npos, full.body().find(R"("message":"")")) << full.body();
}

// Every error answer carries its code in x-bd-error-code, so that clients of the binary protocol's family
// report the same code over HTTP as over binary.
TEST_F(ServerTest, HttpStatusAndErrorCodeForBadInputAndFailures) {
    start();
    struct Case {
        std::string request;
        unsigned status;
        int code;
        const char* body_has;
    };
    // For cases whose body_has is "", find returns 0 rather than npos, so only status, type and
    // code are checked.
    const std::vector<Case> cases = {
        {http_request("POST", "/EchoService/Echo", "{\"message\":"), 400, rpc::kBadRequest, "JSON"},
        {http_request("POST", "/EchoService/Echo", "[1,2"), 400, rpc::kBadRequest, "JSON"},
        {http_request("POST", "/EchoService/Echo", R"({"big_number":"abc"})"), 400, rpc::kBadRequest, ""},
        {http_request("POST", "/EchoService/Echo", R"({"tags":"not a list"})"), 400, rpc::kBadRequest, ""},
        {http_request("POST", "/EchoService/Echo", R"({"color":"7x"})"), 400, rpc::kBadRequest, ""},
        {http_request("POST", "/EchoService/Echo", "\x01\x02", "Content-Type: application/proto\r\n"), 400,
         rpc::kBadRequest, "protobuf"},
        {http_request("POST", "/EchoService/Echo", R"({"fail_code":4321})"), 500, 4321, "asked to fail with 4321"},
        {http_request("POST", "/EchoService/Echo", R"({"fail_code":-1})"), 500, rpc::kInternal, "failed without a code"},
        {http_request("GET", "/EchoService/Nope"), 404, rpc::kNoMethod, "Nope"},
        {http_request("GET", "/NoService/Echo"), 404, rpc::kNoService, ""},
        {http_request("GET", "/"), 404, rpc::kNoService, ""},
        {"GARBAGE\r\n\r\n", 400, rpc::kBadRequest, "bad HTTP request"},
    };
    for (const Case& tc : cases) {
        // Each case gets its own connection, since the malformed request closes it.
        const auto res = exchange(tc.request);
        EXPECT_EQ(tc.status, res.result_int()) << tc.request;
        EXPECT_EQ("text/plain", res[boost::beast::http::field::content_type]) << tc.request;
        EXPECT_EQ(std::to_string(tc.code), res["x-bd-error-code"]) << tc.request;
        EXPECT_NE(std::string::npos, res.body().find(tc.body_has)) << res.body();
        EXPECT_FALSE(res.body().empty());
    }
    // A missing header reads as an empty string, so the successful GET must carry no code at all.
    EXPECT_EQ("", exchange(http_request("GET", "/EchoService/Echo"))["x-bd-error-code"]) << "only failures carry a code";
}

// Binary protobuf bodies over HTTP, under both names in use, answered in the same form.
TEST_F(ServerTest, ProtobufBodiesOverHttp) {
    // Both the mapped URL and, because keep_default_urls is true, the default service/method URL
    // stay reachable.
    start("/v1/echo => Echo", true);
    rpctest::EchoRequest req;
    // The embedded NUL makes the 7-byte message come back whole only if the body is handled as
    // binary, not as a C string.
    req.set_message(std::string("bin\0ary", 7));
    req.set_big_number(-5);
    req.set_color(rpctest::COLOR_BLUE);
    // The third type differs in case and carries a parameter; it still gets 200 and is repeated
    // verbatim in the answer.
    for (const char* type : {"application/proto", "application/x-protobuf", "Application/Proto; charset=binary"}) {
        for (const char* path : {"/EchoService/Echo", "/v1/echo"}) {
            const auto res = exchange(http_request("POST", path, req.SerializeAsString(), std::string("Content-Type: ") + type + "\r\n"));
            ASSERT_EQ(200u, res.result_int()) << type << " " << res.body();
            EXPECT_EQ(type, res[boost::beast::http::field::content_type]);
            EchoResponse out;
            ASSERT_TRUE(out.ParseFromString(res.body())) << type;
            EXPECT_EQ(req.message(), out.message());
            EXPECT_EQ(-5, out.big_number());
            EXPECT_EQ(rpctest::COLOR_BLUE, out.color());
            // content_type is the request's type as the method saw it.
            EXPECT_EQ(type, out.content_type());
        }
    }
    // A method that labels its answer JSON (as services do for every HTTP call) labels only a JSON answer:
    // a protobuf answer keeps the request's type.
    req.set_label_as("application/json");
    // label_as asks the method to label its answer with this type; for protobuf requests the
    // server keeps the request's type instead.
    for (const char* type : {"application/proto", "application/x-protobuf"}) {
        const auto res = exchange(http_request("POST", "/v1/echo", req.SerializeAsString(), std::string("Content-Type: ") + type + "\r\n"));
        ASSERT_EQ(200u, res.result_int()) << type << " " << res.body();
        EXPECT_EQ(std::string(type), std::string(res[boost::beast::http::field::content_type]));
        EchoResponse out;
        ASSERT_TRUE(out.ParseFromString(res.body())) << type;
        EXPECT_EQ(req.message(), out.message());
    }
    // For a JSON request, the method's label, parameter included, is what the client receives.
    const auto labelled = exchange(http_request("POST", "/v1/echo", R"({"message":"j","label_as":"application/json; charset=utf-8"})"));
    EXPECT_EQ("application/json; charset=utf-8", labelled[boost::beast::http::field::content_type]);
    EXPECT_EQ("j", decode(labelled).message());
    // A method whose request has no fields reads the body itself, whatever it holds.
    const auto raw = exchange(http_request("POST", "/EchoService/Raw", "\xff\xff", "Content-Type: application/proto\r\n"));
    EXPECT_EQ(201u, raw.result_int()) << raw.body();
    EXPECT_EQ("raw:\xff\xff", raw.body());
    // An empty protobuf body is the empty request, answered in protobuf too.
    const auto empty = exchange(http_request("POST", "/EchoService/Echo", "", "Content-Type: application/proto\r\n"));
    ASSERT_EQ(200u, empty.result_int());
    EchoResponse out;
    ASSERT_TRUE(out.ParseFromString(empty.body()));
    // An all-default message parses from the answer; protocol shows it went over HTTP.
    EXPECT_EQ("http", out.protocol());
}

TEST_F(ServerTest, EmptyBodyIsEmptyRequestAndAnyVerbWorks) {
    start();
    for (const char* verb : {"GET", "POST", "PUT", "DELETE", "PATCH"}) {
        // The query string stays out of path, and %20 in who is decoded to a space, as the request
        // below shows.
        const auto res = exchange(http_request(verb, "/EchoService/Echo?a=1&who=x%20y", "", ""));
        ASSERT_EQ(200u, res.result_int()) << verb;
        const EchoResponse r = decode(res);
        EXPECT_EQ(verb, r.verb());
        EXPECT_EQ("/EchoService/Echo", r.path());
        EXPECT_EQ("http", r.protocol());
        // remote_side starts with the client's address and a colon, the port following.
        EXPECT_EQ(0u, r.remote_side().find("127.0.0.1:")) << r.remote_side();
    }
    // query_key names the query parameter whose value the echo service returns in query_value.
    const auto q = exchange(http_request("POST", "/EchoService/Echo?a=1&who=x%20y", R"({"query_key":"who"})"));
    EXPECT_EQ("x y", decode(q).query_value());
}

TEST_F(ServerTest, RawBodyStatusAndHeadersFromMethod) {
    start();
    // No Content-Type is sent; the Raw method chooses its own type, the status 201 and the X-Test
    // header.
    const auto res = exchange(http_request("POST", "/EchoService/Raw", "payload"));
    EXPECT_EQ(201u, res.result_int());
    EXPECT_EQ("raw:payload", res.body());
    EXPECT_EQ("text/plain", res[boost::beast::http::field::content_type]);
    EXPECT_EQ("yes", res["X-Test"]);
    // A value with a line break is dropped rather than allowed to forge headers.
    EXPECT_EQ("", res["Injected"]);
    EXPECT_EQ("", res["X-Evil"]);
}

TEST_F(ServerTest, DefaultUrlsOnAndOff) {
    struct Case {
        std::string mappings;
        bool keep;
        unsigned default_status;
    };
    // No mappings keeps the default URLs; a mapping hides them unless keep is true.
    for (const Case& tc : std::vector<Case>{{"", false, 200}, {"/e => Echo", false, 404}, {"/e => Echo", true, 200}}) {
        start(tc.mappings, tc.keep);
        // Both the short and the package-qualified service names follow the same rule.
        EXPECT_EQ(tc.default_status, exchange(http_request("GET", "/EchoService/Echo")).result_int()) << tc.mappings;
        EXPECT_EQ(tc.default_status, exchange(http_request("GET", "/rpctest.EchoService/Echo")).result_int()) << tc.mappings;
        if (!tc.mappings.empty()) {
            EXPECT_EQ(200u, exchange(http_request("GET", "/e")).result_int());
        }
        // Destroys the server before the next case starts one with other mappings; echo_ is not
        // owned by the server, so it survives for reuse.
        server_.reset();
    }
}

TEST_F(ServerTest, RestfulMappingsWithWildcard) {
    // Spaces around entries and a trailing comma are tolerated in the mapping list.
    start(" /api/echo => Echo ,/files/* => Echo, /files/raw/* => Raw,", false);
    struct Case {
        std::string path;
        unsigned status;
        std::string unresolved;
    };
    // Repeated and trailing slashes are collapsed before matching; a wildcard also matches its
    // bare prefix with an empty unresolved path; the rest after the prefix is percent-decoded and
    // normalized, so "//a//b///c.txt/" becomes "a/b/c.txt". Prefixes match whole segments only, so
    // /api/echox and /filesx/a fail.
    const std::vector<Case> cases = {
        {"/api/echo", 200, ""},
        {"/api/echo/", 200, ""},
        {"//api//echo", 200, ""},
        {"/api/echox", 404, ""},
        {"/api", 404, ""},
        {"/files", 200, ""},
        {"/files/", 200, ""},
        {"/files/a.html", 200, "a.html"},
        {"/files//a//b///c.txt/", 200, "a/b/c.txt"},
        {"/files/x%20y", 200, "x y"},
        {"/filesx/a", 404, ""},
    };
    for (const Case& tc : cases) {
        const auto res = exchange(http_request("GET", tc.path));
        ASSERT_EQ(tc.status, res.result_int()) << tc.path;
        if (tc.status == 200) {
            EXPECT_EQ(tc.unresolved, decode(res).unresolved_path()) << tc.path;
        }
    }
    // The longer wildcard wins.
    EXPECT_EQ(201u, exchange(http_request("GET", "/files/raw/x")).result_int());
}

TEST(ServerSetup, RejectsBadServices) {
    rpctest::EchoServiceImpl echo;
    struct Case {
        const char* mappings;
        bool ok;
    };
    // Rejected in turn: an unknown method, two paths equal after slash normalization, a path
    // without a leading slash, a missing =>, a wildcard not at the end, and a comma that cuts an
    // entry before its =>.
    for (const Case& tc : std::vector<Case>{{"/a => Echo, /b => Raw,", true},
                                            {"/a => Nope", false},
                                            {"/a => Echo, /a/ => Raw", false},
                                            {"a => Echo", false},
                                            {"/a Echo", false},
                                            {"/a/*/b => Echo", false},
                                            {"/a, => Echo", false}}) {
        rpc::Server s;
        EXPECT_EQ(tc.ok ? 0 : -1, s.add_service(&echo, rpc::ServiceOwnership::kServerDoesntOwnService, tc.mappings, false))
            << tc.mappings;
    }
    rpc::Server s;
    // A null service is refused even when the server would own it.
    EXPECT_EQ(-1, s.add_service(nullptr, rpc::ServiceOwnership::kServerOwnsService));
    EXPECT_EQ(0, s.add_service(&echo, rpc::ServiceOwnership::kServerDoesntOwnService));
    // Adding the same service a second time fails.
    EXPECT_EQ(-1, s.add_service(&echo, rpc::ServiceOwnership::kServerDoesntOwnService));
    // The version string is stored as given, with no check of its form.
    s.set_version("1.2.3, , abc");
    EXPECT_EQ("1.2.3, , abc", s.version());
}

TEST(ServerSetup, PortInUseAndOwnedServiceDeleted) {
    rpc::Server a;
    ASSERT_EQ(0, a.start(0));
    rpc::Server b;
    // When the port is taken, start returns the errno value rather than -1.
    EXPECT_EQ(EADDRINUSE, b.start(a.listen_port()));
    // A server already started refuses a second start.
    EXPECT_EQ(-1, a.start(0));

    struct Tracked : rpctest::EchoServiceImpl {
        explicit Tracked(bool* flag) : deleted(flag) {}
        ~Tracked() override { *deleted = true; }
        bool* deleted;
    };
    bool deleted = false;
    {
        rpc::Server s;
        // The server owns the Tracked instance, so destroying the server at the end of this scope
        // deletes it and sets the flag.
        ASSERT_EQ(0, s.add_service(new Tracked(&deleted), rpc::ServiceOwnership::kServerOwnsService));
    }
    EXPECT_TRUE(deleted);
}

// SIGTERM ends run_until_asked_to_quit, which stops and joins the server: the call in progress still
// finishes before it returns.
TEST_F(ServerTest, RunsUntilSigterm) {
    start();
    // Must come before raise: with the default disposition, SIGTERM would end the whole test
    // process.
    rpc::watch_quit_signals();
    RawClient busy(port_);
    busy.send(http_request("POST", "/EchoService/Echo", R"({"sleep_ms":300})"));
    // The call is in progress once the method has begun (a loaded machine may take a while to get there).
    const auto started_by = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // Polled against a deadline instead of one fixed sleep, so a slow machine does not make the
    // test fail.
    while (echo_.calls.load() == 0 && std::chrono::steady_clock::now() < started_by) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_EQ(1, echo_.calls.load()) << "the call never began";
    std::atomic<bool> returned{false};
    std::thread runner([&] {
        server_->run_until_asked_to_quit();
        returned = true;
    });
    // run_until_asked_to_quit must block until the signal; after 100 ms it must not have returned.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(returned.load());
    ASSERT_EQ(0, ::raise(SIGTERM));
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!returned.load() && std::chrono::steady_clock::now() < limit) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // asked_to_quit stays true after the signal has been handled.
    EXPECT_TRUE(rpc::asked_to_quit());
    ASSERT_TRUE(returned.load());
    runner.join();
    // Still one call: the sleeping call was neither cut short and repeated nor joined by another.
    EXPECT_EQ(1, echo_.calls.load()) << "the call in progress ran to its end";
    // The connection is closed once the call in progress has finished.
    EXPECT_TRUE(busy.wait_closed());
}

TEST_F(ServerTest, ChunkedAndPipelinedAnsweredInOrder) {
    start();
    RawClient c(port_);
    std::string batch;
    // 1: slow, so that later answers are ready first and must wait for it.
    batch += http_request("POST", "/EchoService/Echo", R"({"message":"one","sleep_ms":300})");
    // 2: chunked body split mid-token, with a chunk extension and a trailer.
    const std::string json = R"({"message":"two"})";
    batch += "POST /EchoService/Echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
    // The first chunk holds 5 bytes, {"mes, so the JSON is split inside its key; ";ext=1" is a
    // chunk extension the server must skip.
    batch += "5;ext=1\r\n" + json.substr(0, 5) + "\r\n";
    char size_hex[16];
    // The JSON is 17 bytes, leaving 12 for the second chunk, written as "c".
    std::snprintf(size_hex, sizeof size_hex, "%zx", json.size() - 5);  // chunk sizes are hexadecimal
    batch += std::string(size_hex) + "\r\n" + json.substr(5) + "\r\n";
    // The zero-size chunk ends the body; the trailer header follows before the final blank line.
    batch += "0\r\nX-Trailer: t\r\n\r\n";
    // 3: plain.
    batch += http_request("POST", "/EchoService/Echo", R"({"message":"three"})");
    // Sent in small pieces so that frames straddle reads.
    for (size_t i = 0; i < batch.size(); i += 7) {
        // Seven-byte sends split request lines, chunk sizes and bodies across the server's reads.
        c.send(batch.substr(i, 7));
    }
    // Request one sleeps 300 ms, yet its answer must come first: answers keep request order on a
    // pipelined connection.
    for (const char* want : {"one", "two", "three"}) {
        RawClient::Response res;
        ASSERT_TRUE(c.read_response(&res)) << want;
        EXPECT_EQ(200u, res.result_int());
        EXPECT_EQ(want, decode(res).message());
    }
}

TEST_F(ServerTest, ExpectContinueGetsInterimAnswer) {
    start();
    RawClient c(port_);
    const std::string body = R"({"message":"after continue"})";
    c.send("POST /EchoService/Echo HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n");
    RawClient::Response interim;
    // The parser treats the interim 100 answer as a complete response without a body.
    ASSERT_TRUE(c.read_response(&interim));
    EXPECT_EQ(100u, interim.result_int());
    // The body is sent only after the interim answer, as a client honoring Expect would.
    c.send(body);
    RawClient::Response res;
    ASSERT_TRUE(c.read_response(&res));
    EXPECT_EQ(200u, res.result_int());
    EXPECT_EQ("after continue", decode(res).message());
}

TEST_F(ServerTest, ConnectionCloseAndMalformedRequest) {
    start();
    {
        RawClient c(port_);
        // The second request is pipelined right behind the one that asks to close.
        c.send(http_request("GET", "/EchoService/Echo", "", "Connection: close\r\n") + http_request("GET", "/EchoService/Echo"));
        RawClient::Response res;
        ASSERT_TRUE(c.read_response(&res));
        EXPECT_EQ(200u, res.result_int());
        EXPECT_TRUE(c.wait_closed()) << "nothing after a request that closes the connection";
    }
    {
        // HTTP/1.0 closes unless asked to keep alive; HEAD gets the length but no body.
        RawClient c(port_);
        // HTTP/1.0 with Connection: keep-alive keeps the connection open for the next request.
        c.send("HEAD /EchoService/Echo HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
        c.send("GET /EchoService/Echo HTTP/1.0\r\n\r\n");
        RawClient::Response head;
        // head_request tells the parser not to wait for the body its Content-Length announces;
        // body bytes sent anyway would be read as the start of the next answer and fail the GET
        // check below.
        ASSERT_TRUE(c.read_response(&head, /*head_request=*/true));
        EXPECT_EQ(200u, head.result_int());
        EXPECT_NE("", head[boost::beast::http::field::content_length]);
        EXPECT_EQ("", head.body());
        EXPECT_EQ("keep-alive", head[boost::beast::http::field::connection]);
        RawClient::Response get;
        ASSERT_TRUE(c.read_response(&get));
        EXPECT_EQ("GET", decode(get).verb()) << "the answer to HEAD carried no body bytes";
        // HTTP/1.0 without keep-alive is answered with Connection: close.
        EXPECT_EQ("close", get[boost::beast::http::field::connection]);
        EXPECT_TRUE(c.wait_closed());
    }
    {
        RawClient c(port_);
        c.send("GARBAGE\r\n\r\n");
        RawClient::Response res;
        ASSERT_TRUE(c.read_response(&res));
        EXPECT_EQ(400u, res.result_int());
        EXPECT_TRUE(c.wait_closed());
    }
}

TEST_F(ServerTest, BlockingMethodDoesNotStallOthers) {
    start();
    // Several calls that block for 2 s, on connections of their own...
    std::vector<std::unique_ptr<RawClient>> slow;
    for (int i = 0; i < 16; ++i) {
        // Sixteen connections each start a 2-second call, with a 10 s read limit instead of the
        // default 5 s so that they have room to finish.
        slow.push_back(std::make_unique<RawClient>(port_, 10000));
        slow.back()->send(http_request("POST", "/EchoService/Echo", R"({"sleep_ms":2000})"));
    }
    // ...while quick calls still finish at once.
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(200u, exchange(http_request("POST", "/EchoService/Echo", R"({"message":"quick"})")).result_int());
    }
    const auto quick = std::chrono::steady_clock::now() - t0;
    // 1500 ms is below one slow call's 2000 ms, so any quick call queued behind a slow one would
    // fail this.
    EXPECT_LT(quick, std::chrono::milliseconds(1500));
    for (auto& c : slow) {
        RawClient::Response res;
        ASSERT_TRUE(c->read_response(&res));
        EXPECT_EQ(200u, res.result_int());
    }
}

TEST_F(ServerTest, IdleConnectionsClosed) {
    start("", false, /*idle_timeout_sec=*/1);
    RawClient idle(port_, 5000);
    RawClient busy(port_, 5000);
    // A call running longer than the idle timeout keeps its connection.
    busy.send(http_request("POST", "/EchoService/Echo", R"({"message":"late","sleep_ms":1800})"));
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_TRUE(idle.wait_closed());
    const auto waited = std::chrono::steady_clock::now() - t0;
    // The lower bound, just under the timeout, shows the idle connection was not closed at once;
    // the upper bound that it was closed within a few seconds.
    EXPECT_GE(waited, std::chrono::milliseconds(900));
    EXPECT_LT(waited, std::chrono::milliseconds(4000));
    RawClient::Response res;
    // The busy connection still gets its answer after about 1.8 s.
    ASSERT_TRUE(busy.read_response(&res));
    EXPECT_EQ("late", decode(res).message());
}

TEST_F(ServerTest, StopClosesConnections) {
    start();
    RawClient c(port_);
    c.send(http_request("GET", "/EchoService/Echo"));
    RawClient::Response res;
    // After a complete exchange the connection stays open, kept alive.
    ASSERT_TRUE(c.read_response(&res));
    // stop and then join, the pair the comment above RunsUntilSigterm describes; together they
    // must close the kept-alive connection.
    server_->stop();
    server_->join();
    EXPECT_TRUE(c.wait_closed());
}

// curl is a real HTTP peer that nobody here wrote.
TEST_F(ServerTest, CurlClient) {
    start("/v1/echo => Echo", true);
    const std::string url = "http://127.0.0.1:" + std::to_string(port_);
    // -H 'Expect:' removes any Expect header curl would add; --next starts a second request in the
    // same process, a chunked PUT; -w applies only to that one, appending its status and its count
    // of new connections after its body.
    const std::string cmd = "curl -sS --max-time 10 -H 'Content-Type: application/json' -d '{\"message\":\"from curl\",\"big_number\":123}' " +
                            url + "/v1/echo " + "-H 'Expect:' --next -sS --max-time 10 -X PUT -H 'Transfer-Encoding: chunked' -d '{\"color\":\"COLOR_RED\"}' " +
                            url + "/EchoService/Echo -w ' status=%{http_code} reused=%{num_connects}' 2>&1";
    // The command redirects stderr into the pipe (2>&1), so curl's error messages appear in the
    // assertion text.
    FILE* p = popen(cmd.c_str(), "r");
    ASSERT_NE(nullptr, p);
    std::string out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    // pclose returns curl's exit status; nonzero means a transfer failed.
    ASSERT_EQ(0, pclose(p)) << out;
    EXPECT_NE(std::string::npos, out.find(R"("message":"from curl")")) << out;
    EXPECT_NE(std::string::npos, out.find(R"("big_number":123)")) << out;
    EXPECT_NE(std::string::npos, out.find(R"("color":"COLOR_RED")")) << out;
    // The second request's verb comes from -X PUT.
    EXPECT_NE(std::string::npos, out.find(R"("verb":"PUT")")) << out;
    // The second request went over the first one's kept-alive connection.
    EXPECT_NE(std::string::npos, out.find("status=200 reused=0")) << out;
}

}  // namespace
