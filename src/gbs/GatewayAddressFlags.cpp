// The gateway's own address: where players and media servers reach it. Defined with the modules that
// hand it out (play URLs, media-server registration) rather than with the process entry.
#include <gflags/gflags.h>

DEFINE_string(ip, "", "service local ip");
DEFINE_int32(port, 8813, "server listen port");
