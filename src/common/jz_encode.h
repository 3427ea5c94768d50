#pragma once

#include <cstddef>
#include <string>

// Base64 (standard alphabet, "=" padding) and hexadecimal text. Stateless.

// The standard encoding; "" for empty input.
std::string base64Encode(const std::string& data);
// Encoder core: writes 4 * ceil(len / 3) characters and a terminating zero
// into `out`, which must hold that many bytes.
void base64EncodeRaw(const char* data, unsigned len, char* out);
// Decodes `text` (characters outside the alphabet are skipped, missing
// padding tolerated); "" on error, with a message on standard output.
std::string Base64Utils(std::string text);
// Decoder core: decodes up to the first "=" into `out` (room for
// 1 + len * 3 / 4 bytes) and sets *out_len. Returns true on ERROR.
bool base64Decode(const char* in, unsigned len, char* out, unsigned* out_len);

// "%02X" / "%02x" of each byte from `offset`, at most `count` bytes (0: to the end).
std::string bytesToHex(const std::string& data, size_t offset = 0, size_t count = 0);
std::string bytesToHexLower(const std::string& data, size_t offset = 0, size_t count = 0);
// Lower-case hex of at most the first 80 bytes (from `offset`).
std::string hexPreview(const std::string& data);
std::string hexPreviewAt(const std::string& data, size_t offset);
// Lower-case hex of every byte.
std::string toHexString(const std::string& data);
// The value of one hex digit (either case), or -1 for any other character.
int hex_digit(char c);
// Pairs of hex digits to bytes (a last single digit alone makes one byte);
// "" when any character is not a hex digit.
std::string hexToBytes(const std::string& hex);
// Prints at most the first 20 bytes, "index,hex" per line, to standard output.
void dumpBytes(const unsigned char* data, size_t len);
