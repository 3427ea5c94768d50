/*
 * Table-driven tests for the common helpers: iconv-based conversion, Base64, hex, string
 * utilities, random strings, big- and little-endian byte access, SSRC hex/decimal conversion, and
 * time parsing and formatting. Log, stdout and stderr capture pin the exact diagnostics some
 * helpers emit on failure. The time tests run under the FixedZone fixture. Its SetUp pins TZ to a
 * fixed UTC+8 zone, and its TearDown restores the previous TZ or its absence, so local-time
 * results do not depend on the host.
 */
#include <stdlib.h>
#include <time.h>

#include <set>
#include <string>

#include <gtest/gtest.h>

#include "common/jz_bytes.h"
#include "common/jz_codecvt.h"
#include "common/jz_encode.h"
#include "common/jz_ssrc.h"
#include "common/jz_string.h"
#include "common/jz_time.h"
#include "log_capture.h"

namespace {

const std::string kZhUtf8 = "\xe4\xb8\xad\xe6\x96\x87";  // 中文
// The GB2312 bytes that the conversion tests pair with kZhUtf8 in both directions.
const std::string kZhGbk = "\xd6\xd0\xce\xc4";

}  // namespace

// Encoding names are accepted in any case. Bytes invalid in the source encoding are dropped and
// the rest converted.
TEST(Jziconv, ConversionTable) {
    struct Case {
        std::string text, from, to, want;
    } cases[] = {
        {kZhUtf8, "UTF-8", "GB2312", kZhGbk},
        {kZhGbk, "GB2312", "UTF-8", kZhUtf8},
        {kZhGbk, "gbk", "utf-8", kZhUtf8},
        {"<a>" + kZhUtf8 + "</a>", "utf-8", "gb2312", "<a>" + kZhGbk + "</a>"},
        // An invalid byte is skipped and the rest is still converted.
        {"x\xff" + kZhGbk + "y", "GB2312", "UTF-8", "x" + kZhUtf8 + "y"},
        {"ab\xc3" "cd" + kZhUtf8, "UTF-8", "GB2312", "abcd" + kZhGbk},
        {"", "UTF-8", "GB2312", ""},
        // ASCII reads the same in every encoding that agrees on it; not in one that does not.
        {"<Notify><CmdType>Keepalive</CmdType></Notify>", "GB2312", "UTF-8",
         "<Notify><CmdType>Keepalive</CmdType></Notify>"},
        {"ab", "UTF-16LE", "UTF-8", "\xe6\x89\xa1"},
    };
    // In the UTF-16LE case, "ab" is the single unit 0x6261 ('a' 0x61 low, 'b' 0x62 high), which
    // UTF-8 writes as E6 89 A1.
    for (const auto& c : cases) EXPECT_EQ(c.want, jziconv(c.text, c.from, c.to)) << c.from << "->" << c.to;
}

TEST(Jziconv, UnknownEncodingReturnsTextAndLogsTheOpenFailure) {
    LogCapture capture;
    // When iconv_open fails, the input comes back unchanged.
    EXPECT_EQ(kZhUtf8, jziconv(kZhUtf8, "UTF-8", "NO-SUCH-CODE"));
    auto lines = capture.matching("iconv_open fail");
    ASSERT_EQ(1u, lines.size());
    // The log shows both names lowercased with "//IGNORE" appended, target first.
    EXPECT_NE(std::string::npos, lines[0].find("iconv_open fail, tocode: no-such-code//IGNORE, fromcode: utf-8//IGNORE, errno: "));
}

TEST(Jziconv, NothingConvertibleIsPassedThroughAndTheBodyIsCutInTheLog) {
    LogCapture capture;
    std::string body(5000, '\xff');
    // With 5000 bytes invalid in GB2312, nothing converts, and the input is returned as it was
    // rather than an empty string.
    EXPECT_EQ(body, jziconv(body, "GB2312", "UTF-8"));
    auto fail = capture.matching("jziconv fail, from: GB2312, to: UTF-8, errno: ");
    EXPECT_EQ(1u, fail.size());
    auto xml = capture.matching("jziconv fai, xml: ");
    ASSERT_EQ(1u, xml.size());
    // The first 256 bytes are logged, each escaped (they are no UTF-8), then the size of the whole.
    size_t escaped = 0;
    // Each match advances past the 4-character escape, so escapes are counted without overlap. 256
    // of them means only the first 256 of the 5000 bytes were logged.
    for (size_t at = xml[0].find("\\xff"); at != std::string::npos; at = xml[0].find("\\xff", at + 4)) ++escaped;
    EXPECT_EQ(256u, escaped);
    EXPECT_NE(std::string::npos, xml[0].find("\\xff...(5000 bytes)"));
}

