/*
 * Copies an SStatus code and message into the error fields of three separately generated response
 * contexts; each asserts a non-null context.
 */
#include "common/jz_response.h"

#include <cassert>

#include "jz_base.pb.h"
#include "kq_access.pb.h"
#include "kq_base.pb.h"

void set_error(jz::ResponseContext* ctx, const SStatus& status) {
    assert(ctx != nullptr);
    ctx->set_err_code(status.code());
    ctx->set_err_msg(status.message());
}

void set_kq_error(kestrolan::kq::ResponseContext* ctx, const SStatus& status) {
    assert(ctx != nullptr);
    ctx->set_err_code(status.code());
    ctx->set_err_msg(status.message());
}

void set_kq_access_error(kq::access::ResponseContext* ctx, const SStatus& status) {
    assert(ctx != nullptr);
    // The access package names its fields errcode and errmsg.
    ctx->set_errcode(status.code());
    ctx->set_errmsg(status.message());
}
