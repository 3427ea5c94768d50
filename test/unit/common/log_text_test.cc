// Values in log records: escaped in the house routes, the code's own text kept as written.
#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <string>

#include <glog/logging.h>
#include <gtest/gtest.h>

#include "common/kq_log.h"
#include "common/kq_log/log_text.h"
#include "log_capture.h"

namespace {

std::string escaped(const std::string& text) {
    std::string out;
    kq_log::append_escaped(out, text);
    return out;
}

std::string format(size_t size, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
std::string format(size_t size, const char* fmt, ...) {
    std::string buf(size, '#');
    va_list ap;
    va_start(ap, fmt);
    const size_t n = kq_log::format_escaped(&buf[0], size, fmt, ap);
    va_end(ap);
    EXPECT_EQ('\0', buf[n]);
    return buf.substr(0, n);
}

// The text of the only record written; what follows "() => " up to the colour's end.
std::string only_record_text(LogCapture& capture) {
    auto records = capture.records();
    EXPECT_EQ(1u, records.size());
    if (records.size() != 1) return "";
    const std::string& r = records[0].text;
    const size_t start = r.find("() => ") + 6;
    return r.substr(start, r.rfind("\033[0m") - start);
}

}  // namespace

TEST(LogText, ValuesAreEscapedReadablyAndUnambiguously) {
    struct Case {
        const char* what;
        std::string in;
        std::string out;
    } cases[] = {
        {"CR LF", "34020000001320000061\r\nE1214 06:00:00.000000 99999 forged.cc:1] FORGED",
         "34020000001320000061\\r\\nE1214 06:00:00.000000 99999 forged.cc:1] FORGED"},
        {"tab", "a\tb", "a\\tb"},
        {"ESC", "\033[31mred\033[0m", "\\x1b[31mred\\x1b[0m"},
        {"other C0 and DEL", std::string("\x01\x1f\x7f", 3), "\\x01\\x1f\\x7f"},
        {"NUL", std::string("a\0b", 3), "a\\x00b"},
        {"backslash stays distinguishable", "a\\nb\\", "a\\\\nb\\\\"},
        {"UTF-8 untouched", "设备离线:摄像机 É", "设备离线:摄像机 É"},
        {"plain", "34020000001320000061", "34020000001320000061"},
        {"empty", "", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.out, escaped(c.in)) << c.what;
        EXPECT_EQ(c.in != c.out, kq_log::needs_escape(c.in)) << c.what;
    }
}

TEST(LogText, EveryByteAtEveryPlaceOfAWordIsFound) {
    // The scan reads eight bytes at a time: each byte value, at each place of a word and of the tail.
    for (int b = 0; b < 256; ++b) {
        const char c = static_cast<char>(b);
        for (size_t at = 0; at < 19; ++at) {
            std::string text(19, 'a');
            text[at] = c;
            ASSERT_EQ(kq_log::escaped_in_log(c), kq_log::needs_escape(text)) << b << " at " << at;
        }
    }
    // UTF-8 around a control: the control is still found.
    EXPECT_TRUE(kq_log::needs_escape("设备离线设备离线设备"));
    EXPECT_FALSE(kq_log::needs_escape("设备离线设备离线设备"));
}

TEST(LogText, FormatKeepsItsOwnTextAndEscapesEveryValue) {
    EXPECT_EQ("\033[32mID[a\\r\\nb]\033[0m\n", format(256, "\033[32mID[%s]\033[0m\n", "a\r\nb"));
    EXPECT_EQ("x=7 y=-3 'ab   ' '   cd' 'abc' Z 65535 -9000000000 42 1.50 ff 0X1F 100%",
              format(256, "x=%d y=%i '%-5s' '%5s' '%.3s' %c %hu %lld %zu %.2f %x %#X 100%%", 7, -3, "ab", "cd",
                     "abcdef", 'Z', static_cast<unsigned short>(65535), -9000000000LL, static_cast<size_t>(42),
                     1.5, 255, 31));
    // The same conversions with a value to escape among them: the walk must fetch each as the fast
    // path does.
    EXPECT_EQ("x=7 ' a\\nb' '\\x1b' 65535 -9000000000 42 1.50 ff 0X1F   9 100% a\\\\",
              format(256, "x=%d '%4s' '%c' %hu %lld %zu %.2f %x %#X %*d 100%% %s", 7, "a\nb", '\033',
                     static_cast<unsigned short>(65535), -9000000000LL, static_cast<size_t>(42), 1.5, 255, 31, 3,
                     9, "a\\"));
    errno = ENOENT;
    EXPECT_EQ(std::string("\\r ") + std::strerror(ENOENT), format(256, "%s %m", "\r"));
}

TEST(LogText, LongTextIsCutNeverInsideAnEscape) {
    struct Case {
        size_t size;
        std::string value;
        std::string out;
    } cases[] = {
        {8, "abcdefghij", "abcdefg"},    // as vsnprintf: size - 1 characters
        {8, "abcde\r\n", "abcde\\r"},    // "\n" would need two more
        {8, "abcdef\033", "abcdef"},     // "\x1b" does not fit whole
        {8, "ab\ncdefg", "ab\\ncde"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.out, format(c.size, "%s", c.value.c_str())) << c.value;
    // The format's own text after a cut value is not written either: the record is a prefix.
    EXPECT_EQ("[abcde", format(8, "[%s]tail", "abcde\n"));
}

TEST(LogText, CglogEscapesValuesKeepsItsFormatAndCutsAt16382) {
    {
        LogCapture capture;
        CGLOG_WARN("注册响应 ID[%s] Port[%hu]", "3402\r\nE1214 06:00:00.000000 99999 forged.cc:1] FORGED",
                   static_cast<unsigned short>(5060));
        EXPECT_EQ("注册响应 ID[3402\\r\\nE1214 06:00:00.000000 99999 forged.cc:1] FORGED] Port[5060]",
                  only_record_text(capture));
    }
    {
        LogCapture capture;
        CGLOG_WARN("\n%s", "v=0\r\no=- 0 0 IN IP4 127.0.0.1\r\n");
        EXPECT_EQ("\nv=0\\r\\no=- 0 0 IN IP4 127.0.0.1\\r\\n", only_record_text(capture));
    }
    {
        // Every value escaped doubles: cut at 16382 characters, on an escape's edge.
        LogCapture capture;
        const std::string newlines(10000, '\n');
        CGLOG_INFO("%s", newlines.c_str());
        const std::string text = only_record_text(capture);
        EXPECT_EQ(16382u, text.size());
        EXPECT_EQ(std::string::npos, text.find('\n'));
    }
}

TEST(LogText, WrapperEscapesValuesAndKeepsItsLiterals) {
    LogCapture capture;
    const std::string id = "3402\n#";
    const char* pointer = "p\rq";
    char filled[8] = "a\033b";
    KQLOG_WARN << "## 设备 INVITE \nFROM:" << id << " " << pointer << " " << filled << " " << '\t' << " " << 42
               << " " << std::string_view("sv\x01");
    EXPECT_EQ("## 设备 INVITE \nFROM:3402\\n# p\\rq a\\x1bb \\t 42 sv\\x01", only_record_text(capture));
    auto records = capture.records();
    ASSERT_EQ(1u, records.size());
    // The record's own colour and tag are intact.
    EXPECT_EQ(0u, records[0].text.find("\033[33mKQLOG[ "));
    EXPECT_EQ(records[0].text.size() - 4, records[0].text.rfind("\033[0m"));
}