TEST(Jziconv, FixedDirectionHelpers) {
    EXPECT_EQ(kZhGbk, utf8_to_gb2312(kZhUtf8));
    EXPECT_EQ(kZhUtf8, gb2312_to_utf8(kZhGbk));
}

TEST(Base64, EncodeVectors) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {{"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
                 {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}};
    // Output is padded with "=" to a multiple of 4 characters: 1 byte gives 2 characters plus
    // "==", and 2 bytes give 3 plus "=".
    for (const auto& c : cases) EXPECT_EQ(c.out, base64Encode(c.in)) << c.in;
    EXPECT_EQ("AP8=", base64Encode(std::string("\x00\xff", 2)));
    char raw[8];
    // base64EncodeRaw writes a NUL-terminated string into the caller's buffer. Two bytes need 4
    // characters and the terminator, so 8 bytes suffice.
    base64EncodeRaw("ab", 2, raw);
    EXPECT_STREQ("YWI=", raw);
}

TEST(Base64, DecodeVectors) {
    struct Case {
        std::string in;
        std::string out;
    } cases[] = {
        {"QUJD", "ABC"},        {"Zg==", "f"},       {"Zg", "f"},        {"Zm8", "fo"},
        {"Zm9vYmFy", "foobar"}, {"Zm9v\nYmFy\n\n", "foobar"}, {"Zm9v YmE", "fooba"}, {"", ""},
        {"AP8=", std::string("\x00\xff", 2)},
        {"Zg=Zm9v", "f"},  // decoding stops at the first "="
    };
    // In the decode cases, padding is optional, spaces and newlines are skipped ("Zm9v YmE" gives
    // "fooba"), and everything after the first "=" is ignored.
    for (const auto& c : cases) EXPECT_EQ(c.out, Base64Utils(c.in)) << c.in;
}

TEST(Base64, DecodeErrors) {
    // Length 1 mod 4: the padding error.
    testing::internal::CaptureStdout();
    // Five characters are 1 mod 4, and one leftover character cannot form a byte, so the result is
    // empty and only the padding message is printed.
    EXPECT_EQ("", Base64Utils("QUJDR"));
    EXPECT_EQ("Base64Utils: padding error decoding", testing::internal::GetCapturedStdout());

    // One character before the "=": at least two bits are missing.
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    // After the full group "QUJD", "R" gives only 6 of the 8 bits of a byte before the "=". Both
    // the stdout and the stderr message appear.
    EXPECT_EQ("", Base64Utils("QUJDR==="));
    EXPECT_EQ("Base64Utils: error decoding", testing::internal::GetCapturedStdout());
    EXPECT_EQ("base64Decode: encoding incomplete: at least 2 bits missing", testing::internal::GetCapturedStderr());

    char out[8];
    unsigned n = 99;
    EXPECT_FALSE(base64Decode("QUJD", 4, out, &n));
    // n starts at 99, so this proves the call wrote the decoded length, 3, whatever it returns.
    EXPECT_EQ(3u, n);
}

TEST(Hex, Table) {
    const std::string data("\x00\x1f\xab\xff", 4);
    // The third argument 0 means "to the end". A start past the data gives "" rather than failing.
    EXPECT_EQ("001FABFF", bytesToHex(data, 0, 0));
    EXPECT_EQ("1FAB", bytesToHex(data, 1, 2));
    EXPECT_EQ("abff", bytesToHexLower(data, 2, 0));
    EXPECT_EQ("", bytesToHex(data, 9, 0));
    EXPECT_EQ("001fabff", toHexString(data));
    // A 100-byte input gives 160 characters, fewer than the 200 a full two-digit dump needs, so
    // the preview is capped.
    EXPECT_EQ(160u, hexPreview(std::string(100, 'a')).size());
    EXPECT_EQ("61", hexPreviewAt("ba", 1));
    EXPECT_EQ(std::string("\x00\x1f\xab\xff", 4), hexToBytes("001fABff"));
    // With an odd digit count, the last digit becomes a byte of its own: "c" gives 0x0c.
    EXPECT_EQ(std::string("\xab\x0c", 2), hexToBytes("abc"));
    // One non-hex digit empties the whole result.
    EXPECT_EQ("", hexToBytes("0g"));
    testing::internal::CaptureStdout();
    dumpBytes(reinterpret_cast<const unsigned char*>("\x01\xfe"), 2);
    // One line per byte: index, a comma, then two lowercase hex digits.
    EXPECT_EQ("0,01\n1,fe\n", testing::internal::GetCapturedStdout());
}

