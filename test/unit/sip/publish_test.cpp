/*
 * Tests how KqSipContextManager delivers published events. Filters run on the publishing thread,
 * and the accepting handlers then run elsewhere. TestHandler records the thread id of each step.
 * It counts how many runs started and how many finished, using Counter objects. Its optional
 * wait_for pointer can make two handlers block until each sees the other start. The tests cover
 * unhandled-event logging, a handler released before publishing, a handler subscribed twice,
 * stop_handling while a handler still runs, subscribing from inside a handler, and the lock held
 * while filters run.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "log_capture.h"
#include "sip/KqSipContextManager.h"
#include "sip_test_util.h"

namespace {

using sipstack::EventType;

// Accepts the events its predicate accepts; records where its filter and handler ran.
class TestHandler : public KqSipEventHandlerInterface {
public:
    explicit TestHandler(EventType accept) : accept_(accept) {}

    // Stores the calling thread's id on every call, then accepts only an event whose int type
    // equals accept_.
    bool sip_message_filter(const std::shared_ptr<KqSipEvent>& event) override {
        filter_thread = std::this_thread::get_id();
        return event->getEventType() == static_cast<int>(accept_);
    }
    // started is added before the optional wait, so a partner blocked on it can go on. calls is
    // added only after the wait returns, so started counts runs entered and calls counts runs
    // finished.
    void on_exosip_message_new(const std::shared_ptr<KqSipEvent>&) override {
        handler_thread = std::this_thread::get_id();
        started.add();
        // The wait is bounded. rendezvous_ok keeps whether the other counter reached 1 in time, so
        // a missing partner fails the test instead of hanging it.
        if (wait_for != nullptr) rendezvous_ok = wait_for->wait_for(1);
        calls.add();
    }

    // These are atomic because handler tasks write them and the test thread reads them.
    std::atomic<std::thread::id> filter_thread{};
    std::atomic<std::thread::id> handler_thread{};
    Counter started;
    Counter calls;
    Counter* wait_for = nullptr;  // when set, the handler waits (bounded) for that counter
    std::atomic<bool> rendezvous_ok{false};

private:
    EventType accept_;
};

class PublishTest : public ::testing::Test {
protected:
    KqSipContextManager manager;
};

TEST_F(PublishTest, EveryAcceptingHandlerRunsOnceOnItsOwnTask) {
    auto a = std::make_shared<TestHandler>(EventType::kMessageNew);
    auto b = std::make_shared<TestHandler>(EventType::kMessageNew);
    // Each waits until the other has started: both finish only if they run at the same time.
    a->wait_for = &b->started;
    b->wait_for = &a->started;
    manager.subscribe(a);
    manager.subscribe(b);

    LogCapture log;
    // The empty string is the event's payload. The handlers accept by event type only.
    manager.publish(make_event(EventType::kMessageNew, ""));
    // Filters ran here, on the publishing thread.
    EXPECT_EQ(a->filter_thread.load(), std::this_thread::get_id());
    EXPECT_EQ(b->filter_thread.load(), std::this_thread::get_id());

    // Waiting for calls comes before reading rendezvous_ok, because each handler sets that flag
    // just before it adds to calls.
    ASSERT_TRUE(a->calls.wait_for(1));
    ASSERT_TRUE(b->calls.wait_for(1));
    EXPECT_TRUE(a->rendezvous_ok);
    EXPECT_TRUE(b->rendezvous_ok);
    EXPECT_NE(a->handler_thread.load(), std::this_thread::get_id());
    // Different thread ids for the two handlers, together with both rendezvous flags, show that
    // each handler had its own task.
    EXPECT_NE(a->handler_thread.load(), b->handler_thread.load());
    EXPECT_EQ(log.count("消息未处理"), 0);
    // The pause leaves time for any late second delivery to show up in the counts below.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(a->calls.get(), 1);
    EXPECT_EQ(b->calls.get(), 1);
}

TEST_F(PublishTest, UnhandledEventIsLoggedWithItsDescription) {
    auto h = std::make_shared<TestHandler>(EventType::kCallInvite);
    manager.subscribe(h);
    LogCapture log;
    auto ev = make_event(EventType::kMessageNew, "");
    manager.publish(ev);
    // The warning is the fixed prefix, one space, then the event's describe() text, logged once at
    // warning level.
    EXPECT_EQ(log.count("消息未处理 " + ev->describe(), google::GLOG_WARNING), 1);
    // A short bounded wait that is expected to expire: the filter rejected this event type, so the
    // handler never runs.
    EXPECT_FALSE(h->calls.wait_for(1, 100));
}

TEST_F(PublishTest, ReleasedHandlerIsDroppedWithoutBeingCalled) {
    auto h = std::make_shared<TestHandler>(EventType::kMessageNew);
    manager.subscribe(h);
    std::weak_ptr<TestHandler> weak = h;
    h.reset();
    // Confirms that subscribe kept no strong reference. Otherwise the handler would still be alive
    // and would be called.
    ASSERT_TRUE(weak.expired());
    LogCapture log;
    manager.publish(make_event(EventType::kMessageNew, ""));
    // The expired handler is not called, so the event counts as unhandled and is warned about
    // once.
    EXPECT_EQ(log.count("消息未处理", google::GLOG_WARNING), 1);
}

TEST_F(PublishTest, SubscribedTwiceIsCalledTwiceAndUnsubscribeRemovesBoth) {
    auto h = std::make_shared<TestHandler>(EventType::kMessageNew);
    manager.subscribe(h);
    manager.subscribe(h);
    manager.publish(make_event(EventType::kMessageNew, ""));
    // Both entries of the same handler get a call: 1 + 1 = 2.
    ASSERT_TRUE(h->calls.wait_for(2));

    manager.unsubscribe(h);
    LogCapture log;
    manager.publish(make_event(EventType::kMessageNew, ""));
    // A single unsubscribe removed both entries, so the next event is unhandled.
    EXPECT_EQ(log.count("消息未处理", google::GLOG_WARNING), 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(h->calls.get(), 2);
}

// Shutdown stops the handling of SIP: a handler already running is waited for (up to the limit), and
// an event published afterwards reaches no handler and is not even reported as unhandled.
TEST_F(PublishTest, StoppedHandlingWaitsForRunningHandlersAndDropsLaterEvents) {
    auto h = std::make_shared<TestHandler>(EventType::kMessageNew);
    Counter release;
    h->wait_for = &release;
    manager.subscribe(h);
    manager.publish(make_event(EventType::kMessageNew, ""));
    ASSERT_TRUE(h->started.wait_for(1));
    // With a 50 ms limit and the handler blocked on release, stop_handling returns false. Handling
    // still ends: the publishes below reach no handler.
    EXPECT_FALSE(manager.stop_handling(50)) << "the running handler was not waited for";

    LogCapture log;
    manager.publish(make_event(EventType::kMessageNew, ""));
    manager.publish(make_event(EventType::kCallInvite, ""));  // one nobody takes
    // Lets the running handler finish its wait, so the longer stop below can succeed.
    release.add();
    EXPECT_TRUE(manager.stop_handling(5000));
    EXPECT_EQ(h->calls.get(), 1);
    // The handler saw release inside its bounded wait, rather than timing out.
    EXPECT_TRUE(h->rendezvous_ok);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(h->started.get(), 1) << "an event published after the stop was handled";
    EXPECT_EQ(log.count("消息未处理"), 0);
}

TEST_F(PublishTest, HandlerMaySubscribeFromItsTask) {
    // A handler runs off the publishing thread, without the handler mutex: it may subscribe.
    struct Subscriber : KqSipEventHandlerInterface {
        KqSipContextManager* m = nullptr;
        std::shared_ptr<TestHandler> other;
        Counter done;
        void on_exosip_message_new(const std::shared_ptr<KqSipEvent>&) override {
            m->subscribe(other);
            // done is added only after subscribe returns, so the wait below shows subscribe
            // completed on the handler's task.
            done.add();
        }
    };
    auto s = std::make_shared<Subscriber>();
    s->m = &manager;
    s->other = std::make_shared<TestHandler>(EventType::kMessageNew);
    manager.subscribe(s);
    manager.publish(make_event(EventType::kMessageNew, ""));
    ASSERT_TRUE(s->done.wait_for(1));
    // Removes s so that the next publish can only reach the newly subscribed handler.
    manager.unsubscribe(s);
    manager.publish(make_event(EventType::kMessageNew, ""));
    EXPECT_TRUE(s->other->calls.wait_for(1));
}

}  // namespace

namespace {

// Filters run with the handler mutex held: a subscribe from another thread waits for them.
TEST(PublishLocking, SubscribeWaitsForARunningFilter) {
    KqSipContextManager manager;
    struct SlowFilter : KqSipEventHandlerInterface {
        Counter entered;
        std::atomic<bool> subscribe_finished_during_filter{false};
        std::atomic<bool>* subscribed = nullptr;
        // Holds the filter step for 200 ms, then samples the flag. If subscribe were not blocked
        // by the filter, the other thread would have set the flag well within that time.
        bool sip_message_filter(const std::shared_ptr<KqSipEvent>&) override {
            entered.add();
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            subscribe_finished_during_filter = subscribed->load();
            // Returning false means no handler task starts for this event.
            return false;
        }
    };
    std::atomic<bool> subscribed{false};
    auto slow = std::make_shared<SlowFilter>();
    slow->subscribed = &subscribed;
    manager.subscribe(slow);

    std::thread publisher([&] { manager.publish(make_event(EventType::kMessageNew, "")); });
    // The second thread starts only once the filter is inside its sleep, so its subscribe is sure
    // to overlap it.
    ASSERT_TRUE(slow->entered.wait_for(1));
    std::thread other([&] {
        manager.subscribe(std::make_shared<TestHandler>(EventType::kMessageNew));
        subscribed = true;
    });
    publisher.join();
    other.join();
    // The flag was still false when the filter finished, yet subscribe did complete afterwards.
    EXPECT_FALSE(slow->subscribe_finished_during_filter);
    EXPECT_TRUE(subscribed);
}

}  // namespace
