/*
 * Serves files below an html directory to HTTP requests. default_method refuses an unsafe request
 * path, joins it under <base>/html, stats it and opens it without blocking. It then checks the
 * opened descriptor's resolved path against the html directory's resolved path (fd_path, below)
 * before reading the whole file into the response body. The base is the html_dir flag, or else the
 * executable's directory from get_exe_dir. mime_type_for sets the content type, and each call
 * keeps its state in locals apart from reading the flag.
 */
#include "web/WebFileServiceImpl.h"

#include <fcntl.h>
#include <gflags/gflags.h>
#include <glog/logging.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <strings.h>
#include <vector>

#include "common/kq_log.h"
#include "rpc/closure_guard.h"
#include "rpc/controller.h"

// Empty means the directory of the executable; either way, files are looked up in its "html"
// subdirectory.
DEFINE_string(html_dir, "", "test api html document directory");

const char kWebFileServiceMapping[] = "/web/* => default_method";

namespace {

// The pages are small test pages; anything much larger is not one of them.
constexpr off_t kMaxFileSize = 64 << 20;

struct MimeEntry {
    const char* ext;
    const char* type;
};

// Searched in order by mime_type_for, and the first extension that matches wins.
constexpr MimeEntry kMimeTypes[] = {
    {"txt", "text/plain"},       {"c", "text/plain"},          {"h", "text/plain"},
    {"html", "text/html"},       {"htm", "text/htm"},          {"css", "text/css"},
    {"gif", "image/gif"},        {"jpg", "image/jpeg"},        {"jpeg", "image/jpeg"},
    {"png", "image/png"},        {"ico", "image/x-icon"},      {"pdf", "application/pdf"},
    {"ps", "application/postscript"}, {"js", "application/x-javascript"},
};

// Joins with exactly one slash between the parts, e.g. "base/" and "/x.html" give "base/x.html",
// while "base" and "x.html" also give "base/x.html". An empty part returns the other unchanged.
std::string join_path(const std::string& a, const std::string& b) {
    if (a.empty()) return b;
    if (b.empty()) return a;
    const bool a_slash = a.back() == '/';
    const bool b_slash = b.front() == '/';
    if (a_slash && b_slash) return a + b.substr(1);
    if (a_slash || b_slash) return a + b;
    return a + "/" + b;
}

// A request path that could name something outside the html directory: a ".." component, a NUL
// (the rest would be cut off by the system calls), or an absolute path.
bool unsafe_request_path(const std::string& path) {
    if (path.find('\0') != std::string::npos) return true;
    if (!path.empty() && path.front() == '/') return true;
    size_t start = 0;
    // Walks each slash-separated component, including the empty one after a trailing slash, e.g.
    // "a/../b" stops at "..", and "a/..." passes because the component has three characters.
    while (start <= path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string::npos) end = path.size();
        if (path.compare(start, end - start, "..") == 0 && end - start == 2) return true;
        start = end + 1;
    }
    return false;
}

// The resolved path of an open descriptor (symbolic links followed by the kernel at open).
std::string fd_path(int fd) {
    char link[64];
    snprintf(link, sizeof(link), "/proc/self/fd/%d", fd);
    std::vector<char> buf(PATH_MAX + 1, '\0');
    // readlink does not terminate the text, so only the n bytes it reports are used; an empty
    // result makes below() refuse the file.
    const ssize_t n = readlink(link, buf.data(), PATH_MAX);
    if (n <= 0) return std::string();
    return std::string(buf.data(), static_cast<size_t>(n));
}

bool below(const std::string& path, const std::string& dir) {
    // The prefix gets a trailing slash so a sibling such as "/srv/htmlx/a" does not count as below
    // "/srv/html". A path equal to the directory itself is refused by the size test.
    if (dir.empty() || path.size() <= dir.size()) return false;
    const std::string prefix = dir.back() == '/' ? dir : dir + "/";
    return path.compare(0, prefix.size(), prefix) == 0;
}

void answer(rpc::Controller* cntl, int status, const char* body) {
    cntl->http_response().set_status_code(status);
    *cntl->http_response().mutable_body() = body;
}

// Closes the descriptor on every return after the open, and cannot be copied, so the descriptor is
// closed only once.
class FdCloser {
public:
    explicit FdCloser(int fd) : fd_(fd) {}
    ~FdCloser() {
        if (fd_ >= 0) close(fd_);
    }
    FdCloser(const FdCloser&) = delete;
    FdCloser& operator=(const FdCloser&) = delete;

private:
    int fd_;
};

}  // namespace

