// The channel list's completion: one stream lookup per listed channel, the answer when the last one
// has come back (from whatever thread), stream information only on channels whose lookup succeeded.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "common/jz_response.h"
#include "gbs/GbsService.h"

namespace {

// Counts how often it runs and records how many slow lookups were still out at that moment.
class CountingDone : public google::protobuf::Closure {
public:
    void Run() override {
        finished_with_pending = pending_lookups.load();
        ++runs;
    }
    std::atomic<int> runs{0};
    std::atomic<int> pending_lookups{0};
    // Stays -1 until Run is called.
    int finished_with_pending = -1;
};

// Builds a successful list of n channels on device "dev" named ch0, ch1 and so on.
jz::ChannelOpResponse list_of(int n) {
    jz::ChannelOpResponse response;
    for (int i = 0; i < n; ++i) {
        jz::GbsChannel* c = response.add_channel();
        c->set_device_id("dev");
        c->set_id("ch" + std::to_string(i));
    }
    set_error(response.mutable_context(), SStatus());
    return response;
}

// Channels named in `live` answer a stream from a thread of their own after a while; the others answer
// "stream is not exist" at once on the caller's thread.
class FakeMedia {
public:
    FakeMedia(std::vector<std::string> live, CountingDone* done) : live_(std::move(live)), done_(done) {}
    // Joining every lookup thread here means leaving the test's scope waits for all slow answers.
    ~FakeMedia() {
        for (auto& t : threads_) t.join();
    }
    ChannelMediaQuery query() {
        return [this](const jz::GbsChannel& channel, jz::MediaOpResponse* answer, google::protobuf::Closure* done) {
            asked.push_back(channel.id());
            // A channel not in live fails at once on the caller's thread with code 4, so the
            // closure sees both synchronous and later completions.
            if (std::find(live_.begin(), live_.end(), channel.id()) == live_.end()) {
                set_error(answer->mutable_context(), SStatus(4, "stream is not exist"));
                done->Run();
                return;
            }
            // The counter rises before the thread starts and falls just before done->Run, so a
            // final Run that sees 0 came after every slow lookup.
            done_->pending_lookups++;
            const std::string id = channel.id();
            std::lock_guard<std::mutex> lock(mutex_);
            threads_.emplace_back([this, id, answer, done] {
                // The 100 ms delay makes the live answer arrive after the closure's own Run has
                // returned.
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
                set_error(answer->mutable_context(), SStatus());
                answer->mutable_info()->set_stream_ssrc("ssrc-" + id);
                answer->mutable_info()->set_flv("http://m/rtp/" + id + ".live.flv");
                done_->pending_lookups--;
                done->Run();
            });
        };
    }
    std::vector<std::string> asked;

private:
    std::vector<std::string> live_;
    CountingDone* done_;
    std::mutex mutex_;
    std::vector<std::thread> threads_;
};

// Of three channels only ch1 is live, so ch0 and ch2 fail at once and ch1 answers later from its
// own thread.
TEST(ChannelMediaClosure, OnlyChannelsWithALiveStreamGetMediaInfoAfterTheLastLookup) {
    CountingDone done;
    jz::ChannelOpResponse response = list_of(3);
    {
        FakeMedia media({"ch1"}, &done);
        (new ChannelMediaClosure(&response, &done, media.query()))->Run();
        EXPECT_EQ(media.asked, (std::vector<std::string>{"ch0", "ch1", "ch2"}));
    }  // joins the lookup thread
    ASSERT_EQ(done.runs, 1);
    // Zero shows the list's completion waited for the slow lookup instead of running when the
    // quick failures came back.
    EXPECT_EQ(done.finished_with_pending, 0);  // not before the slow lookup came back
    EXPECT_FALSE(response.channel(0).has_media_info());
    ASSERT_TRUE(response.channel(1).has_media_info());
    EXPECT_EQ(response.channel(1).media_info().stream_ssrc(), "ssrc-ch1");
    EXPECT_EQ(response.channel(1).media_info().flv(), "http://m/rtp/ch1.live.flv");
    EXPECT_FALSE(response.channel(2).has_media_info());
    EXPECT_EQ(response.context().err_code(), 0);
}

// With all eight channels live every lookup answers from a lookup thread, so the final completion
// runs there too.
TEST(ChannelMediaClosure, EveryChannelLiveFinishesOnALookupThread) {
    CountingDone done;
    jz::ChannelOpResponse response = list_of(8);
    {
        FakeMedia media({"ch0", "ch1", "ch2", "ch3", "ch4", "ch5", "ch6", "ch7"}, &done);
        (new ChannelMediaClosure(&response, &done, media.query()))->Run();
    }
    ASSERT_EQ(done.runs, 1);
    for (const auto& c : response.channel()) EXPECT_EQ(c.media_info().stream_ssrc(), "ssrc-" + c.id());
}

// A list carrying an error, and an empty list, each complete exactly once with no lookup asked.
TEST(ChannelMediaClosure, FailedListOrEmptyListAnswersAtOnceWithoutLookups) {
    for (const bool failed : {true, false}) {
        CountingDone done;
        jz::ChannelOpResponse response = failed ? list_of(2) : list_of(0);
        if (failed) set_error(response.mutable_context(), SStatus(-1, "device不存在"));
        FakeMedia media({}, &done);
        (new ChannelMediaClosure(&response, &done, media.query()))->Run();
        EXPECT_EQ(done.runs, 1) << failed;
        EXPECT_TRUE(media.asked.empty()) << failed;
    }
}

}  // namespace
