/*
 * Tests LogClean, which prunes glog files in FLAGS_log_dir to keep FLAGS_log_keep_count files per
 * severity, picking the oldest by the time stamp in the name. The tests check which names are
 * accepted and how files are ordered and stamps converted. They also check pruning of existing
 * files at construction and of new files seen by the watcher, and that removals and failed
 * removals are logged. Further cases cover the inactive state for an empty or missing directory,
 * and an ELF read of the library showing it needs only system runtime libraries.
 */
#include <elf.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gflags/gflags.h>
#include <glog/logging.h>
#include <gtest/gtest.h>

#include "hollin/LogClean.h"
#include "unit/common/log_capture.h"
#include "unit/common/temp_dir.h"

namespace {

// lstat, so a symbolic link counts by itself, whatever its target.
bool exists(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// Creates or truncates the file with one short line and returns its full path.
std::string touch(const std::string& dir, const std::string& name) {
    std::string path = dir + "/" + name;
    std::ofstream(path) << "x\n";
    return path;
}

// Always eight dot-separated parts; for example, ("INFO", "20240101-000000") gives
// "ambrelo.host.root.log.INFO.20240101-000000.4242".
std::string glog_name(const std::string& severity, const std::string& stamp) {
    return "ambrelo.host.root.log." + severity + "." + stamp + ".4242";
}

// Waits at most 5 s for `done`.
template <typename F>
bool eventually(F done) {
    // 500 rounds of 10 ms, then one last check.
    for (int i = 0; i < 500; ++i) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return done();
}

class HollinTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(dir_.path().empty());
        FLAGS_log_dir = dir_.path();
        FLAGS_log_keep_count = 3;
    }
    std::string path(const std::string& name) const { return dir_.path() + "/" + name; }

    // The saver puts back every flag the test changed, log_dir, log_keep_count and v included.
    gflags::FlagSaver saver_;
    TempDir dir_;
};

}  // namespace

TEST(HollinNames, OnlyGlogLogFileNames) {
    struct Case {
        const char* name;
        bool accepted;
    } cases[] = {
        {"ambrelo.host.root.log.INFO.20240501-080910.77", true},
        {"ambrelo.host.root.log.FATAL.20240501-080910.77", true},
        {"ambrelo.INFO", false},                                    // glog's symbolic link
        {"ambrelo.my.host.root.log.INFO.20240501-080910.77", false},  // host with dots: 8 parts
        {"ambrelo.host.root.txt.INFO.20240501-080910.77", false},
        {"ambrelo.host.root.log.DEBUG.20240501-080910.77", false},
        {"ambrelo.host.root.log.INFO.2024-05-01.77", false},
        {"ambrelo.host.root.log.INFO.20240501080910.77", false},
        {"a.b.c.d.e.f.g", false},
        {"notes.txt", false},
        {"..ambrelo.host.root.log.INFO.20240501-080910.77..", true},  // empty parts are skipped
    };
    // Every accepted name must yield host "host" and its stamp as time, even with the outer empty
    // parts.
    for (const auto& c : cases) {
        LogClean::LogFileInfo info;
        EXPECT_EQ(c.accepted, LogClean::parse_name(c.name, &info)) << c.name;
        if (c.accepted) {
            EXPECT_EQ("host", info.host);
            EXPECT_EQ("20240501-080910", info.time);
        }
    }
}

TEST(HollinNames, OldestOnTopAndTimeStamps) {
    // Whatever the push order, the earliest stamp must be on top.
    std::priority_queue<LogClean::LogFileInfo> q;
    for (const char* t : {"20240102-000000", "20231231-235959", "20240101-120000"}) q.push({"h", "INFO", t, t});
    EXPECT_EQ("20231231-235959", q.top().time);
    // TZ is pinned to UTC so the conversion does not depend on the machine: 2024-05-01 00:00 UTC
    // is 1714521600, plus 8 h 9 min 10 s (29350 s) gives 1714550950; a malformed stamp gives 0.
    setenv("TZ", "UTC0", 1);
    tzset();
    EXPECT_EQ(1714550950, to_time("20240501-080910"));
    EXPECT_EQ(0, to_time("2024-05-01"));
}

