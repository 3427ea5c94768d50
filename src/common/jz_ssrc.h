#pragma once

#include <string>

// SSRC text: a 32-bit number written as ten decimal digits in SDP "y=" lines.

// Hexadecimal text to ten decimal digits (low 32 bits, zero-padded); "" when
// the text does not start with a hex number or it is out of range.
std::string getSSRCHexToDecValue(const std::string& hex);
// Decimal text to upper-case hexadecimal without padding; "" when the text is
// not a number or is 0.
std::string getSSRCDecToHexValue(const std::string& dec);
