#pragma once

// Copy an SStatus into the error context that opens every RPC response, in
// each of the three schema packages; success is code 0 with message "ok".
// `ctx` must not be null (pass the response's mutable context).

#include "common/sstatus.h"

namespace jz {
class ResponseContext;
}
namespace kestrolan {
namespace kq {
class ResponseContext;
}
}  // namespace kestrolan
namespace kq {
namespace access {
class ResponseContext;
}
}  // namespace kq

// err_code / err_msg
void set_error(jz::ResponseContext* ctx, const SStatus& status);
// err_code / err_msg
void set_kq_error(kestrolan::kq::ResponseContext* ctx, const SStatus& status);
// errcode / errmsg
void set_kq_access_error(kq::access::ResponseContext* ctx, const SStatus& status);
