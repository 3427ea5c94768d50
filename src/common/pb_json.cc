/*
 * Converts protobuf messages to JSON text and back through reflection. Printing walks a message
 * with Printer, field by field in declaration order, appending straight to the output string; map
 * entries are sorted by key, and fields with secret-looking names can be masked. Parsing takes two
 * passes: Reader turns the text into a JValue tree, checking the syntax and the UTF-8 strictly,
 * and Filler then walks that tree against the message's descriptor, setting fields. Either
 * direction stops at the first error and reports it, Filler naming the field's full name; nesting
 * deeper than kMaxDepth is refused both ways.
 */
#include "common/pb_json.h"

#include <cerrno>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <charconv>
#include <limits>
#include <vector>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

namespace {

namespace pb = google::protobuf;

// Deeper nesting than this is refused in both directions (no stack exhaustion
// from hostile input).
constexpr int kMaxDepth = 100;

// Indexed by a six-bit group; printing always uses this alphabet, with padding.
const char kB64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

void b64_encode(const std::string& in, std::string* out) {
    size_t i = 0;
    const auto* p = reinterpret_cast<const unsigned char*>(in.data());
    for (; i + 3 <= in.size(); i += 3) {
        // Three bytes make 24 bits, split into four six-bit indices; the bytes are read as
        // unsigned so a high byte cannot sign-extend into the upper bits.
        uint32_t v = (p[i] << 16) | (p[i + 1] << 8) | p[i + 2];
        out->push_back(kB64Alphabet[v >> 18]);
        out->push_back(kB64Alphabet[(v >> 12) & 63]);
        out->push_back(kB64Alphabet[(v >> 6) & 63]);
        out->push_back(kB64Alphabet[v & 63]);
    }
    // A tail of one byte gives two characters and "==", a tail of two bytes gives three characters
    // and "=".
    size_t rest = in.size() - i;
    if (rest == 1) {
        uint32_t v = p[i] << 16;
        out->push_back(kB64Alphabet[v >> 18]);
        out->push_back(kB64Alphabet[(v >> 12) & 63]);
        out->append("==");
    } else if (rest == 2) {
        uint32_t v = (p[i] << 16) | (p[i + 1] << 8);
        out->push_back(kB64Alphabet[v >> 18]);
        out->push_back(kB64Alphabet[(v >> 12) & 63]);
        out->push_back(kB64Alphabet[(v >> 6) & 63]);
        out->push_back('=');
    }
}

int b64_digit(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    // Both alphabets are accepted: '-' and '_' are the URL-safe forms of 62 and 63.
    if (c == '+' || c == '-') return 62;
    if (c == '/' || c == '_') return 63;
    return -1;
}

// Standard or URL-safe alphabet, padding optional.
bool b64_decode(const std::string& in, std::string* out) {
    size_t n = in.size();
    while (n > 0 && in[n - 1] == '=') --n;
    // At most two '=' are allowed. A count of 4k+1 data characters leaves six bits, not a byte,
    // and is refused; 4k+2 and 4k+3 give one and two trailing bytes.
    if (in.size() - n > 2 || n % 4 == 1) return false;
    uint32_t acc = 0;
    int bits = 0;
    for (size_t i = 0; i < n; ++i) {
        int d = b64_digit(in[i]);
        if (d < 0) return false;
        // A running bit buffer: a byte goes out whenever eight or more bits are pending. Old bits
        // may shift out of acc's 32 bits, but only the lowest bits+8 are ever read. Fewer than
        // eight bits left at the end are dropped.
        acc = (acc << 6) | static_cast<uint32_t>(d);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out->push_back(static_cast<char>((acc >> bits) & 0xFF));
        }
    }
    return true;
}

// ---------------------------------------------------------------- printing

// Plain characters are copied in runs: listings print thousands of short strings, nearly all of which
// need no escape at all.
void append_quoted(const std::string& s, std::string* out) {
    static const char kHex[] = "0123456789abcdef";
    out->push_back('"');
    const char* run = s.data();
    const char* const end = s.data() + s.size();
    for (const char* p = run; p != end; ++p) {
        const unsigned char c = static_cast<unsigned char>(*p);
        // Only bytes below 0x20, the quote and the backslash break a run; bytes 0x80 and above
        // pass unchanged, so UTF-8 text stays as it is.
        if (c >= 0x20 && c != '"' && c != '\\') continue;
        // Flushes the plain run up to the byte being escaped and starts the next run after it.
        out->append(run, static_cast<size_t>(p - run));
        run = p + 1;
        switch (c) {
            case '"': out->append("\\\""); break;
            case '\\': out->append("\\\\"); break;
            case '\b': out->append("\\b"); break;
            case '\f': out->append("\\f"); break;
            case '\n': out->append("\\n"); break;
            case '\r': out->append("\\r"); break;
            case '\t': out->append("\\t"); break;
            default:
                out->append("\\u00");
                out->push_back(kHex[c >> 4]);
                out->push_back(kHex[c & 15]);
        }
    }
    // Flushes the last run; for a string with no escapes this is the only append.
    out->append(run, static_cast<size_t>(end - run));
    out->push_back('"');
}

template <typename Int>
void append_int(Int v, std::string* out) {
    char buf[24];
    // to_chars writes the shortest decimal form and ignores the locale; 24 bytes hold any 64-bit
    // value (at most 20 digits and a sign).
    const auto r = std::to_chars(buf, buf + sizeof(buf), v);
    out->append(buf, static_cast<size_t>(r.ptr - buf));
}

