#pragma once

#include <string>

// Text conversion between the encodings of MANSCDP bodies (GB2312/GBK) and
// UTF-8, the process's own encoding. Safe from any thread.

// Converts `text` from encoding `from` to `to` (iconv names, any case; GB2312
// is handled as its superset GBK). Invalid sequences are skipped. When the
// converter cannot be opened, or nothing could be converted, the text comes
// back unchanged and the failure is logged.
std::string jziconv(const std::string& text, const std::string& from, const std::string& to);

// Fixed-direction conversions; the input comes back unchanged on failure.
std::string utf8_to_gb2312(const std::string& text);
std::string gb2312_to_utf8(const std::string& text);