std::string mime_type_for(const std::string& path) {
    const size_t dot = path.rfind('.');
    // An extension counts only when no "/" follows the last dot: "dir.v2/file" has none and gets
    // "application/misc", while "A.PNG" matches "png" because the comparison ignores case.
    if (dot != std::string::npos && path.find('/', dot) == std::string::npos) {
        const std::string ext = path.substr(dot + 1);
        for (const auto& entry : kMimeTypes) {
            if (strcasecmp(ext.c_str(), entry.ext) == 0) return entry.type;
        }
    }
    return "application/misc";
}

std::string get_exe_path() {
    std::vector<char> buf(8192, '\0');
    const ssize_t n = readlink("/proc/self/exe", buf.data(), buf.size() - 1);
    // On failure this gives "./", which get_exe_dir cuts after its slash at index 1, giving "./"
    // again.
    if (n <= 0) return "./";
    return std::string(buf.data(), static_cast<size_t>(n));
}

std::string get_exe_dir() {
    const std::string exe = get_exe_path();
    const size_t slash = exe.rfind('/');
    if (slash == std::string::npos) return exe;
    return exe.substr(0, slash + 1);
}

void WebFileServiceImpl::default_method(google::protobuf::RpcController* controller, const jz::web::HttpRequest*,
                                        jz::web::HttpResponse*, google::protobuf::Closure* done) {
    rpc::ClosureGuard done_guard(done);
    auto* cntl = static_cast<rpc::Controller*>(controller);
    const std::string& path = cntl->http_request().unresolved_path();

    // An empty path or "test" redirects to the request path with "/index.html" added, e.g. "/web"
    // becomes "/web/index.html".
    if (path.empty() || path == "test") {
        std::string location = cntl->http_request().path();
        if (location.empty() || location.back() != '/') location += "/";
        location += "index.html";
        cntl->http_response().set_status_code(302);
        cntl->http_response().set_header("Location", location);
        return;
    }

    const std::string base = FLAGS_html_dir.empty() ? get_exe_dir() : FLAGS_html_dir;
    const std::string root = join_path(base, "html");
    const std::string file = join_path(root, path);
    // Checked before stat or open, so a ".." component, a NUL or an absolute path never reaches
    // the file system.
    if (unsafe_request_path(path)) {
        answer(cntl, 404, "Not Found");
        return;
    }
    KQLOG(KqLogWrapper::kV1) << "test uri: " << cntl->http_request().path() << ", path: " << file;

    struct stat st {};
    // stat follows links, and anything but a regular file (a directory, for instance) answers 404.
    if (stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        answer(cntl, 404, "Not Found");
        return;
    }
    // Non-blocking, so a file that turned into a FIFO since the stat cannot hold the call.
    const int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        answer(cntl, 404, "INTERNAL ERROR");
        return;
    }
    FdCloser closer(fd);
    // What was opened, not what the name said a moment ago: its real path must lie inside the html
    // directory (a link pointing out of it is refused) and it must be a regular file.
    char* real_root = realpath(root.c_str(), nullptr);
    // If the root cannot be resolved, root_path stays empty and below() refuses everything.
    const std::string root_path = real_root == nullptr ? std::string() : std::string(real_root);
    free(real_root);
    struct stat opened {};
    // The resolved path comes from the open descriptor, so a link swapped in after the stat is
    // judged by where it actually points.
    if (!below(fd_path(fd), root_path) || fstat(fd, &opened) != 0 || !S_ISREG(opened.st_mode)) {
        answer(cntl, 404, "Not Found");
        return;
    }
    // Files over 64 MiB are refused before any memory is allocated for them.
    if (opened.st_size > kMaxFileSize) {
        answer(cntl, 500, "INTERNAL ERROR");
        return;
    }

    std::string body(static_cast<size_t>(opened.st_size), '\0');
    size_t got = 0;
    // EINTR retries the read; a zero read before the full size (the file shrank) or an error ends
    // the loop, and the size check below turns that into a 500.
    while (got < body.size()) {
        const ssize_t n = read(fd, &body[got], body.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<size_t>(n);
    }
    if (got != body.size()) {
        KQLOG_WARN << "web file read " << got << " of " << body.size() << " bytes: " << file;
        answer(cntl, 500, "INTERNAL ERROR");
        return;
    }
    // The type comes from the joined file path, whose last component is the requested name.
    cntl->http_response().set_content_type(mime_type_for(file));
    cntl->http_response().mutable_body()->append(body);
}
