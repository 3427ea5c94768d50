/*
 * Packs and unpacks 16- and 32-bit values in most-significant-first order, plus one
 * least-significant-first 16-bit reader. The string readers check that enough bytes remain and
 * return 0 otherwise; the buffer readers trust the caller.
 */
#include "common/jz_bytes.h"

namespace {

// Going through unsigned char keeps a byte such as 0xFF at 255 instead of sign-extending it to -1
// before the shifts.
unsigned byte_at(const char* p, size_t i) { return static_cast<unsigned char>(p[i]); }

}  // namespace

// Only the low 16 bits are kept: 70000 (0x11170) becomes bytes 0x11 0x70.
std::string uint16ToBytesBE(int value) {
    char b[2];
    writeUint16BE(b, value);
    return std::string(b, 2);
}

std::string uint32ToBytesBE(int value) {
    char b[4];
    writeUint32BE(b, value);
    return std::string(b, 4);
}

int writeUint16BE(char* buf, int value) {
    if (!buf) return -1;
    // A negative value wraps through unsigned: -1 is written as FF FF.
    unsigned v = static_cast<unsigned>(value);
    buf[0] = static_cast<char>((v >> 8) & 0xFF);
    buf[1] = static_cast<char>(v & 0xFF);
    return 0;
}

int writeUint32BE(char* buf, int value) {
    if (!buf) return -1;
    unsigned v = static_cast<unsigned>(value);
    buf[0] = static_cast<char>((v >> 24) & 0xFF);
    buf[1] = static_cast<char>((v >> 16) & 0xFF);
    buf[2] = static_cast<char>((v >> 8) & 0xFF);
    buf[3] = static_cast<char>(v & 0xFF);
    return 0;
}

unsigned bufferUint16BE(const char* data, size_t offset) {
    return (byte_at(data, offset) << 8) | byte_at(data, offset + 1);
}

unsigned bufferUint32BE(const char* data, size_t offset) {
    return (byte_at(data, offset) << 24) | (byte_at(data, offset + 1) << 16) | (byte_at(data, offset + 2) << 8) |
           byte_at(data, offset + 3);
}

unsigned stringUint16BE(const std::string& data, size_t pos) {
    // pos is compared to the size first, so size - pos cannot wrap. With size 3 and pos 2, one
    // byte remains and the result is 0.
    if (pos > data.size() || data.size() - pos < 2) return 0;
    return bufferUint16BE(data.data(), pos);
}

unsigned stringUint32BE(const std::string& data, size_t pos) {
    if (pos > data.size() || data.size() - pos < 4) return 0;
    return bufferUint32BE(data.data(), pos);
}

unsigned readUint16BE(const std::string& data, size_t index) { return stringUint16BE(data, index); }

unsigned readUint16LE(const std::string& data, size_t index) {
    if (index > data.size() || data.size() - index < 2) return 0;
    return byte_at(data.data(), index) | (byte_at(data.data(), index + 1) << 8);
}
