// WebFileServiceImpl: serves the files of the test front end from a directory "html" next to the
// executable, or below the directory of the flag html_dir. Every call of default_method reads the
// path from the HTTP request and answers the file (or an error status) in the HTTP response.
//
// What it serves never leaves that html directory: a path with a ".." component or a NUL is refused
// before the file system is touched, the file's real path (symbolic links resolved) must lie below
// the html directory's real path, and only regular files are read. A read that does not deliver the
// whole file answers 500, never a truncated 200. Stateless; any number of calls at once.
#pragma once

#include <gflags/gflags_declare.h>

#include <string>

#include "jz_gbs_web.pb.h"

DECLARE_string(html_dir);

// The restful mapping the service is added with.
extern const char kWebFileServiceMapping[];

class WebFileServiceImpl : public jz::web::WebFileService {
public:
    void default_method(google::protobuf::RpcController* controller, const jz::web::HttpRequest* request,
                        jz::web::HttpResponse* response, google::protobuf::Closure* done) override;
};

// Content type by the extension of `path` (the text after its last "." when no "/" follows it),
// compared without regard to case; "application/misc" for anything unknown or no extension.
std::string mime_type_for(const std::string& path);
// The running executable's path; "./" when it cannot be read.
std::string get_exe_path();
// get_exe_path cut after its last "/" (the slash kept).
std::string get_exe_dir();
