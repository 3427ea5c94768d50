/*
 * Encodes and decodes Base64 (standard alphabet, '=' padding) and turns bytes into hex text and
 * back. base64Encode sizes a buffer and hands it to base64EncodeRaw. Base64Utils pads the text to
 * a multiple of four and calls base64Decode, whose true return means failure. The hex writers
 * share hex_of and differ only in digit case and in the byte window they pass. No state is kept
 * between calls.
 */
#include "common/jz_encode.h"

#include <cstdio>
#include <vector>

namespace {

const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Inverse of kAlphabet: the six-bit value of a Base64 character, or -1 for '=', whitespace or
// anything else, which base64Decode then skips.
int decode_char(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

// Hex of the bytes left after offset, cut to count when count is nonzero and smaller; an offset at
// or past the end gives "". Each byte yields its high nibble's digit first, then its low one.
std::string hex_of(const std::string& data, size_t offset, size_t count, const char* digits) {
    if (offset >= data.size()) return std::string();
    size_t n = data.size() - offset;
    if (count > 0 && count < n) n = count;
    std::string out;
    out.reserve(2 * n);
    for (size_t i = offset; i < offset + n; ++i) {
        unsigned char b = static_cast<unsigned char>(data[i]);
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 15]);
    }
    return out;
}

}  // namespace

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

void base64EncodeRaw(const char* data, unsigned len, char* out) {
    const auto* p = reinterpret_cast<const unsigned char*>(data);
    unsigned i = 0;
    for (; i + 3 <= len; i += 3) {
        unsigned v = (p[i] << 16) | (p[i + 1] << 8) | p[i + 2];
        *out++ = kAlphabet[v >> 18];
        *out++ = kAlphabet[(v >> 12) & 63];
        *out++ = kAlphabet[(v >> 6) & 63];
        *out++ = kAlphabet[v & 63];
    }
    if (len - i == 1) {
        unsigned v = p[i] << 16;
        *out++ = kAlphabet[v >> 18];
        *out++ = kAlphabet[(v >> 12) & 63];
        *out++ = '=';
        *out++ = '=';
    } else if (len - i == 2) {
        // Two leftover bytes, e.g. 0x01 0x02, give v = 0x010200 and indices 0, 16 and 8, so "AQI"
        // followed by one '='.
        unsigned v = (p[i] << 16) | (p[i + 1] << 8);
        *out++ = kAlphabet[v >> 18];
        *out++ = kAlphabet[(v >> 12) & 63];
        *out++ = kAlphabet[(v >> 6) & 63];
        *out++ = '=';
    }
    *out = '\0';
}

std::string base64Encode(const std::string& data) {
    if (data.empty()) return std::string();
    std::vector<char> buf(4 * ((data.size() + 2) / 3) + 1);
    base64EncodeRaw(data.data(), static_cast<unsigned>(data.size()), buf.data());
    return std::string(buf.data(), buf.size() - 1);
}

bool base64Decode(const char* in, unsigned len, char* out, unsigned* out_len) {
    unsigned n = 0;
    unsigned acc = 0;
    int pending = 0;
    // Each alphabet character adds six bits; every fourth one completes 24 bits, emitted as three
    // bytes. Scanning stops at the first '=', so padding of any length is harmless.
    for (unsigned i = 0; i < len && in[i] != '='; ++i) {
        int d = decode_char(in[i]);
        if (d < 0) continue;
        acc = (acc << 6) | static_cast<unsigned>(d);
        if (++pending == 4) {
            out[n++] = static_cast<char>(acc >> 16);
            out[n++] = static_cast<char>(acc >> 8);
            out[n++] = static_cast<char>(acc);
            acc = 0;
            pending = 0;
        }
    }
    switch (pending) {
        // One leftover character carries only six bits, too few for a byte: this is the error
        // case, and the bytes decoded so far still go into *out_len.
        case 1:
            fputs("base64Decode: encoding incomplete: at least 2 bits missing", stderr);
            *out_len = n;
            return true;
        case 2:
            // Two characters hold 12 bits: the top eight make one byte and the low four are
            // padding bits.
            out[n++] = static_cast<char>(acc >> 4);
            break;
        case 3:
            out[n++] = static_cast<char>(acc >> 10);
            out[n++] = static_cast<char>(acc >> 2);
            break;
        default:
            break;
    }
    *out_len = n;
    return false;
}

std::string Base64Utils(std::string text) {
    // Pad to a multiple of four: length 6 gives pad 2, length 8 gives pad 4, whose four '='
    // base64Decode stops at at once. Length 5 leaves one stray character, which cannot be decoded.
    size_t pad = 4 - text.size() % 4;
    if (pad == 3) {
        fputs("Base64Utils: padding error decoding", stdout);
        return std::string();
    }
    text.append(pad, '=');
    std::vector<char> buf(1 + text.size() * 3 / 4);
    unsigned n = 0;
    if (base64Decode(text.data(), static_cast<unsigned>(text.size()), buf.data(), &n)) {
        fputs("Base64Utils: error decoding", stdout);
        return std::string();
    }
    return std::string(buf.data(), n);
}

std::string bytesToHex(const std::string& data, size_t offset, size_t count) {
    return hex_of(data, offset, count, "0123456789ABCDEF");
}

std::string bytesToHexLower(const std::string& data, size_t offset, size_t count) {
    return hex_of(data, offset, count, "0123456789abcdef");
}

std::string hexPreview(const std::string& data) { return bytesToHexLower(data, 0, 80); }

std::string hexPreviewAt(const std::string& data, size_t offset) { return bytesToHexLower(data, offset, 80); }

std::string toHexString(const std::string& data) { return bytesToHexLower(data, 0, 0); }

std::string hexToBytes(const std::string& hex) {
    std::string out;
    out.reserve(hex.size() / 2 + 1);
    for (size_t i = 0; i < hex.size(); i += 2) {
        int hi = hex_digit(hex[i]);
        if (hi < 0) return std::string();
        // With an odd length the last digit alone becomes a byte, so "abc" gives 0xAB, 0x0C.
        if (i + 1 == hex.size()) {
            out.push_back(static_cast<char>(hi));
            break;
        }
        int lo = hex_digit(hex[i + 1]);
        if (lo < 0) return std::string();
        out.push_back(static_cast<char>(hi * 16 + lo));
    }
    return out;
}

void dumpBytes(const unsigned char* data, size_t len) {
    for (size_t i = 0; i < len && i < 20; ++i) printf("%d,%02x\n", static_cast<int>(i), data[i]);
}
