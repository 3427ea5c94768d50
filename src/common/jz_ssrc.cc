/*
 * Converts SSRC text between hex and decimal; when std::stoul throws on bad or out-of-range text,
 * "" is returned instead.
 */
#include "common/jz_ssrc.h"

#include <cstdio>
#include <exception>

std::string getSSRCHexToDecValue(const std::string& hex) {
    unsigned long v;
    try {
        v = std::stoul(hex, nullptr, 16);
    } catch (const std::exception&) {
        return std::string();
    }
    char buf[16];
    // Keeps only the low 32 bits, zero-padded to ten digits: "1F" gives 31, written "0000000031".
    snprintf(buf, sizeof(buf), "%010u", static_cast<unsigned>(v & 0xFFFFFFFFul));
    return buf;
}

std::string getSSRCDecToHexValue(const std::string& dec) {
    unsigned long v;
    try {
        v = std::stoul(dec, nullptr, 10);
    } catch (const std::exception&) {
        return std::string();
    }
    if (v == 0) return std::string();
    char buf[24];
    snprintf(buf, sizeof(buf), "%lX", v);
    return buf;
}
