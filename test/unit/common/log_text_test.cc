// Values in log records: escaped in the house routes, the code's own text kept as written.
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include <glog/logging.h>
#include <gtest/gtest.h>

#include "common/kq_log.h"
#include "common/kq_log/log_text.h"
#include "common/text_controls.h"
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
        {"four-byte UTF-8 and the last code point untouched", "\xf0\x9f\x93\xb7 \xf4\x8f\xbf\xbf",
         "\xf0\x9f\x93\xb7 \xf4\x8f\xbf\xbf"},
        {"next line, CSI and the other C1 controls", "a\xc2\x85n\xc2\x9b[31m\xc2\x80\xc2\x9f",
         "a\\u0085n\\u009b[31m\\u0080\\u009f"},
        {"no-break space is no C1 control", "a\xc2\xa0z", "a\xc2\xa0z"},
        {"line and paragraph separators", "设备\xe2\x80\xa8I1214 x\xe2\x80\xa9", "设备\\u2028I1214 x\\u2029"},
        {"their neighbours untouched", "\xe2\x80\xa7\xe2\x80\xaa", "\xe2\x80\xa7\xe2\x80\xaa"},
        {"raw next line and CSI bytes", "a\x85n\x9b[31m", "a\\x85n\\x9b[31m"},
        {"stray continuation after a character", "设\xae", "设\\xae"},
        {"overlong", "\xc0\xaf\xc1\xbf\xe0\x80\xaf\xf0\x80\x80\xaf",
         "\\xc0\\xaf\\xc1\\xbf\\xe0\\x80\\xaf\\xf0\\x80\\x80\\xaf"},
        {"surrogate", "\xed\xa0\x80", "\\xed\\xa0\\x80"},
        {"past U+10FFFF and bytes no sequence starts with", "\xf4\x90\x80\x80\xf5\xfe\xff",
         "\\xf4\\x90\\x80\\x80\\xf5\\xfe\\xff"},
        {"truncated at the end", "ab\xe8\xae", "ab\\xe8\\xae"},
        {"truncated before ASCII and before a character", "\xe8\xaex\xe8设", "\\xe8\\xaex\\xe8设"},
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
    // A byte with its high bit set, alone, is no UTF-8.
    for (int b = 0; b < 256; ++b) {
        const char c = static_cast<char>(b);
        for (size_t at = 0; at < 19; ++at) {
            std::string text(19, 'a');
            text[at] = c;
            ASSERT_EQ(kq_log::escaped_in_log(c) || b >= 0x80, kq_log::needs_escape(text))
                << b << " at " << at;
        }
    }
    // Sequences at each place, across a word's edge too, after ASCII and after other UTF-8.
    struct Case {
        const char* seq;
        bool escaped;
    } cases[] = {
        {"设", false},      {"\xc2\xa0", false},    {"\xf0\x9f\x93\xb7", false},
        {"\xc2\x85", true}, {"\xe2\x80\xa8", true}, {"\xe2\x80\xa9", true},
        {"\xe8\xae", true}, {"\xed\xa0\x80", true}, {"\xf0\x9f\x93", true},
        {"\xbf", true},     {"\x1b", true},
    };
    for (const auto& c : cases) {
        for (const char* around : {"a", "é", "设"}) {
            for (size_t at = 0; at < 20; ++at) {
                std::string text;
                while (text.size() < at) text += around;
                text += c.seq;
                while (text.size() < 40) text += around;
                ASSERT_EQ(c.escaped, kq_log::needs_escape(text)) << text;
            }
        }
    }
    // UTF-8 around a control: the control is still found.
    EXPECT_TRUE(kq_log::needs_escape("设备离线设备离线设备"));
    EXPECT_FALSE(kq_log::needs_escape("设备离线设备离线设备"));
}

