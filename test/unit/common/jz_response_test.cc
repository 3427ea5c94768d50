/*
 * Checks that each of the three response-context setters copies a status's code and message into
 * its own context, replacing stale values, and that a default status gives code 0 and message
 * "ok".
 */
#include <gtest/gtest.h>

#include "common/jz_response.h"
#include "jz_base.pb.h"
#include "kq_access.pb.h"
#include "kq_base.pb.h"

TEST(ResponseSetters, CopyCodeAndMessageIntoEachPackagesContext) {
    // The cases are a default status, a non-zero code with non-ASCII text, and a negative code
    // with an empty message.
    const SStatus cases[] = {SStatus(), SStatus(8, "设备[34020000001320000001]不在线,请稍后尝试"), SStatus(-1, "")};
    for (const SStatus& s : cases) {
        jz::ResponseContext jz_ctx;
        jz_ctx.set_err_code(77);
        jz_ctx.set_err_msg("stale");
        set_error(&jz_ctx, s);
        EXPECT_EQ(s.code(), jz_ctx.err_code());
        EXPECT_EQ(s.message(), jz_ctx.err_msg());

        kestrolan::kq::ResponseContext kq_ctx;
        set_kq_error(&kq_ctx, s);
        EXPECT_EQ(s.code(), kq_ctx.err_code());
        EXPECT_EQ(s.message(), kq_ctx.err_msg());

        kq::access::ResponseContext access_ctx;
        set_kq_access_error(&access_ctx, s);
        EXPECT_EQ(s.code(), access_ctx.errcode());
        EXPECT_EQ(s.message(), access_ctx.errmsg());
    }
    jz::ResponseContext ok;
    set_error(&ok, SStatus());
    EXPECT_EQ(0, ok.err_code());
    EXPECT_EQ("ok", ok.err_msg());
}