// The shortest text that reads back as the same value.
void append_floating(double v, bool is_float, std::string* out) {
    // NaN and the infinities have no JSON number form, so they are written as the strings that
    // Filler::floating accepts back.
    if (std::isnan(v)) {
        out->append("\"NaN\"");
        return;
    }
    if (std::isinf(v)) {
        out->append(v > 0 ? "\"Infinity\"" : "\"-Infinity\"");
        return;
    }
    char buf[40];
    // Precision rises until the text reads back equal. 1.0/3 as a double fails at 15 digits and
    // reads back at 16. At 17 digits for a double and 9 for a float every value reads back, so the
    // loop always ends on a text that round-trips.
    for (int prec = is_float ? 6 : 15; prec <= (is_float ? 9 : 17); ++prec) {
        snprintf(buf, sizeof(buf), "%.*g", prec, v);
        // A float is compared after narrowing to float, so 6 to 9 digits are enough, not the
        // double's 17.
        if (is_float ? std::strtof(buf, nullptr) == static_cast<float>(v) : std::strtod(buf, nullptr) == v) break;
    }
    out->append(buf);
}

class Printer {
public:
    // Keeps references to the options and the output; pb_to_json clears out before the first
    // message.
    Printer(const PbJsonOptions& opt, std::string* out) : opt_(opt), out_(out) {}

    bool message(const pb::Message& m, int depth) {
        // The top message is depth 0; each nested message, array or map adds to it through the
        // depth + 1 passed below.
        if (depth > kMaxDepth) return fail("message nesting too deep");
        const pb::Descriptor* d = m.GetDescriptor();
        const pb::Reflection* r = m.GetReflection();
        out_->push_back('{');
        bool first = true;
        // Fields go out in the order the descriptor declares them, not sorted by field number.
        for (int i = 0; i < d->field_count(); ++i) {
            const pb::FieldDescriptor* f = d->field(i);
            if (!wanted(m, r, f)) continue;
            if (!first) out_->push_back(',');
            first = false;
            // newline writes nothing unless pretty is set, so the compact form has no whitespace
            // at all.
            newline(depth + 1);
            // Field names are identifiers: nothing in them needs an escape.
            out_->push_back('"');
            out_->append(f->name());
            out_->append(opt_.pretty ? "\": " : "\":");
            // Only fields that wanted() chose get here, so an unset password is left out instead
            // of masked; a masked field shows "******" whatever its type, a message or a list
            // included.
            if (opt_.mask_secrets && pb_json_is_secret_field(f->name())) {
                out_->append("\"******\"");
                continue;
            }
            bool ok = f->is_map() ? map(m, r, f, depth + 1) : f->is_repeated() ? array(m, r, f, depth + 1)
                                                                               : value(m, r, f, -1, depth + 1);
            // The first failure stops the whole print; out keeps the partial text and error()
            // holds the first reason.
            if (!ok) return false;
        }
        // An empty message prints as {} even in pretty mode.
        if (!first) newline(depth);
        out_->push_back('}');
        return true;
    }

    const std::string& error() const { return error_; }

private:
    bool fail(const std::string& why) {
        // Only the first reason is kept; later failures come from unwinding the same error.
        if (error_.empty()) error_ = why;
        return false;
    }

    void newline(int depth) {
        if (!opt_.pretty) return;
        out_->push_back('\n');
        out_->append(static_cast<size_t>(depth) * 2, ' ');
    }

    bool wanted(const pb::Message& m, const pb::Reflection* r, const pb::FieldDescriptor* f) const {
        // Repeated and map fields are printed when they are not empty, or as [] or {} when
        // defaults are asked for.
        if (f->is_repeated()) return opt_.always_print_primitive_fields || r->FieldSize(m, f) > 0;
        // A plain field outside a oneof is printed either way when defaults are asked for.
        const bool plain = f->cpp_type() != pb::FieldDescriptor::CPPTYPE_MESSAGE && !f->real_containing_oneof();
        if (plain && opt_.always_print_primitive_fields) return true;
        // For a proto3 scalar without presence, HasField is true only for a non-default value, so
        // zeros and empty strings are left out unless defaults are asked for.
        if (r->HasField(m, f)) return true;
        // An unset message field has no default form, so it is left out even when defaults are
        // asked for.
        if (f->cpp_type() == pb::FieldDescriptor::CPPTYPE_MESSAGE) return false;
        if (f->real_containing_oneof()) return false;  // an unset alternative has no default to show
        return opt_.always_print_primitive_fields;
    }

    bool array(const pb::Message& m, const pb::Reflection* r, const pb::FieldDescriptor* f, int depth) {
        int n = r->FieldSize(m, f);
        out_->push_back('[');
        for (int i = 0; i < n; ++i) {
            if (i) out_->push_back(',');
            newline(depth + 1);
            if (!value(m, r, f, i, depth + 1)) return false;
        }
        if (n) newline(depth);
        out_->push_back(']');
        return true;
    }

    // One key prepared for sorting: signed integer keys go in skey, unsigned and bool keys in
    // ukey, and the unused numbers stay 0, so one comparator works for every key type.
    struct MapEntry {
        std::string key_text;
        int64_t skey = 0;
        uint64_t ukey = 0;
        // Points into the map field's entries inside m, which does not change while printing.
        const pb::Message* entry;
    };