// Every code point as UTF-8 encodes it, and every pair of bytes that starts with a high one: what the
// escaping keeps is exactly the well-formed UTF-8 outside C1, U+2028 and U+2029; and the characters
// it escapes are exactly those a device id is refused for.
TEST(LogText, EscapingKeepsExactlyWellFormedUtf8OutsideTheLineBreakers) {
    auto utf8 = [](uint32_t cp) {
        std::string s;
        if (cp < 0x800) {
            s += static_cast<char>(0xc0 | (cp >> 6));
        } else if (cp < 0x10000) {
            s += static_cast<char>(0xe0 | (cp >> 12));
            s += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
        } else {
            s += static_cast<char>(0xf0 | (cp >> 18));
            s += static_cast<char>(0x80 | ((cp >> 12) & 0x3f));
            s += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
        }
        s += static_cast<char>(0x80 | (cp & 0x3f));
        return s;
    };
    for (uint32_t cp = 0x80; cp <= 0x10ffff; ++cp) {
        const std::string text = utf8(cp);
        const bool surrogate = cp >= 0xd800 && cp <= 0xdfff;
        const bool breaker = cp <= 0x9f || cp == 0x2028 || cp == 0x2029;
        ASSERT_EQ(surrogate || breaker, kq_log::needs_escape(text)) << std::hex << cp;
        ASSERT_EQ(breaker, text_controls::has_control(text)) << std::hex << cp;
        if (breaker) {
            char want[8];
            std::snprintf(want, sizeof(want), "\\u%04x", static_cast<unsigned>(cp));
            ASSERT_EQ(want, escaped(text)) << std::hex << cp;
        } else if (surrogate) {
            ASSERT_EQ(12u, escaped(text).size()) << std::hex << cp;  // \xHH three times
        }
    }
    for (int b1 = 0x80; b1 < 0x100; ++b1) {
        for (int b2 = 0; b2 < 0x100; ++b2) {
            const std::string text{static_cast<char>(b1), static_cast<char>(b2)};
            const bool well_formed = b1 >= 0xc2 && b1 <= 0xdf && b2 >= 0x80 && b2 <= 0xbf;
            ASSERT_EQ(!well_formed || (b1 == 0xc2 && b2 < 0xa0), kq_log::needs_escape(text))
                << b1 << " " << b2;
            if (!well_formed) {
                char want[8];
                std::snprintf(want, sizeof(want), "\\x%02x", static_cast<unsigned>(b1));
                ASSERT_EQ(want, escaped(text).substr(0, 4)) << b1 << " " << b2;
            }
        }
    }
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
        {8, "abcde\xc2\x85", "abcde"},  // "\u0085" does not fit whole
        {8, "ab\x85wxyzv", "ab\\x85w"},
        {8, "abcde设x", "abcde"},  // nor does the character
        {8, "abcd设x", "abcd设"},
        {9, "a\rbcd设", "a\\rbcd"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.out, format(c.size, "%s", c.value.c_str())) << c.value;
    // Nor is a character of the format's own text cut.
    EXPECT_EQ("设", format(6, "设备%s", "\n"));
    EXPECT_EQ("设", format(6, "设备%s", "x"));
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
        LogCapture capture;
        CGLOG_WARN("设备[%s] %s", "3402\xe2\x80\xa8I1214", "\x9b[2J");
        EXPECT_EQ("设备[3402\\u2028I1214] \\x9b[2J", only_record_text(capture));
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
               << " " << std::string_view("sv\x01") << " " << std::string("\xc2\x85\x85");
    EXPECT_EQ("## 设备 INVITE \nFROM:3402\\n# p\\rq a\\x1bb \\t 42 sv\\x01 \\u0085\\x85",
              only_record_text(capture));
    auto records = capture.records();
    ASSERT_EQ(1u, records.size());
    // The record's own colour and tag are intact.
    EXPECT_EQ(0u, records[0].text.find("\033[33mKQLOG[ "));
    EXPECT_EQ(records[0].text.size() - 4, records[0].text.rfind("\033[0m"));
}
