#pragma once

#include <cstddef>
#include <string>

// Byte-order helpers: network order (most significant byte first) unless the
// name says LE. Readers never read past the end of a std::string.

std::string uint16ToBytesBE(int value);
std::string uint32ToBytesBE(int value);
// Write 2 or 4 bytes; -1 when buf is null, else 0.
int writeUint16BE(char* buf, int value);
int writeUint32BE(char* buf, int value);
// Read 2 or 4 bytes at data + offset (the caller guarantees they exist).
unsigned bufferUint16BE(const char* data, size_t offset);
unsigned bufferUint32BE(const char* data, size_t offset);
// Read 2 or 4 bytes at `pos`; 0 when fewer remain.
unsigned stringUint16BE(const std::string& data, size_t pos);
unsigned stringUint32BE(const std::string& data, size_t pos);
// The 16-bit value at `index`; 0 when fewer than two bytes remain.
unsigned readUint16BE(const std::string& data, size_t index);
unsigned readUint16LE(const std::string& data, size_t index);
