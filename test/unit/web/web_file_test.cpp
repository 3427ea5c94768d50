// The web file service: what it serves, with which content type, and what it refuses. The html tree
// holds the awkward kinds of entry (a FIFO, a socket, a directory, links in and out) next to a secret
// file just outside it; nothing outside may ever be answered.
#include <gtest/gtest.h>

#include <gflags/gflags.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "rpc/controller.h"
#include "web/WebFileServiceImpl.h"

namespace {

// Counts its runs so each call can check that the service ran done exactly once. It lives on the
// stack and never deletes itself.
class CountingDone : public google::protobuf::Closure {
public:
    void Run() override { ++runs; }
    int runs = 0;
};

// The temporary stream is closed at the end of the statement, so the text is on disk before the
// service reads it.
void write_file(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

class WebFiles : public ::testing::Test {
protected:
    // Runs once for the whole suite. secret.txt sits in base_, one level above html. out.txt and
    // rel-out.txt reach it by absolute and relative links, up links to base_ itself, zero links to
    // a device, and in.html links back inside the tree.
    static void SetUpTestSuite() {
        char tmpl[] = "/tmp/amb-web-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        // mkdtemp fills in the XXXXXX in place, so tmpl now holds the created directory's name.
        base_ = tmpl;
        const std::string html = base_ + "/html";
        ASSERT_EQ(mkdir(html.c_str(), 0755), 0);
        ASSERT_EQ(mkdir((html + "/sub").c_str(), 0755), 0);
        write_file(html + "/index.html", "<html>index</html>");
        write_file(html + "/app.JS", "var x = 1;");
        write_file(html + "/a.tar.gz", "gz");
        write_file(html + "/README", "plain");
        write_file(html + "/sub/page.htm", "page");
        write_file(html + "/empty.txt", "");
        write_file(base_ + "/secret.txt", "SECRET");
        ASSERT_EQ(mkfifo((html + "/fifo").c_str(), 0644), 0);
        ASSERT_EQ(symlink((base_ + "/secret.txt").c_str(), (html + "/out.txt").c_str()), 0);
        ASSERT_EQ(symlink("../secret.txt", (html + "/rel-out.txt").c_str()), 0);
        ASSERT_EQ(symlink("/dev/zero", (html + "/zero").c_str()), 0);
        ASSERT_EQ(symlink("index.html", (html + "/in.html").c_str()), 0);
        ASSERT_EQ(symlink(base_.c_str(), (html + "/up").c_str()), 0);
        // A listening Unix socket inside the tree.
        sock_ = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        const std::string sock_path = html + "/sock";
        // snprintf cuts a path that is longer than sun_path instead of overrunning it.
        snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", sock_path.c_str());
        // Binding creates the socket's file inside the tree, the entry the refusal test expects a
        // 404 for.
        ASSERT_EQ(bind(sock_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    }
    // Closes the socket before removing the tree. The path is quoted so the shell takes it as one
    // word.
    static void TearDownTestSuite() {
        close(sock_);
        const std::string cmd = "rm -rf '" + base_ + "'";
        ASSERT_EQ(system(cmd.c_str()), 0);
    }
    // The flag names the directory that holds html, not html itself: index.html is written under
    // base_/html yet is served with the flag set to base_.
    void SetUp() override { FLAGS_html_dir = base_; }
    // Cleared so a later test starts from the no-flag behaviour unless it sets the flag again.
    void TearDown() override { FLAGS_html_dir.clear(); }

    // One call as the server makes it for GET <uri>: the path after "/web/", normalised.
    static void call(rpc::Controller* cntl, const std::string& uri, const std::string& unresolved) {
        cntl->set_request_protocol(rpc::Protocol::kHttp);
        cntl->http_request().set_method("GET");
        cntl->http_request().set_path(uri);
        cntl->http_request().set_unresolved_path(unresolved);
        // A fresh service, request and response for every call, so no state carries over between
        // requests.
        WebFileServiceImpl service;
        jz::web::HttpRequest request;
        jz::web::HttpResponse response;
        CountingDone done;
        service.default_method(cntl, &request, &response, &done);
        EXPECT_EQ(done.runs, 1) << uri;
    }

    // Static members are shared by all tests in the suite and set once in SetUpTestSuite.
    static std::string base_;
    static int sock_;
};

std::string WebFiles::base_;
int WebFiles::sock_ = -1;

// Extensions match without regard to case, so app.JS is JavaScript. a.tar.gz counts only its last
// extension and gets the fallback type, as README does with none. A link that stays inside the
// tree is followed, and an empty file is a 200 with an empty body.
TEST_F(WebFiles, ServesFilesWithTheirContentType) {
    const struct {
        const char* path;
        const char* body;
        const char* type;
    } cases[] = {
        {"index.html", "<html>index</html>", "text/html"},
        {"app.JS", "var x = 1;", "application/x-javascript"},
        {"a.tar.gz", "gz", "application/misc"},
        {"README", "plain", "application/misc"},
        {"sub/page.htm", "page", "text/htm"},
        {"in.html", "<html>index</html>", "text/html"},  // a link that stays inside
        {"empty.txt", "", "text/plain"},
    };
    for (const auto& c : cases) {
        rpc::Controller cntl;
        call(&cntl, std::string("/web/") + c.path, c.path);
        EXPECT_EQ(cntl.http_response().status_code(), 200) << c.path;
        EXPECT_EQ(cntl.http_response().body(), c.body) << c.path;
        EXPECT_EQ(cntl.http_response().content_type(), c.type) << c.path;
    }
}

// An empty unresolved path, with or without the trailing slash, redirects to /web/index.html.
// "test" is redirected to its own index page under /web/test/.
TEST_F(WebFiles, RootAndTestRedirectToTheIndex) {
    const struct {
        const char* uri;
        const char* unresolved;
        const char* location;
    } cases[] = {
        {"/web/", "", "/web/index.html"},
        {"/web", "", "/web/index.html"},
        {"/web/test", "test", "/web/test/index.html"},
    };
    for (const auto& c : cases) {
        rpc::Controller cntl;
        call(&cntl, c.uri, c.unresolved);
        EXPECT_EQ(cntl.http_response().status_code(), 302) << c.uri;
        const std::string* location = cntl.http_response().header("Location");
        ASSERT_NE(location, nullptr) << c.uri;
        EXPECT_EQ(*location, c.location);
        EXPECT_EQ(cntl.http_response().body(), "");
    }
}

TEST_F(WebFiles, RefusesEverythingThatIsNotARegularFileInsideTheTree) {
    // Every refusal gets the same 404 and "Not Found" body. The NUL case uses the length
    // constructor so that all 15 bytes, the NUL included, reach the service.
    const struct {
        std::string path;
        const char* why;
    } cases[] = {
        {"../secret.txt", "parent component"},
        {"sub/../../secret.txt", "parent component deeper down"},
        {"..", "bare parent"},
        {std::string("index.html\0.png", 15), "NUL inside"},
        {"/etc/passwd", "absolute"},
        {"out.txt", "link to an absolute path outside"},
        {"rel-out.txt", "relative link outside"},
        {"up/secret.txt", "link to a directory above"},
        {"zero", "character device"},
        {"fifo", "FIFO"},
        {"sock", "socket"},
        {"sub", "directory"},
        {"missing.html", "no such file"},
    };
    for (const auto& c : cases) {
        rpc::Controller cntl;
        call(&cntl, "/web/" + c.path, c.path);
        EXPECT_EQ(cntl.http_response().status_code(), 404) << c.why;
        EXPECT_EQ(cntl.http_response().body(), "Not Found") << c.why;
        // Checks that no byte of the secret file leaks into a refusal.
        EXPECT_EQ(cntl.http_response().body().find("SECRET"), std::string::npos) << c.why;
    }
}

TEST_F(WebFiles, WithoutTheFlagTheTreeNextToTheProgramIsUsed) {
    FLAGS_html_dir.clear();
    const std::string exe_dir = get_exe_dir();
    ASSERT_FALSE(exe_dir.empty());
    EXPECT_EQ(exe_dir.back(), '/');
    // rfind with position 0 is a starts-with test: the program path must begin with its directory.
    EXPECT_EQ(get_exe_path().rfind(exe_dir, 0), 0u);
    // The test program has no html next to it: the same request that the flag served is not found.
    rpc::Controller cntl;
    call(&cntl, "/web/index.html", "index.html");
    EXPECT_EQ(cntl.http_response().status_code(), 404);
}

// Only the text after the last dot of the last path part counts. "a." and "dir.d/noext" therefore
// fall back to application/misc.
TEST(MimeTypes, ByExtensionWithoutRegardToCase) {
    const struct {
        const char* path;
        const char* type;
    } cases[] = {
        {"a.txt", "text/plain"},   {"a.c", "text/plain"},        {"a.h", "text/plain"},
        {"a.HTML", "text/html"},   {"a.htm", "text/htm"},        {"a.css", "text/css"},
        {"a.gif", "image/gif"},    {"a.jpg", "image/jpeg"},      {"a.JPEG", "image/jpeg"},
        {"a.png", "image/png"},    {"a.ico", "image/x-icon"},    {"a.pdf", "application/pdf"},
        {"a.ps", "application/postscript"}, {"a.js", "application/x-javascript"},
        {"a.tar.gz", "application/misc"}, {"noext", "application/misc"}, {"dir.d/noext", "application/misc"},
        {"a.", "application/misc"},
    };
    for (const auto& c : cases) EXPECT_EQ(mime_type_for(c.path), c.type) << c.path;
}

}  // namespace