TEST(Strings, FormatSplitTrimPad) {
    EXPECT_EQ("a-7-x", stringFormat("%s-%d-%c", "a", 7, 'x'));
    std::string big(20000, 'q');
    // stringFormat cuts its output at 16382 characters. stringFormatAlloc below sizes its buffer
    // to fit: 20000 plus "!" gives 20001.
    EXPECT_EQ(16382u, stringFormat("%s", big.c_str()).size());
    EXPECT_EQ(20001u, stringFormatAlloc("%s!", big.c_str()).size());

    struct SplitCase {
        std::string text, delim;
        std::vector<std::string> want;
    } splits[] = {
        {"a,,b", ",", {"a", "", "b"}},  {"a,", ",", {"a", ""}}, {"", ",", {}},
        {"abc", ",", {"abc"}},          {"a::b", "::", {"a", "b"}}, {"abc", "", {"abc"}},
    };
    // Empty fields are kept, including one after a trailing delimiter. Empty text gives no fields,
    // and an empty delimiter returns the text whole.
    for (const auto& c : splits) EXPECT_EQ(c.want, splitString(c.text, c.delim)) << c.text;

    EXPECT_EQ("abc", trimToken("\"\"abc\"", "\""));
    // Every leading and trailing copy of the token is removed, so three quotes leave nothing. A
    // token inside the text stays.
    EXPECT_EQ("", trimToken("\"\"\"", "\""));
    EXPECT_EQ("a\"b", trimToken("\"a\"b\"", "\""));
    EXPECT_EQ("xx", trimToken("xx", ""));

    EXPECT_EQ("abc1", toLower("AbC1"));
    EXPECT_EQ("ABC1", toUpper("AbC1"));
    EXPECT_TRUE(equalsIgnoreCase("Digest", "DIGEST"));
    EXPECT_TRUE(startsWith("sip:x", "sip:"));
    EXPECT_FALSE(endsWith("a", "ba"));
    EXPECT_TRUE(endsWith("ba", "a"));
    EXPECT_EQ("abc", removeChar("a-b-c", '-'));
    EXPECT_EQ("0042", padZero(4, "42"));
    // padLeft never truncates: a text longer than the width comes back whole.
    EXPECT_EQ("12345", padLeft(3, "12345", ' '));
}

TEST(Strings, RandomStringLengthsAndAlphabet) {
    struct Case {
        int n;
        size_t len;
    } cases[] = {{0, 8}, {-3, 8}, {1, 1}, {32, 32}, {200, 200}};
    std::set<std::string> seen;
    for (const auto& c : cases) {
        // A zero or negative length falls back to 8 characters.
        std::string s = randomString(c.n);
        EXPECT_EQ(c.len, s.size()) << c.n;
        for (char ch : s) EXPECT_TRUE(isalnum(static_cast<unsigned char>(ch))) << s;
        seen.insert(s);
    }
    // All five outputs differ.
    EXPECT_EQ(5u, seen.size());
    // Independent of rand(): reseeding it does not repeat the output.
    srand(1);
    std::string a = randomString(16);
    srand(1);
    EXPECT_NE(a, randomString(16));
    // Many challenges in a row draw several blocks of random bytes: none repeats another.
    std::set<std::string> challenges;
    for (int i = 0; i < 300; ++i) challenges.insert(randomString(32));
    EXPECT_EQ(300u, challenges.size());

    // randomDigits also falls back to 8 characters for 0.
    std::string d = randomDigits(0);
    EXPECT_EQ(8u, d.size());
    for (char ch : d) EXPECT_TRUE(isdigit(static_cast<unsigned char>(ch)));
}

