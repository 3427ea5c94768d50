// Header lines of SIP texts as the stack writes them, for tests that read what it sent and write what a
// peer answers.
#pragma once

#include <string>

namespace sipstack {

// The line of header `name` in `text`, with its CRLF; "" when absent.
inline std::string header_line(const std::string& text, const std::string& name) {
    const size_t at = text.find("\r\n" + name + ": ");
    if (at == std::string::npos) return "";
    return text.substr(at + 2, text.find("\r\n", at + 2) - at);
}

// `line` ("To: <...>\r\n") with a tag added.
inline std::string with_tag(const std::string& line, const std::string& tag) {
    return line.substr(0, line.size() - 2) + ";tag=" + tag + "\r\n";
}

}  // namespace sipstack
