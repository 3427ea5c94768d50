#include "common/jz_codecvt.h"

#include <errno.h>
#include <iconv.h>
#include <string.h>

#include <algorithm>
#include <vector>

#include "common/kq_log.h"

namespace {

// Bodies come from outside: error logs show only their start.
constexpr size_t kLoggedBodyLimit = 256;

std::string cut_for_log(const std::string& text) {
    if (text.size() <= kLoggedBodyLimit) return text;
    return text.substr(0, kLoggedBodyLimit) + "...(" + std::to_string(text.size()) + " bytes)";
}

std::string normalise_name(const std::string& name) {
    std::string n(name);
    std::transform(n.begin(), n.end(), n.begin(), [](unsigned char c) { return static_cast<char>(tolower(c)); });
    if (n == "gb2312") n = "gbk";
    return n + "//IGNORE";
}

// Encodings in which each byte below 0x80 is that ASCII character and every other character is made
// of bytes from 0x80 up: a text of ASCII bytes alone reads the same in all of them.
bool ascii_compatible(const std::string& normalised) {
    static const char* const kNames[] = {"utf-8//IGNORE", "utf8//IGNORE",     "gbk//IGNORE",
                                         "gb18030//IGNORE", "us-ascii//IGNORE", "ascii//IGNORE",
                                         "iso-8859-1//IGNORE"};
    for (const char* name : kNames) {
        if (normalised == name) return true;
    }
    return false;
}

bool all_ascii(const std::string& text) {
    for (unsigned char c : text) {
        if (c >= 0x80) return false;
    }
    return true;
}

// One iconv pass over the whole text. Returns false with errno set when the
// conversion failed; with //IGNORE glibc reports EILSEQ after skipping invalid
// input, which counts as success when all input was consumed and something
// came out.
bool convert(iconv_t cd, const std::string& text, size_t out_size, std::string* out) {
    std::vector<char> buf(out_size);
    char* in = const_cast<char*>(text.data());
    size_t in_left = text.size();
    char* outp = buf.data();
    size_t out_left = buf.size();
    size_t rc = iconv(cd, &in, &in_left, &outp, &out_left);
    size_t written = buf.size() - out_left;
    if (rc == static_cast<size_t>(-1)) {
        int err = errno;
        if (!(err == EILSEQ && in_left == 0 && written > 0)) {
            errno = err;
            return false;
        }
    }
    out->assign(buf.data(), written);
    return true;
}

}  // namespace

std::string jziconv(const std::string& text, const std::string& from, const std::string& to) {
    std::string from_code = normalise_name(from);
    std::string to_code = normalise_name(to);
    // Most bodies (keepalives, queries, answers without names) are ASCII: between two encodings that
    // agree on ASCII they stay as they are, without opening a converter for them.
    if (ascii_compatible(from_code) && ascii_compatible(to_code) && all_ascii(text)) return text;
    iconv_t cd = iconv_open(to_code.c_str(), from_code.c_str());
    if (cd == reinterpret_cast<iconv_t>(-1)) {
        int err = errno;
        CGLOG_ERROR("iconv_open fail, tocode: %s, fromcode: %s, errno: %d, errmsg: %s", to_code.c_str(),
                    from_code.c_str(), err, strerror(err));
        return text;
    }
    std::string out;
    bool ok = convert(cd, text, 2 * text.size() + 1, &out);
    int err = errno;
    iconv_close(cd);
    if (!ok) {
        CGLOG_ERROR("jziconv fail, from: %s, to: %s, errno: %d, errmsg: %s", from.c_str(), to.c_str(), err,
                    strerror(err));
        CGLOG_ERROR("jziconv fai, xml: %s", cut_for_log(text).c_str());
        return text;
    }
    return out;
}

namespace {

std::string fixed_convert(const std::string& text, const char* from, const char* to, size_t out_size,
                          const char* name) {
    iconv_t cd = iconv_open(to, from);
    if (cd == reinterpret_cast<iconv_t>(-1)) {
        int err = errno;
        CGLOG_ERROR("%s fail, errno: %d", name, err);
        return text;
    }
    std::string out;
    bool ok = convert(cd, text, out_size, &out);
    int err = errno;
    iconv_close(cd);
    if (!ok) {
        CGLOG_ERROR("%s fail, errno: %d", name, err);
        CGLOG_ERROR("%s fai, xml: %s", name, cut_for_log(text).c_str());
        return text;
    }
    return out;
}

}  // namespace

std::string utf8_to_gb2312(const std::string& text) {
    return fixed_convert(text, "UTF-8//IGNORE", "GB2312//IGNORE", text.size(), "utf8_to_gb2312");
}

std::string gb2312_to_utf8(const std::string& text) {
    return fixed_convert(text, "GB2312//IGNORE", "UTF-8//IGNORE", 2 * text.size() + 1, "gb2312_to_utf8");
}