TEST(ByteOrder, Table) {
    EXPECT_EQ(std::string("\x12\x34", 2), uint16ToBytesBE(0x1234));
    // The cast is needed because the parameter is an int. The bytes still come out in big-endian
    // order.
    EXPECT_EQ(std::string("\xde\xad\xbe\xef", 4), uint32ToBytesBE(static_cast<int>(0xdeadbeef)));
    char buf[4];
    // A null buffer is refused with -1.
    EXPECT_EQ(-1, writeUint32BE(nullptr, 1));
    EXPECT_EQ(0, writeUint32BE(buf, 0x01020304));
    EXPECT_EQ(0x01020304u, bufferUint32BE(buf, 0));
    // Buffer 01 02 03 04 read at offset 1 gives 0x0203 big-endian. readUint16LE on the string
    // below gives 0x0302.
    EXPECT_EQ(0x0203u, bufferUint16BE(buf, 1));
    EXPECT_EQ(0, writeUint16BE(buf, 0xabcd));
    EXPECT_EQ(0xabcdu, stringUint16BE(std::string(buf, 2), 0));
    std::string s("\x01\x02\x03", 3);
    EXPECT_EQ(0x0203u, readUint16BE(s, 1));
    EXPECT_EQ(0x0302u, readUint16LE(s, 1));
    // Offset 2 of a 3-byte string leaves only one byte, so the read yields 0 instead of reading
    // past the end. The same holds for the 4-byte read of a 3-byte string.
    EXPECT_EQ(0u, readUint16BE(s, 2));
    EXPECT_EQ(0u, readUint16LE(s, 5));
    EXPECT_EQ(0u, stringUint32BE(s, 0));
}

TEST(Ssrc, HexAndDecimal) {
    struct Case {
        const char* in;
        const char* dec;
    } cases[] = {{"1", "0000000001"}, {"FFFFFFFF", "4294967295"}, {"1FFFFFFFF", "4294967295"},
                 {"3b9aca00", "1000000000"}, {"zz", ""}, {"", ""}, {"FFFFFFFFFFFFFFFFFF", ""}};
    // Hex becomes decimal zero-padded to 10 digits. A value above 32 bits, like "1FFFFFFFF", is
    // clamped to 4294967295. Invalid digits, empty text and 18 hex digits give "".
    for (const auto& c : cases) EXPECT_EQ(c.dec, getSSRCHexToDecValue(c.in)) << c.in;
    // The hex output is uppercase. "0" gives an empty string.
    EXPECT_EQ("3B9ACA00", getSSRCDecToHexValue("1000000000"));
    EXPECT_EQ("", getSSRCDecToHexValue("0"));
    EXPECT_EQ("", getSSRCDecToHexValue("x"));
}

namespace {

// Fixes the local zone to UTC+8 without daylight saving for the time tests.
class FixedZone : public ::testing::Test {
protected:
    void SetUp() override {
        // had_tz_ separates an unset TZ from an empty one, so TearDown can put back exactly what
        // was there.
        const char* tz = getenv("TZ");
        had_tz_ = tz != nullptr;
        if (tz) saved_tz_ = tz;
        // In the POSIX form "CST-8", the name is CST and the offset -8 means 8 hours east of UTC,
        // with no daylight rule. tzset() makes the C library reread TZ.
        setenv("TZ", "CST-8", 1);
        tzset();
    }
    void TearDown() override {
        if (had_tz_)
            setenv("TZ", saved_tz_.c_str(), 1);
        else
            unsetenv("TZ");
        // Without this tzset(), later tests in the process would keep the UTC+8 zone.
        tzset();
    }
    bool had_tz_ = false;
    std::string saved_tz_;
};

// 2024-05-01 08:09:10 in UTC+8.
constexpr time_t kMay1 = 1714522150;

}  // namespace

TEST_F(FixedZone, ParsedTimeTable) {
    struct Case {
        const char* text;
        time_t want;  // 0: invalid
    } cases[] = {
        {"2024-05-01T08:09:10", kMay1},
        {"2024/05/01 08:09:10", kMay1},
        {"2024-5-1 8:9:10", kMay1},
        {"2024-02-29T00:00:00", 1709136000},
        {"2024-05-01", 0},
        {"", 0},
        {"2024-13-01T00:00:00", 0},
        {"2024-05-45T00:00:00", 0},
        {"2023-02-29T00:00:00", 0},
        {"2024-05-01T99:00:00", 0},
        {"2024-05-01T08:60:00", 0},
        {"2024-05-01T08:09:10garbage", 0},
        {"2024-05-01T08:09:10 ", 0},
        {"garbage", 0},
    };
    // Slashes or "T" or a space may separate the parts, and fields may be unpadded. A bare date,
    // any out-of-range field, 29 February in a non-leap year and any trailing character, even a
    // space, make the text invalid, with time() 0.
    for (const auto& c : cases) {
        ParsedTime p(c.text);
        EXPECT_EQ(c.want, p.time()) << c.text;
        EXPECT_EQ(c.want != 0, p.valid()) << c.text;
    }
}