TEST_F(HollinTest, PrunesExistingThenNewFilesPerSeverityAndLeavesOthers) {
    // Modification times in the opposite order to the name stamps: the name decides.
    std::vector<std::string> info;
    // Created newest name first, so modification times run opposite to the stamps.
    for (const char* stamp : {"20240105-000000", "20240104-000000", "20240103-000000", "20240102-000000",
                              "20240101-000000"})
        info.push_back(touch(dir_.path(), glog_name("INFO", stamp)));
    std::string warning = touch(dir_.path(), glog_name("WARNING", "20230101-000000"));
    std::vector<std::string> others = {
        touch(dir_.path(), "notes.txt"),
        touch(dir_.path(), "ambrelo.host.root.log.DEBUG.20200101-000000.1"),
        touch(dir_.path(), "ambrelo.host.root.log.INFO.2020-01-01.1"),
        touch(dir_.path(), "a.b.c.d.INFO.20200101-000000.1"),
    };
    // glog's symbolic link to the newest file must survive every pruning below.
    ASSERT_EQ(0, symlink(info[0].c_str(), path("ambrelo.INFO").c_str()));

    LogClean clean;
    ASSERT_TRUE(clean.watching());
    // The two oldest by name went during construction.
    EXPECT_FALSE(exists(info[4]));
    EXPECT_FALSE(exists(info[3]));
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(exists(info[i])) << info[i];

    // A new INFO file pushes out the oldest remaining one.
    std::string newer = touch(dir_.path(), glog_name("INFO", "20240106-000000"));
    // A fourth INFO file makes the oldest remaining one, info[2], due.
    EXPECT_TRUE(eventually([&] { return !exists(info[2]); }));
    EXPECT_TRUE(exists(newer));

    // WARNING files have their own count.
    std::vector<std::string> warnings;
    // Three new WARNING files plus the old one make four, so only the old one goes; the INFO count
    // is untouched.
    for (const char* stamp : {"20240201-000000", "20240202-000000", "20240203-000000"})
        warnings.push_back(touch(dir_.path(), glog_name("WARNING", stamp)));
    EXPECT_TRUE(eventually([&] { return !exists(warning); }));
    for (const auto& w : warnings) EXPECT_TRUE(exists(w));
    EXPECT_TRUE(exists(info[0]));
    EXPECT_TRUE(exists(info[1]));

    // Other files, new ones too, are never touched.
    others.push_back(touch(dir_.path(), "ambrelo.host.root.log.TRACE.20000101-000000.1"));
    others.push_back(touch(dir_.path(), "zz.txt"));
    std::string last = touch(dir_.path(), glog_name("INFO", "20240107-000000"));
    // The fourth INFO file again removes the oldest, info[1].
    EXPECT_TRUE(eventually([&] { return !exists(info[1]); }));
    for (const auto& o : others) EXPECT_TRUE(exists(o)) << o;
    EXPECT_TRUE(exists(path("ambrelo.INFO")));
}

TEST_F(HollinTest, KeepCountZeroDeletesNothing) {
    // A keep count of 0 turns pruning off entirely.
    FLAGS_log_keep_count = 0;
    std::vector<std::string> files;
    for (int i = 0; i < 5; ++i) files.push_back(touch(dir_.path(), glog_name("INFO", "2024010" + std::to_string(i + 1) + "-000000")));
    LogClean clean;
    for (int i = 0; i < 5; ++i) files.push_back(touch(dir_.path(), glog_name("INFO", "2024020" + std::to_string(i + 1) + "-000000")));
    // Give the watcher time to see the new files; none may go.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    for (const auto& f : files) EXPECT_TRUE(exists(f)) << f;
}

TEST_F(HollinTest, RemovalsAndFailedRemovalsAreLoggedAsSuch) {
    // Verbosity is raised for the messages checked below and set back at the end.
    FLAGS_v = 3;
    LogCapture capture;
    LogClean clean;
    // Both files are made after construction, so only the watcher learns of them.
    std::string gone = touch(dir_.path(), glog_name("INFO", "20240101-000000"));
    // Wait until the watcher has filed it, then take it away behind its back.
    std::string second = touch(dir_.path(), glog_name("INFO", "20240102-000000"));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // The file the watcher has filed vanishes without its knowing, so its removal must fail.
    ASSERT_EQ(0, unlink(gone.c_str()));
    touch(dir_.path(), glog_name("INFO", "20240103-000000"));
    touch(dir_.path(), glog_name("INFO", "20240104-000000"));  // fourth: the vanished one is due
    EXPECT_TRUE(eventually([&] { return !capture.matching("remove old log fail: " + gone).empty(); }));
    EXPECT_TRUE(capture.matching("remove old log: " + gone).empty());

    // Now second, 03, 04 and 05 are left, so second is the oldest and is removed for real.
    touch(dir_.path(), glog_name("INFO", "20240105-000000"));  // now the second one goes for real
    EXPECT_TRUE(eventually([&] { return !capture.matching("remove old log: " + second).empty(); }));
    EXPECT_FALSE(exists(second));
    FLAGS_v = 0;
}

