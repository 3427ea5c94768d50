#pragma once

#include <string>
#include <vector>

// String helpers. Stateless; safe from any thread.

// printf into the calling thread's own buffer; "" when formatting fails; the
// result is cut at 16382 characters.
std::string stringFormat(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// printf without a length limit (heap buffer of exactly the needed size).
std::string stringFormatAlloc(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// Splits at every `delim`, empty parts included ("a,,b" -> a, "", b; "a," ->
// a, ""); "" gives no parts; an empty delimiter gives the text whole.
std::vector<std::string> splitString(std::string text, const std::string& delim);
// Removes every leading and trailing repetition of `token`.
std::string trimToken(std::string text, const std::string& token);

std::string toLower(std::string text);
std::string toUpper(std::string text);
bool equalsIgnoreCase(const std::string& a, const std::string& b);
bool startsWith(const std::string& text, const std::string& prefix);
bool endsWith(const std::string& text, const std::string& suffix);
std::string removeChar(const std::string& text, char c);
// `fill` in front up to `width` characters; longer texts unchanged.
std::string padLeft(int width, std::string text, char fill);
std::string padZero(int width, std::string text);

// n characters (8 when n <= 0) from [0-9A-Za-z], drawn from the
// cryptographic generator: the result becomes keys and challenges.
std::string randomString(int n);
// n decimal digits (8 when n <= 0) from rand().
std::string randomDigits(int n);
// Seeds rand() once per process from the real-time clock's nanoseconds.
void seedRandom();
