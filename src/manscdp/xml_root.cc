/*
 * Defines the encoding flag and the document plumbing XmlDocument uses: writing the declaration,
 * saving UTF-8 output converted to the target encoding, finding a received document's declared
 * encoding, converting it to UTF-8 and parsing it. pugixml is told its input is already UTF-8, so
 * received text goes through load_received; parse_manscdp_header alone skips the conversion.
 */
#include "manscdp/xml_root.h"

#include <cctype>
#include <sstream>

#include "common/jz_codecvt.h"
#include "manscdp/xml_field.h"

namespace {

// gflags runs this on each assignment of the flag; only the two exact, upper-case names pass.
bool validate_xml_encoding(const char* /*flagname*/, const std::string& value) {
    return value == "UTF-8" || value == "GB2312";
}

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

}  // namespace

DEFINE_string(xml_defaul_encoding, "GB2312", "xml default encoding, UTF-8, GB2312");
DEFINE_validator(xml_defaul_encoding, &validate_xml_encoding);

void write_xml_declaration(pugi::xml_document& document, const std::string& encoding) {
    pugi::xml_node declaration = document.prepend_child(pugi::node_declaration);
    declaration.set_name("xml");
    declaration.append_attribute("version").set_value("1.0");
    if (!encoding.empty()) declaration.append_attribute("encoding").set_value(encoding.c_str());
}

pugi::xml_parse_result load_xml_string(pugi::xml_document& document, const std::string& text,
                                       unsigned int options) {
    return document.load_buffer(text.data(), text.size(), options, pugi::encoding_utf8);
}

bool parse_manscdp_header(XmlRoot& out, const std::string& text) {
    pugi::xml_document document;
    if (!load_xml_string(document, text)) return false;
    // A later root found overrides an earlier one.
    for (const char* name : {"Query", "Control", "Notify", "Response"}) {
        pugi::xml_node root = document.child(name);
        if (!root) continue;
        out.root = name;
        if (pugi::xml_node node = root.child("CmdType")) out.CmdType = node.text().get();
        // SN is reset before reading so a present but unparsable SN yields 0 instead of a value
        // left from an earlier root.
        if (root.child("SN")) {
            out.SN = 0;
            manscdp::read_number(root, "SN", out.SN);
        }
        if (pugi::xml_node node = root.child("DeviceID")) out.DeviceID = node.text().get();
    }
    return true;
}

namespace manscdp {

std::string save_document(const pugi::xml_document& document, const std::string& encoding) {
    std::ostringstream stream;
    // The declaration already names the target encoding while the saved bytes are UTF-8; the
    // conversion below makes them agree.
    document.save(stream, "    ", pugi::format_indent, pugi::encoding_utf8);
    std::string text = stream.str();
    if (encoding == "UTF-8") return text;
    return jziconv(text, "UTF-8", encoding);
}

std::string declared_encoding(const std::string& text) {
    size_t at = 0;
    while (at < text.size() && is_blank(text[at])) ++at;
    if (text.compare(at, 5, "<?xml") != 0) return "";
    size_t end = text.find("?>", at);
    if (end == std::string::npos) return "";
    const std::string declaration = text.substr(at + 5, end - at - 5);

    // The first occurrence of "encoding" anywhere in the declaration text is taken as the
    // attribute name.
    size_t name = declaration.find("encoding");
    if (name == std::string::npos) return "";
    size_t p = name + 8;
    while (p < declaration.size() && is_blank(declaration[p])) ++p;
    if (p >= declaration.size() || declaration[p] != '=') return "";
    ++p;
    while (p < declaration.size() && is_blank(declaration[p])) ++p;
    if (p >= declaration.size() || (declaration[p] != '"' && declaration[p] != '\'')) return "";
    size_t close = declaration.find(declaration[p], p + 1);
    if (close == std::string::npos) return "";

    std::string value = declaration.substr(p + 1, close - p - 1);
    // Upper-casing makes "gbk" or "utf-8" match; GBK and GB18030 are accepted here although the
    // flag allows only UTF-8 and GB2312.
    for (char& c : value) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    for (const char* known : {"UTF-8", "GB2312", "GBK", "GB18030"}) {
        if (value == known) return value;
    }
    return "";
}

bool load_received(pugi::xml_document& document, const std::string& text, std::string& encoding) {
    std::string declared = declared_encoding(text);
    // Example: text declaring encoding="gbk" sets encoding to "GBK" and is converted from GBK;
    // text declaring none keeps the caller's encoding, the flag value for a fresh XmlDocument.
    if (!declared.empty()) encoding = declared;
    if (encoding == "UTF-8") return static_cast<bool>(load_xml_string(document, text));
    return static_cast<bool>(load_xml_string(document, jziconv(text, encoding, "UTF-8")));
}

}  // namespace manscdp