TEST_F(HollinTest, NoLogDirOrUnwatchableDirLeavesItInactive) {
    {
        FLAGS_log_dir = "";
        LogCapture capture;
        LogClean clean;
        EXPECT_FALSE(clean.watching());
        EXPECT_EQ(1u, capture.matching("log_dir is empty, remove logs is invalid").size());
    }
    {
        // A directory that does not exist cannot be watched.
        FLAGS_log_dir = dir_.path() + "/missing";
        LogCapture capture;
        LogClean clean;
        EXPECT_FALSE(clean.watching());
        EXPECT_EQ(1u, capture.matching("cannot watch " + FLAGS_log_dir + ", error: ").size());
    }
}

namespace {

// DT_NEEDED entries and DT_SONAME of a 64-bit ELF shared object.
struct DynamicInfo {
    std::string soname;
    std::vector<std::string> needed;
};

// Reads the whole file and checks the ELF magic and the 64-bit class, and that the section header
// table lies inside the image. Then it walks the first SHT_DYNAMIC section, whose sh_link names
// the string table, until DT_NULL or the section's end. It returns false when the file is not such
// an object or has no dynamic section.
bool read_dynamic(const std::string& file, DynamicInfo* out) {
    std::ifstream in(file, std::ios::binary);
    std::string img((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (img.size() < sizeof(Elf64_Ehdr) || img.compare(0, 4, ELFMAG) != 0 || img[EI_CLASS] != ELFCLASS64)
        return false;
    const auto* eh = reinterpret_cast<const Elf64_Ehdr*>(img.data());
    if (eh->e_shoff + static_cast<size_t>(eh->e_shnum) * sizeof(Elf64_Shdr) > img.size()) return false;
    const auto* sh = reinterpret_cast<const Elf64_Shdr*>(img.data() + eh->e_shoff);
    for (int i = 0; i < eh->e_shnum; ++i) {
        if (sh[i].sh_type != SHT_DYNAMIC) continue;
        const Elf64_Shdr& strtab = sh[sh[i].sh_link];
        const auto* dyn = reinterpret_cast<const Elf64_Dyn*>(img.data() + sh[i].sh_offset);
        for (size_t k = 0; k < sh[i].sh_size / sizeof(Elf64_Dyn) && dyn[k].d_tag != DT_NULL; ++k) {
            const char* name = img.data() + strtab.sh_offset + dyn[k].d_un.d_val;
            if (dyn[k].d_tag == DT_NEEDED) out->needed.push_back(name);
            if (dyn[k].d_tag == DT_SONAME) out->soname = name;
        }
        return true;
    }
    return false;
}

}  // namespace

TEST(HollinLibrary, DependsOnlyOnSystemRuntimeLibraries) {
    DynamicInfo info;
    ASSERT_TRUE(read_dynamic(HOLLIN_LIBRARY_PATH, &info)) << HOLLIN_LIBRARY_PATH;
    // The library must carry its own soname.
    EXPECT_EQ("libhollin.so", info.soname);
    const std::set<std::string> system = {"libc.so.6",     "libstdc++.so.6", "libm.so.6",   "libgcc_s.so.1",
                                          "libpthread.so.0", "libdl.so.2",   "librt.so.1", "ld-linux-x86-64.so.2"};
    // Sanitizer builds add their runtimes.
    auto sanitizer = [](const std::string& n) {
        return n.rfind("libasan.so", 0) == 0 || n.rfind("libubsan.so", 0) == 0 || n.rfind("libtsan.so", 0) == 0;
    };
    // An empty list would mean the dynamic section was not read as expected.
    EXPECT_FALSE(info.needed.empty());
    for (const auto& n : info.needed) EXPECT_TRUE(system.count(n) || sanitizer(n)) << "unexpected dependency " << n;
}
