/*
 * Checks pb_to_json and json_to_pb, which turn protobuf messages into JSON text and back, against
 * exact expected strings. Printing is steered by PbJsonOptions: pretty layout,
 * always_print_primitive_fields for defaults, and mask_secrets, whose choice of field names comes
 * from pb_json_is_secret_field. Parsing is checked in three ways: by printing the result back with
 * the default options, by round trips that compare serialized bytes, and by error text, where each
 * rejected input must put a known phrase into err.
 */
#include <cmath>
#include <string>

#include <gtest/gtest.h>

#include "common/pb_json.h"
#include "pb_json_closed.pb.h"
#include "pb_json_test.pb.h"

using ambtest::AllTypes;

namespace {

// EXPECT rather than ASSERT, so a failed print reports err and still returns what was written,
// letting the caller's comparison fail too.
std::string to_json(const google::protobuf::Message& m, PbJsonOptions opt = {}) {
    std::string out, err;
    EXPECT_TRUE(pb_to_json(m, &out, opt, &err)) << err;
    return out;
}

}  // namespace

TEST(PbJsonPrint, FieldNamesAsDeclaredEnumsByNameInt64AsNumbers) {
    AllTypes m;
    m.set_i32(-5);
    m.set_i64(INT64_MIN);
    m.set_u64(UINT64_MAX);
    // 2^53 + 1 is the first integer a double cannot hold, so any pass through a double would print
    // 9007199254740992.
    m.set_s64(9007199254740993LL);  // beyond a double's exact range: must not be rounded
    m.set_dbl(0.1);
    m.set_flt(1.5f);
    m.set_flag(true);
    m.set_str("a\"b\\c\n\x01中");
    // Bytes print as Base64: 00 ff 10 splits into the 6-bit groups 0, 15, 60 and 16, which are A,
    // P, 8 and Q, with no padding needed for three bytes.
    m.set_raw(std::string("\x00\xff\x10", 3));
    m.set_color(ambtest::GREEN);
    m.mutable_inner()->set_name("x");
    m.add_nums(1);
    m.add_nums(2);
    m.add_colors(ambtest::RED);
    // A number with no enum name prints as the bare number, as the 7 in colors shows.
    m.add_colors(static_cast<ambtest::Color>(7));  // a value without a name
    (*m.mutable_params())["b"] = "2";
    (*m.mutable_params())["a"] = "1";
    (*m.mutable_by_id())[10].set_n(1);
    (*m.mutable_by_id())[-3].set_n(2);
    // camelCaseName and PascalName keep their declared spelling as JSON keys.
    m.set_camelcasename("c");
    m.set_pascalname("p");
    // 64-bit integers are bare numbers here, not quoted as the proto3 JSON mapping does. Map
    // entries come out in key order whatever the insertion order: a before b, and -3 before 10.
    EXPECT_EQ(
        "{\"i32\":-5,\"i64\":-9223372036854775808,\"u64\":18446744073709551615,\"s64\":9007199254740993,"
        "\"dbl\":0.1,\"flt\":1.5,\"flag\":true,\"str\":\"a\\\"b\\\\c\\n\\u0001中\",\"raw\":\"AP8Q\","
        "\"color\":\"GREEN\",\"inner\":{\"name\":\"x\"},\"nums\":[1,2],\"colors\":[\"RED\",7],"
        "\"params\":{\"a\":\"1\",\"b\":\"2\"},\"by_id\":{\"-3\":{\"n\":2},\"10\":{\"n\":1}},"
        "\"camelCaseName\":\"c\",\"PascalName\":\"p\"}",
        to_json(m));
}

TEST(PbJsonPrint, StringsEscapedWhereverTheSpecialCharactersSit) {
    const struct {
        std::string in;
        const char* out;
    } cases[] = {
        {"plain text", "\"plain text\""},
        {"\"starts", "\"\\\"starts\""},
        {"ends\\", "\"ends\\\\\""},
        {"\n\r\t\b\f", "\"\\n\\r\\t\\b\\f\""},
        {"a\"\"b", "\"a\\\"\\\"b\""},
        {std::string("nul\0in", 6), "\"nul\\u0000in\""},
        {"\x1f\x20\x7f", "\"\\u001f \x7f\""},
        {"中文\t路径", "\"中文\\t路径\""},
    };
    // Each string must print exactly as given and parse back unchanged; among control bytes only
    // those below 0x20 are escaped, so 0x7f stays raw.
    for (const auto& c : cases) {
        AllTypes m;
        m.set_str(c.in);
        EXPECT_EQ(std::string("{\"str\":") + c.out + "}", to_json(m)) << c.in;
        AllTypes back;
        std::string err;
        ASSERT_TRUE(json_to_pb(to_json(m), &back, &err)) << err;
        EXPECT_EQ(back.str(), c.in);
    }
}