    // Entries sorted by key, so the text does not depend on hash order.
    bool map(const pb::Message& m, const pb::Reflection* r, const pb::FieldDescriptor* f, int depth) {
        const pb::Descriptor* ed = f->message_type();
        const pb::FieldDescriptor* kf = ed->map_key();
        const pb::FieldDescriptor* vf = ed->map_value();
        int n = r->FieldSize(m, f);
        std::vector<MapEntry> entries;
        entries.reserve(n);
        for (int i = 0; i < n; ++i) {
            const pb::Message& e = r->GetRepeatedMessage(m, f, i);
            const pb::Reflection* er = e.GetReflection();
            MapEntry me;
            me.entry = &e;
            switch (kf->cpp_type()) {
                case pb::FieldDescriptor::CPPTYPE_STRING: me.key_text = er->GetString(e, kf); break;
                case pb::FieldDescriptor::CPPTYPE_INT32: me.skey = er->GetInt32(e, kf); break;
                case pb::FieldDescriptor::CPPTYPE_INT64: me.skey = er->GetInt64(e, kf); break;
                case pb::FieldDescriptor::CPPTYPE_UINT32: me.ukey = er->GetUInt32(e, kf); break;
                case pb::FieldDescriptor::CPPTYPE_UINT64: me.ukey = er->GetUInt64(e, kf); break;
                case pb::FieldDescriptor::CPPTYPE_BOOL: me.ukey = er->GetBool(e, kf); break;
                // Protobuf map keys are strings, integers or bools; any other type stops the
                // print.
                default: return fail("unsupported map key type");
            }
            if (kf->cpp_type() == pb::FieldDescriptor::CPPTYPE_BOOL) {
                me.key_text = me.ukey ? "true" : "false";
            } else if (kf->cpp_type() != pb::FieldDescriptor::CPPTYPE_STRING) {
                bool is_signed = kf->cpp_type() == pb::FieldDescriptor::CPPTYPE_INT32 ||
                                 kf->cpp_type() == pb::FieldDescriptor::CPPTYPE_INT64;
                // JSON object names must be strings, so numeric keys are written as decimal text:
                // the key -5 gives "-5".
                me.key_text = is_signed ? std::to_string(me.skey) : std::to_string(me.ukey);
            }
            entries.push_back(std::move(me));
        }
        // Numeric keys sort by value, not by text: 2 comes before 10, although "10" < "2" as text.
        // One map has a single key type, so signed and unsigned keys never mix.
        std::stable_sort(entries.begin(), entries.end(), [](const MapEntry& a, const MapEntry& b) {
            if (a.skey != b.skey) return a.skey < b.skey;
            if (a.ukey != b.ukey) return a.ukey < b.ukey;
            return a.key_text < b.key_text;
        });
        out_->push_back('{');
        for (size_t i = 0; i < entries.size(); ++i) {
            if (i) out_->push_back(',');
            newline(depth + 1);
            append_quoted(entries[i].key_text, out_);
            out_->append(opt_.pretty ? ": " : ":");
            const pb::Message& e = *entries[i].entry;
            // Index -1 reads the entry's singular value field.
            if (!value(e, e.GetReflection(), vf, -1, depth + 1)) return false;
        }
        if (!entries.empty()) newline(depth);
        out_->push_back('}');
        return true;
    }

    // One value of field f: the singular value when index < 0, else element index.
    bool value(const pb::Message& m, const pb::Reflection* r, const pb::FieldDescriptor* f, int index, int depth) {
        bool rep = index >= 0;
        switch (f->cpp_type()) {
            case pb::FieldDescriptor::CPPTYPE_INT32:
                append_int(rep ? r->GetRepeatedInt32(m, f, index) : r->GetInt32(m, f), out_);
                return true;
            case pb::FieldDescriptor::CPPTYPE_INT64:
                append_int(rep ? r->GetRepeatedInt64(m, f, index) : r->GetInt64(m, f), out_);
                return true;
            case pb::FieldDescriptor::CPPTYPE_UINT32:
                append_int(rep ? r->GetRepeatedUInt32(m, f, index) : r->GetUInt32(m, f), out_);
                return true;
            case pb::FieldDescriptor::CPPTYPE_UINT64:
                append_int(rep ? r->GetRepeatedUInt64(m, f, index) : r->GetUInt64(m, f), out_);
                return true;
            case pb::FieldDescriptor::CPPTYPE_DOUBLE:
                append_floating(rep ? r->GetRepeatedDouble(m, f, index) : r->GetDouble(m, f), false, out_);
                return true;
            case pb::FieldDescriptor::CPPTYPE_FLOAT:
                append_floating(rep ? r->GetRepeatedFloat(m, f, index) : r->GetFloat(m, f), true, out_);
                return true;
            case pb::FieldDescriptor::CPPTYPE_BOOL:
                out_->append((rep ? r->GetRepeatedBool(m, f, index) : r->GetBool(m, f)) ? "true" : "false");
                return true;
            case pb::FieldDescriptor::CPPTYPE_ENUM: {
                // The number is read as stored, so an open enum can hold a number that has no
                // name.
                int v = rep ? r->GetRepeatedEnumValue(m, f, index) : r->GetEnumValue(m, f);
                const pb::EnumValueDescriptor* ev = f->enum_type()->FindValueByNumber(v);
                // A number with no declared name is printed bare; Filler reads it back for an open
                // enum.
                if (ev)
                    append_quoted(ev->name(), out_);
                else
                    append_int(v, out_);
                return true;
            }
            case pb::FieldDescriptor::CPPTYPE_STRING: {
                std::string scratch;
                // The reflection call may hand back a reference into the message or into scratch,
                // so scratch must outlive s.
                const std::string& s =
                    rep ? r->GetRepeatedStringReference(m, f, index, &scratch) : r->GetStringReference(m, f, &scratch);
                // bytes fields go out as Base64 so any binary survives JSON; string fields are
                // copied byte for byte through append_quoted.
                if (f->type() == pb::FieldDescriptor::TYPE_BYTES) {
                    std::string enc;
                    b64_encode(s, &enc);
                    append_quoted(enc, out_);
                } else {
                    append_quoted(s, out_);
                }
                return true;
            }
            case pb::FieldDescriptor::CPPTYPE_MESSAGE:
                // The nested message gets the depth its caller already raised by one.
                return message(rep ? r->GetRepeatedMessage(m, f, index) : r->GetMessage(m, f), depth);
        }
        // Reached only for a cpp_type the switch does not list.
        return fail("unknown field type");
    }

