// The waiting record query's completion: the device manager's guard completes it once; parts that come
// after (a late or repeated answer) must not write into the freed collection or the released answer.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>

#include "access/AccessClosures.h"
#include "gbs/ResponseGuards.h"

namespace {

class CountingDone : public google::protobuf::Closure {
public:
    void Run() override { ++runs; }
    std::atomic<int> runs{0};
};

jz::ChannelRecord record(const std::string& name, const std::string& start, const std::string& end) {
    jz::ChannelRecord r;
    r.set_name(name);
    r.set_starttime(start);
    r.set_endtime(end);
    return r;
}

struct Query {
    Query() {
        records = new jz::ChannelRecordQueryResponse();
        guard = std::make_shared<RecordInfoResponseGuard>(records, record_query_proxy(&response, &done, records));
    }
    kq::access::RecordOpResponse response;
    CountingDone done;
    jz::ChannelRecordQueryResponse* records;  // freed by the proxy when the query completes
    std::shared_ptr<RecordInfoResponseGuard> guard;
};

TEST(RecordProxy, CompletedQueryAnswersMappedRecordsOnce) {
    Query q;
    q.guard->add_record(record("a", "2024-01-01T10:00:00", "2024-01-01T10:30:00"));
    q.guard->add_record(record("b", "2024-01-01T11:00:00", "2024-01-01T11:00:10"));
    q.guard->done(SStatus());
    EXPECT_EQ(q.done.runs, 1);
    EXPECT_EQ(q.response.context().errcode(), 0);
    EXPECT_EQ(q.response.context().errmsg(), "ok");
    ASSERT_EQ(q.response.record_size(), 2);
    EXPECT_EQ(q.response.record(0).filename(), "a");
    EXPECT_EQ(q.response.record(0).start_time(), "2024-01-01 10:00:00");
    EXPECT_EQ(q.response.record(0).duration_s(), 1800);
    EXPECT_EQ(q.response.record(1).duration_s(), 10);
}

TEST(RecordProxy, PartsAndTimeoutsAfterCompletionChangeNothing) {
    Query q;
    q.guard->add_record(record("a", "2024-01-01T10:00:00", "2024-01-01T10:30:00"));
    q.guard->done(SStatus());
    ASSERT_EQ(q.done.runs, 1);
    // The device answers again, and then the query's timer fires: the collection is gone by now.
    q.guard->add_record(record("late", "2024-01-01T12:00:00", "2024-01-01T12:30:00"));
    q.guard->done(SStatus(22, "sip request timeout"));
    EXPECT_EQ(q.done.runs, 1);
    EXPECT_EQ(q.response.context().errcode(), 0);
    ASSERT_EQ(q.response.record_size(), 1);
    EXPECT_EQ(q.response.record(0).filename(), "a");
}

TEST(RecordProxy, FailureAnswersTheDeviceManagersStatusWithoutRecords) {
    Query q;
    q.guard->add_record(record("partial", "2024-01-01T10:00:00", "2024-01-01T10:30:00"));
    q.guard->done(SStatus(22, "sip request timeout"));
    EXPECT_EQ(q.done.runs, 1);
    EXPECT_EQ(q.response.context().errcode(), 22);
    EXPECT_EQ(q.response.context().errmsg(), "sip request timeout");
    EXPECT_EQ(q.response.record_size(), 0);
}

}  // namespace