TEST(PbJsonPrint, DefaultsPrintedOnlyWhenAsked) {
    AllTypes m;
    // A message with nothing set prints as {}, with its default fields left out.
    EXPECT_EQ("{}", to_json(m));

    PbJsonOptions all;
    all.always_print_primitive_fields = true;
    // With the option, scalars, repeated fields and map fields print at their defaults, and the
    // enum prints by its zero name COLOR_NONE, while unset message fields and oneof members still
    // do not appear.
    EXPECT_EQ(
        "{\"i32\":0,\"i64\":0,\"u32\":0,\"u64\":0,\"s64\":0,\"dbl\":0,\"flt\":0,\"flag\":false,\"str\":\"\","
        "\"raw\":\"\",\"color\":\"COLOR_NONE\",\"nums\":[],\"names\":[],\"inners\":[],\"colors\":[],"
        "\"params\":{},\"by_id\":{},\"camelCaseName\":\"\",\"PascalName\":\"\",\"password\":\"\","
        "\"onvif_password\":\"\",\"plaintext_base64\":\"\"}",
        to_json(m, all));

    m.set_number(0);  // a set oneof member prints even at its default
    EXPECT_NE(std::string::npos, to_json(m).find("\"number\":0"));
}

TEST(PbJsonPrint, PrettyAndMasked) {
    AllTypes m;
    m.set_i32(1);
    m.set_password("hunter2");
    m.set_onvif_password("p2");
    m.set_plaintext_base64("a2V5");
    m.add_nums(3);
    m.mutable_child()->set_password("deep");
    PbJsonOptions opt;
    opt.pretty = true;
    opt.mask_secrets = true;
    // Pretty output indents by two spaces and puts a space after each colon; masking replaces each
    // secret's value with six asterisks, in the nested child as well.
    std::string json = to_json(m, opt);
    EXPECT_EQ(
        "{\n  \"i32\": 1,\n  \"nums\": [\n    3\n  ],\n  \"password\": \"******\",\n"
        "  \"onvif_password\": \"******\",\n  \"plaintext_base64\": \"******\",\n"
        "  \"child\": {\n    \"password\": \"******\"\n  }\n}",
        json);
    EXPECT_EQ(std::string::npos, json.find("hunter2"));
    EXPECT_EQ(std::string::npos, json.find("deep"));

    // Without the option the value is printed: masking is for logs only.
    EXPECT_NE(std::string::npos, to_json(m).find("hunter2"));
}

TEST(PbJsonPrint, FloatingSpecialValues) {
    AllTypes m;
    m.set_dbl(NAN);
    m.set_flt(-INFINITY);
    // NaN and the infinities are not JSON numbers, so they print as strings.
    EXPECT_EQ("{\"dbl\":\"NaN\",\"flt\":\"-Infinity\"}", to_json(m));
    m.set_dbl(1e300);
    m.set_flt(0.1f);
    // A float prints in the shortest form that reads back to it, so 0.1f is 0.1 rather than its
    // exact double widening.
    EXPECT_EQ("{\"dbl\":1e+300,\"flt\":0.1}", to_json(m));
}

TEST(PbJsonParse, RoundTripOfEveryKind) {
    AllTypes m;
    m.set_i32(INT32_MIN);
    m.set_i64(INT64_MAX);
    m.set_u32(UINT32_MAX);
    m.set_u64(UINT64_MAX);
    m.set_s64(-9007199254740993LL);
    m.set_dbl(-2.5e-10);
    m.set_flt(3.25f);
    m.set_flag(true);
    m.set_str("\"中文\"\t\x7f");
    m.set_raw(std::string("\0\1\2\3\4", 5));
    m.set_color(ambtest::RED);
    m.mutable_inner()->set_n(4);
    m.add_names("");
    m.add_names("z");
    m.add_inners()->set_name("i");
    (*m.mutable_params())["k"] = "v";
    (*m.mutable_by_id())[7].set_name("seven");
    m.set_text("t");
    m.mutable_child()->set_i64(-1);
    for (bool pretty : {false, true}) {
        PbJsonOptions opt;
        opt.pretty = pretty;
        std::string json = to_json(m, opt);
        AllTypes back;
        std::string err;
        ASSERT_TRUE(json_to_pb(json, &back, &err)) << err << "\n" << json;
        // Comparing serialized bytes checks every field at once, for both compact and pretty text.
        EXPECT_EQ(m.SerializeAsString(), back.SerializeAsString()) << json;
    }
}