    const PbJsonOptions& opt_;
    std::string* out_;
    std::string error_;
};

// ---------------------------------------------------------------- parsing

struct JValue {
    // A parsed JSON value. Numbers keep their text, so Filler can parse them for the exact target
    // type: a uint64 above 2^53 stays exact instead of going through a double.
    enum Kind { kNull, kBool, kNumber, kString, kArray, kObject };
    Kind kind = kNull;
    bool boolean = false;
    std::string text;               // number text or string contents
    std::vector<std::string> keys;  // object member names, parallel to items
    std::vector<JValue> items;      // array elements or object member values
};

// Words for error messages, as in "expected a string, got a number".
const char* kind_name(JValue::Kind k) {
    switch (k) {
        case JValue::kNull: return "null";
        case JValue::kBool: return "a boolean";
        case JValue::kNumber: return "a number";
        case JValue::kString: return "a string";
        case JValue::kArray: return "an array";
        case JValue::kObject: return "an object";
    }
    return "?";
}

// Strict RFC 8259 reader into a small tree.
class Reader {
public:
    // Keeps a reference to s, so the string must outlive the Reader. pos_ is the offset of the
    // next unread byte and is the offset reported in errors.
    explicit Reader(const std::string& s) : s_(s) {}

    bool parse(JValue* v) {
        // Whitespace is allowed before and after the value; any other text after it is refused, so
        // "{} x" fails.
        ws();
        if (!value(v, 0)) return false;
        ws();
        if (pos_ != s_.size()) return fail("unexpected text after the JSON value");
        return true;
    }

    const std::string& error() const { return error_; }

private:
    bool fail(const char* what) {
        // The first failure wins: callers unwind by returning false, and later calls do not
        // overwrite the original offset.
        if (error_.empty()) error_ = "invalid JSON at offset " + std::to_string(pos_) + ": " + what;
        return false;
    }

