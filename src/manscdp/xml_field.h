// Element helpers shared by the MANSCDP body writers and readers.
#pragma once

#include <cstdint>
#include <pugixml.hpp>
#include <string>
#include <vector>

namespace manscdp {

// Appends <name>value</name>; an empty value still gets its (empty) text, written as <name></name>.
void add_text(pugi::xml_node parent, const char* name, const std::string& value);
// Appends <name>value</name> only when value is not empty.
void add_text_if_set(pugi::xml_node parent, const char* name, const std::string& value);
void add_number(pugi::xml_node parent, const char* name, uint64_t value);
void add_signed(pugi::xml_node parent, const char* name, int64_t value);

// Readers: each sets `value` from the text of parent's first child `name` and returns true; when that child
// is missing, has no text, or (numbers) its text is not a number in the member's range, `value` is left as it
// was and false is returned. Numbers are decimal or 0x-hexadecimal, blanks around them allowed.
bool read_text(pugi::xml_node parent, const char* name, std::string& value);
bool read_number(pugi::xml_node parent, const char* name, uint32_t& value);
bool read_number(pugi::xml_node parent, const char* name, uint64_t& value);
bool read_number(pugi::xml_node parent, const char* name, int32_t& value);

// The checked conversions behind the readers.
bool parse_number(const char* text, uint64_t max, uint64_t& out);
bool parse_signed(const char* text, int64_t min, int64_t max, int64_t& out);

// Appends <name Num="n"> with one <Item> per element, each filled by item.to_xml.
template <typename Item>
void add_list(pugi::xml_node parent, const char* name, const std::vector<Item>& items) {
    pugi::xml_node list = parent.append_child(name);
    list.append_attribute("Num").set_value(static_cast<unsigned long long>(items.size()));
    for (const Item& item : items) item.to_xml(list.append_child("Item"));
}

// Reads every child element of parent's `name`, whatever its name, as one new item with the item's defaults.
// A missing list element leaves the list as it was.
template <typename Item>
void read_list(pugi::xml_node parent, const char* name, std::vector<Item>& items) {
    for (pugi::xml_node child : parent.child(name).children()) {
        if (child.type() != pugi::node_element) continue;
        items.emplace_back();
        items.back().from_xml(child);
    }
}

}  // namespace manscdp