TEST(PbJsonParse, AcceptedInputs) {
    struct Case {
        const char* json;
        const char* want;  // the message printed back
    } cases[] = {
        {"{}", "{}"},
        {" \t\r\n{ } \n", "{}"},
        {"{\"i64\":\"-12\",\"u64\":\"18446744073709551615\"}", "{\"i64\":-12,\"u64\":18446744073709551615}"},
        {"{\"color\":2}", "{\"color\":\"GREEN\"}"},
        {"{\"color\":\"RED\",\"colors\":[1,\"GREEN\"]}", "{\"color\":\"RED\",\"colors\":[\"RED\",\"GREEN\"]}"},
        {"{\"color\":9}", "{\"color\":9}"},  // proto3 enums are open
        {"{\"color\":\"2\",\"colors\":[\"1\",\"-3\"]}", "{\"color\":\"GREEN\",\"colors\":[\"RED\",-3]}"},  // numeric text
        {"{\"unknown\":{\"deep\":[1,2,{\"x\":null}]},\"i32\":3}", "{\"i32\":3}"},
        {"{\"i32\":null,\"inner\":null,\"nums\":null}", "{}"},
        {"{\"i32\":1,\"i32\":2}", "{\"i32\":2}"},
        {"{\"dbl\":\"NaN\",\"flt\":\"Infinity\"}", "{\"dbl\":\"NaN\",\"flt\":\"Infinity\"}"},
        {"{\"dbl\":-1.5E+2,\"flt\":\"2.5\"}", "{\"dbl\":-150,\"flt\":2.5}"},
        {"{\"str\":\"\\u4e2d\\ud83d\\ude00\\/\"}", "{\"str\":\"中😀/\"}"},
        {"{\"raw\":\"AP8Q\"}", "{\"raw\":\"AP8Q\"}"},
        {"{\"raw\":\"AP8\"}", "{\"raw\":\"AP8=\"}"},
        {"{\"params\":{\"a\":\"1\",\"b\":null},\"by_id\":{\"5\":{\"n\":1}}}",
         "{\"params\":{\"a\":\"1\"},\"by_id\":{\"5\":{\"n\":1}}}"},
        {"{\"camelCaseName\":\"c\",\"camel_case_name\":\"ignored\"}", "{\"camelCaseName\":\"c\"}"},
        {"{\"number\":5,\"text\":\"last\"}", "{\"text\":\"last\"}"},
    };
    // Reading the cases: a quoted 64-bit integer or enum number is accepted, null leaves a field
    // unset, a repeated key keeps its last value, and a later oneof member replaces an earlier
    // one. An unknown key is skipped with all it holds, the snake_case spelling of camelCaseName
    // counts as unknown, and Base64 without padding prints back with it.
    for (const auto& c : cases) {
        AllTypes m;
        std::string err;
        ASSERT_TRUE(json_to_pb(c.json, &m, &err)) << c.json << ": " << err;
        EXPECT_EQ(c.want, to_json(m)) << c.json;
    }
}