// What devices write for record and Date times: fractions and zones are read, anything else refused.
TEST_F(FixedZone, IsoTimeTable) {
    struct Case {
        const char* text;
        bool ok;
        time_t want;
    } cases[] = {
        {"2024-05-01T08:09:10", true, kMay1},
        {"2024-05-01 08:09:10", true, kMay1},
        {"2024-05-01T08:09:10.123", true, kMay1},
        {"2024-05-01T08:09:10,5", true, kMay1},
        {"2024-05-01T00:09:10Z", true, kMay1},
        {"2024-05-01T00:09:10.000Z", true, kMay1},
        {"2024-05-01T08:09:10+08:00", true, kMay1},
        {"2024-05-01T08:09:10+0800", true, kMay1},
        {"2024-04-30T19:09:10-05", true, kMay1},
        {"2024-05-01T08:09:10.", false, 0},
        {"2024-05-01T08:09:10+8", false, 0},
        {"2024-05-01T08:09:10+25:00", false, 0},
        {"2024-05-01T08:09:10Zjunk", false, 0},
        {"2024-05-01T24:00:00", false, 0},
        {"2024-05-01", false, 0},
        {"", false, 0},
    };
    // Fractions after "." or "," are ignored. "Z" and offsets convert through UTC: 19:09:10 at -05
    // is 00:09:10Z, which is 08:09:10 at +08, kMay1. A bare dot, a one-digit offset, hour 25 in an
    // offset, text after "Z" and hour 24 are refused.
    for (const auto& c : cases) {
        // t is reset to 0 for each case, so on refusal the check shows the output stays 0.
        time_t t = 0;
        EXPECT_EQ(c.ok, parseIsoTime(c.text, &t)) << c.text;
        EXPECT_EQ(c.want, t) << c.text;
    }
}

TEST_F(FixedZone, FormattingTable) {
    FormattedTime blank(kMay1, ' ');
    EXPECT_EQ("2024-05-01", blank.date());
    EXPECT_EQ("08:09:10", blank.time());
    EXPECT_EQ("2024-05-01 08:09:10", blank.date_time());
    EXPECT_EQ("2024-05-01T08:09:10", FormattedTime(kMay1, 'T').date_time());

    // "%s" stands for the milliseconds, zero-padded to 3 digits, and every occurrence is replaced.
    EXPECT_EQ("2024-05-01 08:09:10:007", formatTimeMs("%F %T:%s", kMay1 * 1000L + 7));
    EXPECT_EQ("123|123", formatTimeMs("%s|%s", kMay1 * 1000L + 123));
    EXPECT_EQ("2024-05-01", formatTimeSec("%F", kMay1));

    std::string now = nowString();
    // 19 characters is "YYYY-MM-DD hh:mm:ss", and the result must parse back through ParsedTime.
    ASSERT_EQ(19u, now.size());
    EXPECT_TRUE(ParsedTime(now).valid()) << now;
    long s = nowSeconds(0);
    EXPECT_LE(std::labs(nowMs(0) / 1000 - s), 1L);
    // The argument is an offset in seconds: nowUs(10) is about ten seconds ahead of nowSeconds(0).
    EXPECT_LE(std::labs(nowUs(10) / 1000000 - s - 10), 1L);
}

TEST_F(FixedZone, ParseDateTimeTakesOnlyInRangeFields) {
    // The date-time is found inside surrounding text.
    EXPECT_EQ(kMay1, parseDateTime("at 2024-05-01 08:09:10 then"));
    time_t now = time(nullptr);
    // Out-of-range month and hour keep the current values, the rest is taken.
    time_t t = parseDateTime("2024-13-01 25:09:10");
    struct tm got;
    localtime_r(&t, &got);
    struct tm cur;
    localtime_r(&now, &cur);
    // tm_year counts from 1900, so 124 is 2024. Month 13 kept the current month, while minute 9
    // was taken.
    EXPECT_EQ(124, got.tm_year);
    EXPECT_EQ(cur.tm_mon, got.tm_mon);
    EXPECT_EQ(9, got.tm_min);
}
