// The records that answer retransmitted requests after their transaction ended: found by key with
// the answer and where it goes, replaced by a later answer for the same key, and dropped when their
// time comes, without a replaced record taking its successor along.
#include <gtest/gtest.h>

#include <string>

#include "sipstack/completed_answers.h"

namespace sipstack {
namespace {

std::string text_for(const CompletedAnswers& kept, const std::string& key) {
    CompletedAnswers::Answer a;
    if (!kept.find(key, &a)) return "(none)";
    return std::string(a.text) + " -> " + std::string(a.host) + ":" + std::to_string(a.port);
}

TEST(CompletedAnswers, FoundUntilTheirTimeAndReplacedByALaterAnswer) {
    CompletedAnswers kept;
    const std::string long_text(3000, 'x');  // an answer with a body
    kept.keep("s|z9hG4bK-1|MESSAGE", "SIP/2.0 200 OK\r\n\r\n", "10.0.0.9", 5060, 1000);
    kept.keep("s|z9hG4bK-2|REGISTER", long_text, "10.0.0.10", 5070, 1100);
    kept.keep("s|z9hG4bK-3|MESSAGE", "SIP/2.0 200 OK\r\n\r\n", "", 0, 1200);
    EXPECT_EQ(kept.size(), 3u);
    EXPECT_EQ(text_for(kept, "s|z9hG4bK-1|MESSAGE"), "SIP/2.0 200 OK\r\n\r\n -> 10.0.0.9:5060");
    EXPECT_EQ(text_for(kept, "s|z9hG4bK-2|REGISTER"), long_text + " -> 10.0.0.10:5070");
    EXPECT_EQ(text_for(kept, "s|z9hG4bK-3|MESSAGE"), "SIP/2.0 200 OK\r\n\r\n -> :0");
    EXPECT_EQ(text_for(kept, "s|z9hG4bK-1|REGISTER"), "(none)");

    // The same key again (a request whose answer was kept, taken anew): the later answer is the one.
    kept.keep("s|z9hG4bK-1|MESSAGE", "SIP/2.0 486 Busy Here\r\n\r\n", "10.0.0.9", 5060, 1300);
    EXPECT_EQ(kept.size(), 3u);
    EXPECT_EQ(text_for(kept, "s|z9hG4bK-1|MESSAGE"), "SIP/2.0 486 Busy Here\r\n\r\n -> 10.0.0.9:5060");

    kept.expire(999);
    EXPECT_EQ(kept.size(), 3u);
    kept.expire(1000);  // the first record's time: its key now belongs to the later one, which stays
    EXPECT_EQ(text_for(kept, "s|z9hG4bK-1|MESSAGE"), "SIP/2.0 486 Busy Here\r\n\r\n -> 10.0.0.9:5060");
    kept.expire(1150);
    EXPECT_EQ(text_for(kept, "s|z9hG4bK-2|REGISTER"), "(none)");
    EXPECT_EQ(kept.size(), 2u);

    kept.earlier(100);  // 1200 -> 1100, 1300 -> 1200
    kept.expire(1150);
    EXPECT_EQ(text_for(kept, "s|z9hG4bK-3|MESSAGE"), "(none)");
    EXPECT_NE(text_for(kept, "s|z9hG4bK-1|MESSAGE"), "(none)");
    kept.expire(1200);
    EXPECT_EQ(kept.size(), 0u);
    EXPECT_EQ(text_for(kept, "s|z9hG4bK-1|MESSAGE"), "(none)");
}

}  // namespace
}  // namespace sipstack