TEST(PbJsonParse, RejectedInputs) {
    struct Case {
        const char* json;
        const char* error_part;
    } cases[] = {
        {"", "unexpected end of input"},
        {"   ", "unexpected end of input"},
        {"[]", "expected an object"},
        {"\"s\"", "expected an object"},
        {"{", "expected a member name"},
        {"{\"i32\":1", "unterminated object"},
        {"{\"i32\":1,}", "expected a member name"},
        {"{\"i32\" 1}", "expected ':'"},
        {"{\"i32\":1}}", "unexpected text after"},
        {"{\"i32\":01}", "expected ',' or '}'"},
        {"{\"i32\":1.}", "malformed number"},
        {"{\"i32\":-}", "malformed number"},
        {"{\"i32\":tru}", "unknown literal"},
        {"{'i32':1}", "expected a member name"},
        {"{\"str\":\"a\nb\"}", "control character"},
        {"{\"str\":\"\\x\"}", "unknown escape"},
        {"{\"str\":\"\\ud800\"}", "unpaired surrogate"},
        {"{\"str\":\"\\u12\"}", "malformed \\u escape"},
        {"{\"str\":\"\xc3\x28\"}", "invalid UTF-8"},
        {"{\"str\":\"abc", "unterminated string"},
        {"{\"nums\":[1,2}", "expected ',' or ']'"},
        {"{\"i32\":\"abc\"}", "not an integer"},
        {"{\"i32\":1.5}", "not an integer"},
        {"{\"i32\":2147483648}", "out of range"},
        {"{\"u32\":-1}", "out of range"},
        {"{\"i64\":9223372036854775808}", "out of range"},
        {"{\"u64\":18446744073709551616}", "out of range"},
        {"{\"flt\":1e39}", "out of range"},
        {"{\"dbl\":1e999}", "out of range"},
        {"{\"i32\":true}", "expected an integer, got a boolean"},
        {"{\"str\":5}", "expected a string, got a number"},
        {"{\"flag\":\"true\"}", "expected a boolean"},
        {"{\"flag\":1}", "expected a boolean"},
        {"{\"inner\":[]}", "expected an object, got an array"},
        {"{\"nums\":5}", "expected an array"},
        {"{\"nums\":[\"x\"]}", "not an integer"},
        {"{\"params\":[]}", "expected an object"},
        {"{\"params\":{\"a\":1}}", "expected a string"},
        {"{\"by_id\":{\"x\":{}}}", "not an integer"},
        {"{\"color\":\"BLUE\"}", "unknown enum name"},
        {"{\"color\":{}}", "expected an enum name or number"},
        {"{\"raw\":\"@@\"}", "not Base64"},
        {"{\"raw\":\"A\"}", "not Base64"},
        {"{\"inner\":{\"n\":\"x\"}}", "ambtest.Inner.n"},
    };
    for (const auto& c : cases) {
        AllTypes m;
        std::string err;
        EXPECT_FALSE(json_to_pb(c.json, &m, &err)) << c.json;
        // Only a phrase of the message is checked, so err may carry more context; the last case
        // shows it names the nested field by its full name.
        EXPECT_NE(std::string::npos, err.find(c.error_part)) << c.json << " -> " << err;
    }
}

TEST(PbJsonParse, NestingIsBounded) {
    std::string deep;
    // 100000 open brackets under an unknown key: the parser must stop at its depth limit rather
    // than recurse through them or report the missing closing brackets.
    for (int i = 0; i < 100000; ++i) deep += "[";
    AllTypes m;
    std::string err;
    EXPECT_FALSE(json_to_pb("{\"x\":" + deep + "}", &m, &err));
    EXPECT_NE(std::string::npos, err.find("nesting too deep")) << err;

    // Deep but legal nesting of the message itself still parses.
    std::string ok = "{\"i32\":1}";
    // Fifty nested child messages stay within the limit.
    for (int i = 0; i < 50; ++i) ok = "{\"child\":" + ok + "}";
    EXPECT_TRUE(json_to_pb(ok, &m, &err)) << err;
}

TEST(PbJsonParse, ClosedEnumOnlyTakesDeclaredNumbers) {
    ambtest::WithClosed m;
    std::string err;
    EXPECT_TRUE(json_to_pb("{\"c\":2}", &m, &err)) << err;
    EXPECT_EQ(ambtest::TWO, m.c());
    // The closed enum declares 2 but not 3, and the check applies to a number given as text as
    // well.
    EXPECT_FALSE(json_to_pb("{\"c\":3}", &m, &err));
    EXPECT_NE(std::string::npos, err.find("unknown enum value")) << err;
    EXPECT_TRUE(json_to_pb("{\"c\":\"1\"}", &m, &err)) << err;
    EXPECT_EQ(ambtest::ONE, m.c());
    EXPECT_FALSE(json_to_pb("{\"c\":\"3\"}", &m, &err));
    EXPECT_NE(std::string::npos, err.find("unknown enum value")) << err;
    // proto2 presence: a set default prints, an unset one only when asked.
    ambtest::WithClosed p;
    p.set_n(0);
    // n set to 0 prints because the proto2 field records that it was set.
    EXPECT_EQ("{\"n\":0}", to_json(p));
}

TEST(PbJsonSecrets, NamesThatAreMasked) {
    // A request context's token authenticates the caller; ONVIF profile and source tokens only name things.
    for (const char* name :
         {"password", "onvif_password", "Password", "plaintext_base64", "client_secret", "private_key", "token"})
        EXPECT_TRUE(pb_json_is_secret_field(name)) << name;
    // Containing password, token or key is not enough to be masked, as these names show, while the
    // capitalised Password above is masked.
    for (const char* name : {"close_password_authentication", "key", "ciphertext_base64", "id", "password_hint",
                             "profile_token", "onvif_profile_token", "video_source_token"})
        EXPECT_FALSE(pb_json_is_secret_field(name)) << name;
}
