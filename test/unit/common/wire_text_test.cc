/*
 * Tests for wire_text. strip_controls removes ASCII control bytes, including NUL, CR, LF, tab and
 * DEL, and keeps printable ASCII and every byte above DEL. has_control must agree with it: true
 * exactly when stripping would change the text. is_sip_id accepts digits, letters, UTF-8 and the
 * listed punctuation. It refuses controls, spaces, and @ ; : < > , ? % quotes and backslash.
 */
#include <string>

#include <gtest/gtest.h>

#include "common/wire_text.h"

namespace {

const std::string kZh = "\xe4\xb8\xad\xe6\x96\x87";  // 中文

TEST(WireText, StripControlsKeepsEverythingButControls) {
    struct Case {
        std::string text, want;
    } cases[] = {
        {"Camera 1", "Camera 1"},
        {"", ""},
        // A name a device decoded from "&#13;&#10;X-Injected: 1".
        {"cam\r\nX-Injected: 1", "camX-Injected: 1"},
        {"\n\r\n", ""},
        {"a\tb", "ab"},
        {std::string("a\0b", 3), "ab"},
        {"a\x01\x1f\x7f" "b", "ab"},
        // UTF-8 (bytes above DEL) and printable ASCII stay as they are.
        {kZh + " <x>;@\"", kZh + " <x>;@\""},
        {"\x80\xff", "\x80\xff"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(wire_text::strip_controls(c.text), c.want);
        // Ties the two functions together: any byte strip_controls would drop is one has_control
        // reports.
        EXPECT_EQ(wire_text::has_control(c.text), c.text != c.want);
    }
}

TEST(WireText, SipIds) {
    struct Case {
        std::string id;
        bool ok;
    } cases[] = {
        {"34020000001320000001", true},
        {"", true},  // emptiness is each caller's own refusal
        {"dev-1_a.b", true},
        {"cam#1/(2)~*!+=&$", true},
        {kZh, true},
        {"34020000001310000001\r\nX-Injected: 1", false},
        {"3402\n", false},
        {std::string("34\0" "02", 5), false},
        {"34\x7f", false},
        {"a\tb", false},
        {"a b", false},
        {"a@evil.example", false},
        {"a;transport=tcp", false},
        {"a:secret", false},
        {"a>b", false},
        {"<a", false},
        {"a,b", false},
        {"a?X-Injected=1", false},
        {"a%0D%0A", false},
        {"a\"b", false},
        {"a'b", false},
        {"a\\b", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        EXPECT_EQ(wire_text::is_sip_id(c.id), c.ok);
    }
}

}  // namespace
