// The catalog queries of channel lists: one in flight per device, whatever the number of lists.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "gbs/CatalogRefresh.h"
#include "gbs/ResponseGuards.h"

namespace {

// A device side that holds each query's completion until the test answers it; an "offline" device
// completes the query inside the send, as the device manager does.
struct Devices {
    std::vector<std::string> sent;
    std::map<std::string, std::vector<google::protobuf::Closure*>> open;
    std::string offline;

    std::shared_ptr<CatalogRefresh> refresh() {
        return std::make_shared<CatalogRefresh>([this](const std::string& id, google::protobuf::Closure* done) {
            sent.push_back(id);
            if (id == offline) {
                done->Run();
                return;
            }
            open[id].push_back(done);
        });
    }
    void answer(const std::string& id) {
        auto waiting = std::move(open[id]);
        open.erase(id);
        for (auto* done : waiting) done->Run();
    }
};

TEST(CatalogRefresh, OneQueryPerDeviceInFlightThenAskedAgain) {
    Devices devices;
    auto refresh = devices.refresh();
    const struct {
        const char* step;  // "ask D" or "answer D"
        bool sent;         // for an ask: whether a query went out
    } steps[] = {
        {"ask a", true},    {"ask a", false}, {"ask b", true}, {"ask a", false},
        {"answer a", false}, {"ask a", true}, {"ask b", false}, {"answer b", false}, {"ask b", true},
    };
    size_t expect_sent = 0;
    for (const auto& s : steps) {
        const std::string step = s.step;
        const std::string id = step.substr(step.find(' ') + 1);
        if (step.rfind("ask", 0) == 0) {
            EXPECT_EQ(refresh->ask(id), s.sent) << step;
            if (s.sent) ++expect_sent;
        } else {
            devices.answer(id);
        }
        EXPECT_EQ(devices.sent.size(), expect_sent) << step;
    }
    EXPECT_EQ(devices.sent, (std::vector<std::string>{"a", "b", "a", "b"}));
    EXPECT_EQ(refresh->in_flight(), 2u);
    devices.answer("a");
    devices.answer("b");
    EXPECT_EQ(refresh->in_flight(), 0u);
}

TEST(CatalogRefresh, QueryThatCompletesWhileBeingSentLeavesNothingInFlight) {
    Devices devices;
    devices.offline = "gone";
    auto refresh = devices.refresh();
    EXPECT_TRUE(refresh->ask("gone"));
    EXPECT_TRUE(refresh->ask("gone"));  // not held back by the first, which has completed
    EXPECT_EQ(refresh->in_flight(), 0u);
}

TEST(CatalogRefresh, QueryInFlightKeepsItAliveAndCompletesLater) {
    Devices devices;
    auto refresh = devices.refresh();
    ASSERT_TRUE(refresh->ask("a"));
    std::weak_ptr<CatalogRefresh> weak = refresh;
    refresh.reset();
    EXPECT_FALSE(weak.expired());
    // The answer comes on another thread after the service is gone.
    std::thread([&] { devices.answer("a"); }).join();
    EXPECT_TRUE(weak.expired());
}

// The device manager hands the completion to a guard; when the query is dropped unanswered (its
// time-out never fires because the gateway stops), letting the guard go completes it: the device is no
// longer in flight and nothing of the refresh is left behind.
TEST(CatalogRefresh, QueryDroppedUnansweredReleasesEverything) {
    std::vector<std::shared_ptr<CatalogResponseGuard>> pending;
    auto refresh = std::make_shared<CatalogRefresh>([&](const std::string&, google::protobuf::Closure* done) {
        pending.push_back(std::make_shared<CatalogResponseGuard>(nullptr, done));
    });
    ASSERT_TRUE(refresh->ask("a"));
    EXPECT_EQ(refresh->in_flight(), 1u);
    std::weak_ptr<CatalogRefresh> weak = refresh;
    refresh.reset();
    EXPECT_FALSE(weak.expired());
    pending.clear();
    EXPECT_TRUE(weak.expired());
}

}  // namespace