    void ws() {
        // Only JSON's four whitespace characters count; a form feed or a non-breaking space is an
        // error.
        while (pos_ < s_.size() && (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\n' || s_[pos_] == '\r'))
            ++pos_;
    }

    bool literal(const char* word) {
        size_t n = std::strlen(word);
        // compare stops at the end of the input, so "tru" at the end fails instead of reading past
        // it. A word followed by letters, as in "truex", passes here and fails at the next
        // expected character.
        if (s_.compare(pos_, n, word) != 0) return fail("unknown literal");
        pos_ += n;
        return true;
    }

    bool value(JValue* v, int depth) {
        if (depth > kMaxDepth) return fail("nesting too deep");
        if (pos_ >= s_.size()) return fail("unexpected end of input");
        char c = s_[pos_];
        switch (c) {
            case '{': return object(v, depth);
            case '[': return array(v, depth);
            case '"': v->kind = JValue::kString; return string(&v->text);
            // The kind is set before the literal is checked; on failure the whole parse is thrown
            // away, so the half-filled node is never used.
            case 't': v->kind = JValue::kBool; v->boolean = true; return literal("true");
            case 'f': v->kind = JValue::kBool; v->boolean = false; return literal("false");
            case 'n': v->kind = JValue::kNull; return literal("null");
            default:
                // A leading '+' or '.' is not JSON and falls through to "unexpected character".
                if (c == '-' || (c >= '0' && c <= '9')) return number(v);
                return fail("unexpected character");
        }
    }

    bool object(JValue* v, int depth) {
        v->kind = JValue::kObject;
        ++pos_;
        ws();
        if (pos_ < s_.size() && s_[pos_] == '}') {
            ++pos_;
            return true;
        }
        for (;;) {
            ws();
            // A trailing comma, as in {"a":1,}, fails here because '}' does not start a member
            // name.
            if (pos_ >= s_.size() || s_[pos_] != '"') return fail("expected a member name");
            // Duplicate names are all kept in order, and Filler applies them in turn: a later
            // member overwrites a scalar or a list, and a singular message named twice is merged.
            v->keys.emplace_back();
            if (!string(&v->keys.back())) return false;
            ws();
            if (pos_ >= s_.size() || s_[pos_] != ':') return fail("expected ':'");
            ++pos_;
            ws();
            v->items.emplace_back();
            if (!value(&v->items.back(), depth + 1)) return false;
            ws();
            if (pos_ >= s_.size()) return fail("unterminated object");
            if (s_[pos_] == ',') {
                ++pos_;
                continue;
            }
            if (s_[pos_] == '}') {
                ++pos_;
                return true;
            }
            return fail("expected ',' or '}'");
        }
    }

    bool array(JValue* v, int depth) {
        v->kind = JValue::kArray;
        ++pos_;
        ws();
        if (pos_ < s_.size() && s_[pos_] == ']') {
            ++pos_;
            return true;
        }
        for (;;) {
            ws();
            // A trailing comma, as in [1,], fails in value() because ']' cannot start a value.
            v->items.emplace_back();
            if (!value(&v->items.back(), depth + 1)) return false;
            ws();
            if (pos_ >= s_.size()) return fail("unterminated array");
            if (s_[pos_] == ',') {
                ++pos_;
                continue;
            }
            if (s_[pos_] == ']') {
                ++pos_;
                return true;
            }
            return fail("expected ',' or ']'");
        }
    }

    // Follows JSON's grammar: no leading zeros ("01" stops after "0", and the caller then refuses
    // the "1"), a digit on both sides of '.', and an optional signed exponent. Only the text is
    // kept.
    bool number(JValue* v) {
        size_t start = pos_;
        auto digit = [&](size_t i) { return i < s_.size() && s_[i] >= '0' && s_[i] <= '9'; };
        // value() has already checked that pos_ is inside the input.
        if (s_[pos_] == '-') ++pos_;
        if (!digit(pos_)) return fail("malformed number");
        if (s_[pos_] == '0') {
            ++pos_;
        } else {
            while (digit(pos_)) ++pos_;
        }
        if (pos_ < s_.size() && s_[pos_] == '.') {
            ++pos_;
            if (!digit(pos_)) return fail("malformed number");
            while (digit(pos_)) ++pos_;
        }
        if (pos_ < s_.size() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
            ++pos_;
            if (pos_ < s_.size() && (s_[pos_] == '+' || s_[pos_] == '-')) ++pos_;
            if (!digit(pos_)) return fail("malformed number");
            while (digit(pos_)) ++pos_;
        }
        v->kind = JValue::kNumber;
        v->text = s_.substr(start, pos_ - start);
        return true;
    }

    // Reads four hex digits at pos_ and advances only on success; it returns -1 when fewer than
    // four bytes remain or one is not hex. "00e9" gives 0xe9, 233.
    int hex4() {
        if (pos_ + 4 > s_.size()) return -1;
        int v = 0;
        for (int i = 0; i < 4; ++i) {
            char c = s_[pos_ + i];
            int d = (c >= '0' && c <= '9') ? c - '0'
                    : (c >= 'a' && c <= 'f') ? c - 'a' + 10
                    : (c >= 'A' && c <= 'F') ? c - 'A' + 10
                                             : -1;
            if (d < 0) return -1;
            v = v * 16 + d;
        }
        pos_ += 4;
        return v;
    }

    // Encodes a code point in 1 to 4 bytes: U+00E9 gives C3 A9, U+1F600 gives F0 9F 98 80. Callers
    // pass no lone surrogate and nothing above U+10FFFF.
    static void put_utf8(uint32_t cp, std::string* out) {
        if (cp < 0x80) {
            out->push_back(static_cast<char>(cp));
        } else if (cp < 0x800) {
            out->push_back(static_cast<char>(0xC0 | (cp >> 6)));
            out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else if (cp < 0x10000) {
            out->push_back(static_cast<char>(0xE0 | (cp >> 12)));
            out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else {
            out->push_back(static_cast<char>(0xF0 | (cp >> 18)));
            out->push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
            out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        }
    }

    // Length of the valid UTF-8 sequence at p (n bytes left), 0 when invalid.
    static size_t utf8_len(const unsigned char* p, size_t n) {
        unsigned char c = p[0];
        size_t len;
        uint32_t cp;
        // Lead bytes C0, C1 and F5 to FF are refused outright, as are bare continuation bytes.
        // After the continuation bytes are checked, overlong three- and four-byte forms,
        // surrogates and values past U+10FFFF are refused: ED A0 80 decodes to U+D800 and gives 0.
        if (c < 0x80) return 1;
        if (c >= 0xC2 && c <= 0xDF) {
            len = 2;
            cp = c & 0x1F;
        } else if (c >= 0xE0 && c <= 0xEF) {
            len = 3;
            cp = c & 0x0F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            len = 4;
            cp = c & 0x07;
        } else {
            return 0;
        }
        // A sequence cut short by the end of the input is invalid; nothing is read past it.
        if (n < len) return 0;
        for (size_t i = 1; i < len; ++i) {
            if ((p[i] & 0xC0) != 0x80) return 0;
            cp = (cp << 6) | (p[i] & 0x3F);
        }
        if ((len == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)))
            return 0;
        return len;
    }

    bool string(std::string* out) {
        ++pos_;  // opening quote
        for (;;) {
            if (pos_ >= s_.size()) return fail("unterminated string");
            unsigned char c = static_cast<unsigned char>(s_[pos_]);
            if (c == '"') {
                ++pos_;
                return true;
            }
            // Raw control bytes, tab and newline included, have to be escaped inside a JSON
            // string.
            if (c < 0x20) return fail("control character in string");
            if (c == '\\') {
                ++pos_;
                if (pos_ >= s_.size()) return fail("unterminated string");
                char e = s_[pos_++];
                switch (e) {
                    case '"': out->push_back('"'); break;
                    case '\\': out->push_back('\\'); break;
                    case '/': out->push_back('/'); break;
                    case 'b': out->push_back('\b'); break;
                    case 'f': out->push_back('\f'); break;
                    case 'n': out->push_back('\n'); break;
                    case 'r': out->push_back('\r'); break;
                    case 't': out->push_back('\t'); break;
                    case 'u': {
                        int hi = hex4();
                        if (hi < 0) return fail("malformed \\u escape");
                        uint32_t cp = static_cast<uint32_t>(hi);
                        // A low surrogate that comes first has nothing to pair with.
                        if (cp >= 0xDC00 && cp <= 0xDFFF) return fail("unpaired surrogate");
                        if (cp >= 0xD800 && cp <= 0xDBFF) {
                            if (s_.compare(pos_, 2, "\\u") != 0) return fail("unpaired surrogate");
                            pos_ += 2;
                            int lo = hex4();
                            // A failed hex4 returns -1, which is below 0xDC00, so it also ends
                            // here.
                            if (lo < 0xDC00 || lo > 0xDFFF) return fail("unpaired surrogate");
                            cp = 0x10000 + ((cp - 0xD800) << 10) + (static_cast<uint32_t>(lo) - 0xDC00);
                        }
                        put_utf8(cp, out);
                        break;
                    }
                    default: return fail("unknown escape");
                }
                continue;
            }
            // Unescaped text must be well-formed UTF-8; each valid sequence is copied whole.
            size_t len = utf8_len(reinterpret_cast<const unsigned char*>(s_.data()) + pos_, s_.size() - pos_);
            if (len == 0) return fail("invalid UTF-8 in string");
            out->append(s_, pos_, len);
            pos_ += len;
        }
    }

    const std::string& s_;
    size_t pos_ = 0;
    std::string error_;
};

// Only digits, with an optional leading '-': "12", "-0" and "007" pass; "", "-", "1.0", "1e3" and
// "+1" do not. Leading zeros pass because the text may come from a JSON string rather than a
// number.
bool is_integer_text(const std::string& t) {
    size_t i = (!t.empty() && t[0] == '-') ? 1 : 0;
    if (i >= t.size()) return false;
    for (; i < t.size(); ++i)
        if (t[i] < '0' || t[i] > '9') return false;
    return true;
}

// Fills messages from the tree.
class Filler {
public:
    // Members are applied in the order they appear. Fields the JSON does not name keep whatever m
    // already held, so a caller can fill into a message that is already set.
    bool message(const JValue& obj, pb::Message* m, int depth) {
        const pb::Descriptor* d = m->GetDescriptor();
        const pb::Reflection* r = m->GetReflection();
        for (size_t i = 0; i < obj.keys.size(); ++i) {
            // Names must match the proto field names exactly; any other member is skipped without
            // an error.
            const pb::FieldDescriptor* f = d->FindFieldByName(obj.keys[i]);
            if (!f) continue;  // unknown fields are ignored
            const JValue& v = obj.items[i];
            // null clears the field whatever its type, maps and lists included.
            if (v.kind == JValue::kNull) {
                r->ClearField(m, f);
                continue;
            }
            if (f->is_map()) {
                if (v.kind != JValue::kObject) return type_error(f, "an object", v);
                // A map or list in the JSON replaces the whole field instead of adding to it.
                r->ClearField(m, f);
                const pb::FieldDescriptor* kf = f->message_type()->map_key();
                const pb::FieldDescriptor* vf = f->message_type()->map_value();
                for (size_t k = 0; k < v.keys.size(); ++k) {
                    // A null map value leaves that key out.
                    if (v.items[k].kind == JValue::kNull) continue;
                    pb::Message* entry = r->AddMessage(m, f);
                    // The key arrives as an object member name, so it is wrapped as a string
                    // value; the integer readers accept strings, so the key "42" fills an int32
                    // key.
                    JValue key;
                    key.kind = JValue::kString;
                    key.text = v.keys[k];
                    if (!map_key(key, entry, kf) || !set(v.items[k], entry, vf, depth + 1)) return false;
                }
            } else if (f->is_repeated()) {
                if (v.kind != JValue::kArray) return type_error(f, "an array", v);
                r->ClearField(m, f);
                for (const JValue& item : v.items)
                    if (!set(item, m, f, depth + 1)) return false;
            } else {
                if (!set(v, m, f, depth + 1)) return false;
            }
        }
        return true;
    }

    const std::string& error() const { return error_; }

private:
    bool fail(const pb::FieldDescriptor* f, const std::string& why) {
        // For example: field "pkg.Msg.count": integer out of range: 3000000000.
        if (error_.empty()) error_ = "field \"" + f->full_name() + "\": " + why;
        return false;
    }

    bool type_error(const pb::FieldDescriptor* f, const char* want, const JValue& got) {
        return fail(f, std::string("expected ") + want + ", got " + kind_name(got.kind));
    }

    bool map_key(const JValue& key, pb::Message* entry, const pb::FieldDescriptor* kf) {
        if (kf->cpp_type() == pb::FieldDescriptor::CPPTYPE_BOOL) {
            // JSON booleans cannot be member names, so a bool key has to be the text "true" or
            // "false".
            if (key.text != "true" && key.text != "false") return fail(kf, "map key is not a boolean");
            entry->GetReflection()->SetBool(entry, kf, key.text == "true");
            return true;
        }
        return set(key, entry, kf, 0);
    }

    bool signed_int(const JValue& v, const pb::FieldDescriptor* f, int64_t lo, int64_t hi, int64_t* out) {
        // An integer may come as a JSON number or as a string holding one, the way proto3 JSON
        // writes 64-bit values.
        if (v.kind != JValue::kNumber && v.kind != JValue::kString) return type_error(f, "an integer", v);
        // Fractions and exponents are refused even when the value is whole: 1.0 and 1e2 both fail.
        if (!is_integer_text(v.text)) return fail(f, "not an integer: " + v.text.substr(0, 40));
        errno = 0;
        long long x = std::strtoll(v.text.c_str(), nullptr, 10);
        // Past int64, strtoll saturates and sets ERANGE; the bounds then narrow to the field, so
        // 2147483648 fails for an int32.
        if (errno == ERANGE || x < lo || x > hi) return fail(f, "integer out of range: " + v.text.substr(0, 40));
        *out = x;
        return true;
    }

    bool unsigned_int(const JValue& v, const pb::FieldDescriptor* f, uint64_t hi, uint64_t* out) {
        if (v.kind != JValue::kNumber && v.kind != JValue::kString) return type_error(f, "an integer", v);
        if (!is_integer_text(v.text)) return fail(f, "not an integer: " + v.text.substr(0, 40));
        // Any leading '-' is refused before strtoull, which would otherwise wrap a negative number
        // to a huge one; "-0" is refused too.
        if (v.text[0] == '-') return fail(f, "integer out of range: " + v.text.substr(0, 40));
        errno = 0;
        unsigned long long x = std::strtoull(v.text.c_str(), nullptr, 10);
        // For a uint32, 4294967296 passes strtoull and then fails against hi.
        if (errno == ERANGE || x > hi) return fail(f, "integer out of range: " + v.text.substr(0, 40));
        *out = x;
        return true;
    }

    bool floating(const JValue& v, const pb::FieldDescriptor* f, bool is_float, double* out) {
        // A string carries either the special values that append_floating writes or a quoted
        // number, which is parsed again as JSON: "1.5" and "-2e3" work, "1.5x" and "abc" do not.
        // The recursive call sees a number, so it never recurses again.
        if (v.kind == JValue::kString) {
            if (v.text == "NaN") {
                *out = std::numeric_limits<double>::quiet_NaN();
                return true;
            }
            if (v.text == "Infinity" || v.text == "-Infinity") {
                *out = v.text[0] == '-' ? -HUGE_VAL : HUGE_VAL;
                return true;
            }
            JValue num;
            Reader rd(v.text);
            if (!rd.parse(&num) || num.kind != JValue::kNumber) return fail(f, "not a number");
            return floating(num, f, is_float, out);
        }
        if (v.kind != JValue::kNumber) return type_error(f, "a number", v);
        errno = 0;
        double x = std::strtod(v.text.c_str(), nullptr);
        // A finite text that overflows a double, such as 1e400, becomes infinity in strtod and is
        // refused; for a float the limit is FLT_MAX, so 1e39 is refused. A value that underflows
        // towards zero is accepted.
        if (std::isinf(x) || (is_float && std::fabs(x) > FLT_MAX))
            return fail(f, "number out of range: " + v.text.substr(0, 40));
        *out = x;
        return true;
    }

    // Sets field f of m (adds an element when f is repeated) from v.
    bool set(const JValue& v, pb::Message* m, const pb::FieldDescriptor* f, int depth) {
        // For a repeated f each call appends one element; message() clears the list before the
        // first.
        const pb::Reflection* r = m->GetReflection();
        bool rep = f->is_repeated();
        switch (f->cpp_type()) {
            case pb::FieldDescriptor::CPPTYPE_INT32: {
                int64_t x;
                if (!signed_int(v, f, INT32_MIN, INT32_MAX, &x)) return false;
                // signed_int has kept x within int32, so the cast does not change it.
                rep ? r->AddInt32(m, f, static_cast<int32_t>(x)) : r->SetInt32(m, f, static_cast<int32_t>(x));
                return true;
            }
            case pb::FieldDescriptor::CPPTYPE_INT64: {
                int64_t x;
                if (!signed_int(v, f, INT64_MIN, INT64_MAX, &x)) return false;
                rep ? r->AddInt64(m, f, x) : r->SetInt64(m, f, x);
                return true;
            }
            case pb::FieldDescriptor::CPPTYPE_UINT32: {
                uint64_t x;
                if (!unsigned_int(v, f, UINT32_MAX, &x)) return false;
                rep ? r->AddUInt32(m, f, static_cast<uint32_t>(x)) : r->SetUInt32(m, f, static_cast<uint32_t>(x));
                return true;
            }
            case pb::FieldDescriptor::CPPTYPE_UINT64: {
                uint64_t x;
                if (!unsigned_int(v, f, UINT64_MAX, &x)) return false;
                rep ? r->AddUInt64(m, f, x) : r->SetUInt64(m, f, x);
                return true;
            }
            case pb::FieldDescriptor::CPPTYPE_DOUBLE: {
                double x;
                if (!floating(v, f, false, &x)) return false;
                rep ? r->AddDouble(m, f, x) : r->SetDouble(m, f, x);
                return true;
            }
            case pb::FieldDescriptor::CPPTYPE_FLOAT: {
                double x;
                if (!floating(v, f, true, &x)) return false;
                rep ? r->AddFloat(m, f, static_cast<float>(x)) : r->SetFloat(m, f, static_cast<float>(x));
                return true;
            }
            case pb::FieldDescriptor::CPPTYPE_BOOL:
                if (v.kind != JValue::kBool) return type_error(f, "a boolean", v);
                rep ? r->AddBool(m, f, v.boolean) : r->SetBool(m, f, v.boolean);
                return true;
            case pb::FieldDescriptor::CPPTYPE_ENUM: {
                const pb::EnumDescriptor* ed = f->enum_type();
                int number;
                // A string is first looked up as a value name; failing that, a string of digits or
                // a JSON number is taken as the enum's number.
                const pb::EnumValueDescriptor* by_name =
                    v.kind == JValue::kString ? ed->FindValueByName(v.text) : nullptr;
                if (by_name != nullptr) {
                    number = by_name->number();
                } else if (v.kind == JValue::kString && !is_integer_text(v.text)) {
                    return fail(f, "unknown enum name: " + v.text.substr(0, 60));
                } else if (v.kind == JValue::kNumber || v.kind == JValue::kString) {
                    // A number, or a number written as text ("2"), as callers of other RPC stacks send.
                    int64_t x;
                    if (!signed_int(v, f, INT32_MIN, INT32_MAX, &x)) return false;
                    number = static_cast<int>(x);
                    // Closed (proto2) enums hold only their declared values.
                    bool open = ed->file()->syntax() == pb::FileDescriptor::SYNTAX_PROTO3;
                    // An open enum takes any int32, even one with no name, and printing gives back
                    // the bare number.
                    if (!open && !ed->FindValueByNumber(number))
                        return fail(f, "unknown enum value: " + v.text.substr(0, 40));
                } else {
                    return type_error(f, "an enum name or number", v);
                }
                rep ? r->AddEnumValue(m, f, number) : r->SetEnumValue(m, f, number);
                return true;
            }
            case pb::FieldDescriptor::CPPTYPE_STRING: {
                if (v.kind != JValue::kString) return type_error(f, "a string", v);
                if (f->type() == pb::FieldDescriptor::TYPE_BYTES) {
                    std::string bytes;
                    if (!b64_decode(v.text, &bytes)) return fail(f, "not Base64");
                    rep ? r->AddString(m, f, std::move(bytes)) : r->SetString(m, f, std::move(bytes));
                } else {
                    rep ? r->AddString(m, f, v.text) : r->SetString(m, f, v.text);
                }
                return true;
            }
            case pb::FieldDescriptor::CPPTYPE_MESSAGE: {
                if (v.kind != JValue::kObject) return type_error(f, "an object", v);
                // A singular message merges into the sub-message already there; a repeated one
                // gets a new element on each call.
                pb::Message* sub = rep ? r->AddMessage(m, f) : r->MutableMessage(m, f);
                return message(v, sub, depth);
            }
        }
        // Reached only for a cpp_type the switch does not list.
        return fail(f, "unsupported field type");
    }

    std::string error_;
};

}  // namespace

bool pb_json_is_secret_field(const std::string& name) {
    std::string n(name);
    // The characters are passed as unsigned char, so bytes above 0x7F never reach tolower as
    // negative values.
    std::transform(n.begin(), n.end(), n.begin(), [](unsigned char c) { return std::tolower(c); });
    auto ends_with = [&](const char* suffix) {
        size_t k = std::strlen(suffix);
        return n.size() >= k && n.compare(n.size() - k, k, suffix) == 0;
    };
    // "token" alone is a request context's credential; *_token fields (ONVIF profiles) are only names.
    return n == "password" || ends_with("_password") || n == "passwd" || n == "token" ||
           n.find("secret") != std::string::npos ||
           n.find("private_key") != std::string::npos || n == "plaintext_base64";
}

bool pb_to_json(const google::protobuf::Message& msg, std::string* out, const PbJsonOptions& opt,
                std::string* error) {
    // out is cleared first; after a failure it keeps the partial text written before the error.
    out->clear();
    Printer printer(opt, out);
    if (!printer.message(msg, 0)) {
        // error may be null when the caller needs only the result.
        if (error) *error = printer.error();
        return false;
    }
    return true;
}

bool json_to_pb(const std::string& json, google::protobuf::Message* msg, std::string* error) {
    // msg is not cleared: fields the JSON does not name keep their values, and after a failure msg
    // may already hold some of the fields that were set.
    JValue root;
    Reader reader(json);
    if (!reader.parse(&root)) {
        if (error) *error = reader.error();
        return false;
    }
    // Only an object can fill a message, so "[]" or "5" fail here even though they parse.
    if (root.kind != JValue::kObject) {
        if (error) *error = std::string("invalid JSON: expected an object, got ") + kind_name(root.kind);
        return false;
    }
    Filler filler;
    if (!filler.message(root, msg, 0)) {
        if (error) *error = filler.error();
        return false;
    }
    return true;
}
