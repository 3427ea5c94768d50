// MANSCDP documents: the frame shared by every body.
//
// A document is one of four roots (Query, Control, Notify, Response) around a body type T (xml_query.h,
// xml_response.h). Outgoing text is written in the encoding of the flag xml_defaul_encoding and declared so;
// received text is converted to UTF-8 from the encoding its declaration names before it is parsed.
//
// Documents are plain values for one message on one thread; nothing here is shared between threads except
// the flag, which is read when a document is constructed.
#pragma once

#include <gflags/gflags.h>

#include <cstdint>
#include <pugixml.hpp>
#include <string>

// "GB2312" (default) or "UTF-8": the encoding of written documents and the assumed encoding of received
// ones that declare none. Any other value is refused by the flag's validator.
DECLARE_string(xml_defaul_encoding);

// The header of a received document, read without looking at the body type.
class XmlRoot {
public:
    const std::string& getRoot() const { return root; }  // "Query", "Control", "Notify", "Response" or ""
    const std::string& getCmdType() const { return CmdType; }
    uint64_t getSN() const { return SN; }
    const std::string& getDeviceID() const { return DeviceID; }

private:
    friend bool parse_manscdp_header(XmlRoot& out, const std::string& text);

    std::string root;
    std::string CmdType;
    std::string DeviceID;
    uint64_t SN = 0;
};

// Reads the root name, CmdType, SN and DeviceID of `text` as received (no encoding conversion). Returns false
// when the text is not well-formed XML; true otherwise, with an empty root when none of the four is present.
bool parse_manscdp_header(XmlRoot& out, const std::string& text);

// Prepends <?xml version="1.0" encoding="..."?> to an empty document; no encoding attribute when `encoding`
// is empty.
void write_xml_declaration(pugi::xml_document& document, const std::string& encoding);

// Loads UTF-8 text into `document` (no encoding detection). Returns pugixml's parse result.
pugi::xml_parse_result load_xml_string(pugi::xml_document& document, const std::string& text,
                                       unsigned int options = pugi::parse_default);

namespace manscdp {

// Saves a built document with four-blank indentation, converted from UTF-8 to `encoding` (unchanged for
// "UTF-8" or when the conversion fails).
std::string save_document(const pugi::xml_document& document, const std::string& encoding);

// The encoding named in the XML declaration at the start of `text` (upper-cased) when it is one of UTF-8,
// GB2312, GBK or GB18030; "" when there is no declaration, no encoding in it, or any other name.
std::string declared_encoding(const std::string& text);

// Converts received text to UTF-8 from its declared encoding or, when it declares none we accept, from
// `encoding`; stores the encoding used into `encoding` and parses the result. False when not well-formed.
bool load_received(pugi::xml_document& document, const std::string& text, std::string& encoding);

struct QueryRoot {
    static constexpr const char* name = "Query";
};
struct ControlRoot {
    static constexpr const char* name = "Control";
};
struct NotifyRoot {
    static constexpr const char* name = "Notify";
};
struct ResponseRoot {
    static constexpr const char* name = "Response";
};

}  // namespace manscdp

// A document whose root element is Root::name around the body T. The body's members come first, so callers
// fill and read them directly (doc.SN = 7; doc.DeviceID = ...).
template <typename Root, typename T>
class XmlDocument : public T {
public:
    // Taken from the flag when the document is made; after from_string, the encoding the text was read in.
    std::string encoding = FLAGS_xml_defaul_encoding;

    // The document text in `encoding`, every element on its own line, ending with a line feed.
    std::string to_string() const {
        pugi::xml_document document;
        write_xml_declaration(document, encoding);
        T::to_xml(document.append_child(Root::name));
        return manscdp::save_document(document, encoding);
    }

    // Reads received text into the body. Returns false when the text is not well-formed XML (the body keeps
    // what it held); true otherwise, also when the root is another one (then nothing is read).
    bool from_string(const std::string& text) {
        pugi::xml_document document;
        if (!manscdp::load_received(document, text, encoding)) return false;
        pugi::xml_node root = document.child(Root::name);
        if (root) T::from_xml(root);
        return true;
    }
};

template <typename T>
using XmlQuery = XmlDocument<manscdp::QueryRoot, T>;
template <typename T>
using XmlControl = XmlDocument<manscdp::ControlRoot, T>;
template <typename T>
using XmlNotify = XmlDocument<manscdp::NotifyRoot, T>;
template <typename T>
using XmlResponse = XmlDocument<manscdp::ResponseRoot, T>;
