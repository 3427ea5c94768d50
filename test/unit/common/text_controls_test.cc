#include <string>

#include <gtest/gtest.h>

#include "common/text_controls.h"

namespace {

// Each text alone and between other characters: a control is found wherever it stands, and bytes
// around it neither hide it nor make one of their own.
TEST(TextControls, ControlCharactersAsciiAndUtf8) {
    struct Case {
        std::string text;
        bool control;
    } cases[] = {
        {"34020000001320000001", false},
        {"\xe8\xae\xbe\xe5\xa4\x87", false},  // 设备
        {"\xc2\xa0", false},                  // no-break space: past C1
        {"\xe2\x80\xa7", false},              // U+2027, next to the line separator
        {"\xe2\x80\xaa", false},              // U+202A
        {"\xf0\x9f\x93\xb7", false},          // four bytes
        {"\r", true},
        {"\n", true},
        {"\t", true},
        {std::string(1, '\0'), true},
        {"\x1b", true},
        {"\x7f", true},
        {"\xc2\x80", true},
        {"\xc2\x85", true},  // next line
        {"\xc2\x9b", true},  // CSI
        {"\xc2\x9f", true},
        {"\xe2\x80\xa8", true},  // line separator
        {"\xe2\x80\xa9", true},  // paragraph separator
        // Bytes of no well-formed UTF-8 are no characters: the C1 bytes alone, U+0085 in an overlong
        // form, U+2028 cut short, a lead byte whose sequence is broken off by the next one.
        {"\x85", false},
        {"\x9b[2J", false},
        {"\xe0\x82\x85", false},
        {"\xe2\x80", false},
        {"\xc2", false},
        // ... but a control after such a byte is still found.
        {"\xe2\xc2\x85", true},
        {"\x85\xe2\x80\xa8", true},
    };
    for (const Case& c : cases) {
        for (const char* around : {"", "a", "\xe8\xae\xbe"}) {
            const std::string text = around + c.text + around;
            SCOPED_TRACE(testing::PrintToString(text));
            EXPECT_EQ(text_controls::has_control(text), c.control);
        }
    }
    EXPECT_FALSE(text_controls::has_control(""));
}

}  // namespace
