#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gflags/gflags.h>
#include <glog/logging.h>
#include <gtest/gtest.h>

#include "common/kq_log.h"
#include "common/kq_log/buffered_log_files.h"
#include "temp_dir.h"

namespace {

using kq_log::BufferedLogger;

// Stands in for glog's file object: remembers every write and flush.
class FakeFile : public google::base::Logger {
public:
    struct Written {
        bool force;
        time_t timestamp;
        std::string text;
    };
    void Write(bool force_flush, time_t timestamp, const char* message, size_t length) override {
        writes.push_back({force_flush, timestamp, std::string(message, length)});
    }
    void Flush() override { ++flushes; }
    uint32_t LogSize() override { return 77; }

    std::string all() const {
        std::string out;
        for (const auto& w : writes) out += w.text;
        return out;
    }

    std::vector<Written> writes;
    int flushes = 0;
};

TEST(BufferedLogger, RecordsWaitForTheWriterAndLeaveAsOneForcedWrite) {
    FakeFile file;
    BufferedLogger logger(&file, 1 << 20);
    logger.Write(false, 100, "I one\n", 6);
    logger.Write(false, 101, "I two\n", 6);
    EXPECT_TRUE(file.writes.empty());
    EXPECT_EQ(logger.pending_bytes(), 12u);

    EXPECT_TRUE(logger.drain());
    ASSERT_EQ(file.writes.size(), 1u);
    EXPECT_TRUE(file.writes[0].force);
    EXPECT_EQ(file.writes[0].timestamp, 100);  // the first record's, which names a new file
    EXPECT_EQ(file.writes[0].text, "I one\nI two\n");
    EXPECT_EQ(logger.pending_bytes(), 0u);

    EXPECT_FALSE(logger.drain());  // nothing new, nothing written
    EXPECT_EQ(file.writes.size(), 1u);
    EXPECT_EQ(logger.LogSize(), 77u);
}

TEST(BufferedLogger, FatalRecordsAndGlogsLastFlushAreWrittenAtOnce) {
    struct Case {
        const char* name;
        bool force;
        std::string record;
    } cases[] = {
        {"fatal record", true, "F1213 boom\n"},
        {"glog's empty forced write before abort", true, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeFile file;
        BufferedLogger logger(&file, 1 << 20);
        logger.Write(false, 1, "I before\n", 9);
        logger.Write(c.force, 2, c.record.data(), c.record.size());
        EXPECT_EQ(file.all(), "I before\n" + c.record);
        EXPECT_EQ(file.flushes, 1);
    }
    // A warning is forced too, but only wakes the writer: the logging thread does not write.
    FakeFile file;
    BufferedLogger logger(&file, 1 << 20);
    logger.Write(true, 1, "W careful\n", 10);
    EXPECT_TRUE(file.writes.empty());
}

TEST(BufferedLogger, PastTheBoundRecordsAreDroppedCountedAndReported) {
    FakeFile file;
    BufferedLogger logger(&file, 16);
    logger.Write(false, 1, "I 0123456789\n", 13);
    logger.Write(false, 1, "I abcd\n", 7);  // 20 > 16: dropped
    logger.Write(false, 1, "I ab\n", 5);    // 18 > 16: dropped
    logger.Write(false, 1, "I\n", 2);       // 15: fits
    EXPECT_EQ(logger.dropped(), 2u);

    ASSERT_TRUE(logger.drain());
    EXPECT_EQ(file.all(), "I 0123456789\nI\nbuffered log: 2 records dropped while the file fell behind\n");

    // The count is reported once; a later drop is reported as the difference.
    logger.Write(false, 1, "I 0123456789abcdef\n", 19);
    logger.Write(false, 1, "I ok\n", 5);
    ASSERT_TRUE(logger.drain());
    EXPECT_EQ(file.writes.back().text, "I ok\nbuffered log: 1 records dropped while the file fell behind\n");
    EXPECT_EQ(logger.dropped(), 3u);
}

TEST(BufferedLogger, TheWriterIsCalledOncePerDueBatch) {
    FakeFile file;
    int calls = 0;
    BufferedLogger logger(&file, 400, [&calls] { ++calls; });  // due at 100 bytes
    const std::string line(30, 'x');
    for (int i = 0; i < 3; ++i) logger.Write(false, 1, line.data(), line.size());
    EXPECT_EQ(calls, 0);  // 90 bytes: the interval will take them
    logger.Write(false, 1, line.data(), line.size());
    EXPECT_EQ(calls, 1);
    for (int i = 0; i < 5; ++i) logger.Write(i == 2, 1, line.data(), line.size());
    EXPECT_EQ(calls, 1);  // already due: no second wake-up for the same batch

    logger.drain();
    logger.Write(true, 1, "W x\n", 4);  // a forced record makes the next batch due at once
    EXPECT_EQ(calls, 2);
}

// Installed in front of glog's files: records of many threads all reach the files, each once and in
// each thread's order, warnings in the warning file as well, within the writer's interval.
TEST(BufferedLogFiles, ManyThreadsRecordsReachGlogsFiles) {
    TempDir dir;
    ASSERT_FALSE(dir.path().empty());
    FLAGS_log_dir = dir.path();
    FLAGS_logtostderr = false;
    FLAGS_alsologtostderr = false;
    FLAGS_stderrthreshold = google::GLOG_FATAL;
    if (!google::IsGoogleLoggingInitialized()) google::InitGoogleLogging("buffered_log_test");
    kq_log::install_buffered_log_files(20, size_t(64) << 20);

    constexpr int kThreads = 8;
    constexpr int kLines = 3000;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t] {
            for (int i = 0; i < kLines; ++i) LOG(INFO) << "line t" << t << " n" << i << " end";
        });
    }
    for (auto& th : threads) th.join();
    LOG(WARNING) << "a warning line";
    CGLOG_INFO("cglog %d", 42);

    auto read = [&dir](const char* severity) {
        std::string text;
        for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
            const std::string name = entry.path().filename().string();
            if (entry.is_symlink() || name.find(std::string(".") + severity + ".") == std::string::npos) continue;
            std::ifstream in(entry.path());
            std::stringstream s;
            s << in.rdbuf();
            text += s.str();
        }
        return text;
    };
    // No explicit flush: the writer's interval brings the last record to the file.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (read("INFO").find("cglog 42") == std::string::npos && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    kq_log::flush_buffered_log_files();

    const std::string info = read("INFO");
    std::map<int, int> next;  // thread -> next line expected
    std::istringstream lines(info);
    std::string line;
    int seen = 0;
    while (std::getline(lines, line)) {
        const size_t at = line.find("line t");
        if (at == std::string::npos) continue;
        int t = -1, n = -1;
        ASSERT_EQ(std::sscanf(line.c_str() + at, "line t%d n%d end", &t, &n), 2) << line;
        ASSERT_EQ(n, next[t]) << "thread " << t << " out of order or repeated";
        ++next[t];
        ++seen;
    }
    EXPECT_EQ(seen, kThreads * kLines);
    EXPECT_NE(info.find("a warning line"), std::string::npos);
    EXPECT_NE(info.find("cglog 42"), std::string::npos);
    EXPECT_NE(read("WARNING").find("a warning line"), std::string::npos);
    EXPECT_EQ(kq_log::buffered_log_files_dropped(), 0u);
}

}  // namespace
