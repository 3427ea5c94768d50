// The document frame: layout, encodings, header parse, the encoding flag.
#include <gflags/gflags.h>
#include <gtest/gtest.h>

#include <string>

#include "manscdp/device_bodies.h"
#include "manscdp/gateway_bodies.h"
#include "manscdp/xml_root.h"

namespace {

// "摄像机" in both encodings.
const std::string kCameraUtf8 = "\xe6\x91\x84\xe5\x83\x8f\xe6\x9c\xba";
const std::string kCameraGbk = "\xc9\xe3\xcf\xf1\xbb\xfa";

// A default-constructed body takes GB2312 from the flag; the golden text pins double quotes in the
// declaration, four-space indentation and a newline after every element.
TEST(XmlFrame, CatalogQueryGoldenBytesInGb2312) {
    XmlQuery<QueryCatalog> q;
    EXPECT_EQ(q.encoding, "GB2312");
    q.SN = 7;
    q.DeviceID = "34020000001320000001";
    EXPECT_EQ(q.to_string(),
              "<?xml version=\"1.0\" encoding=\"GB2312\"?>\n"
              "<Query>\n"
              "    <CmdType>Catalog</CmdType>\n"
              "    <SN>7</SN>\n"
              "    <DeviceID>34020000001320000001</DeviceID>\n"
              "</Query>\n");
}

TEST(XmlFrame, LayoutOfEmptyNestedAndEscapedElements) {
    XmlResponse<ResponseCatalog> r;
    r.encoding = "UTF-8";
    // Empty text fields are written as an open and close pair, while an empty list becomes a
    // self-closing element with Num="0".
    EXPECT_EQ(r.to_string(),
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
              "<Response>\n"
              "    <CmdType>Catalog</CmdType>\n"
              "    <SN>1</SN>\n"
              "    <DeviceID></DeviceID>\n"
              "    <SumNum>0</SumNum>\n"
              "    <DeviceList Num=\"0\" />\n"
              "</Response>\n");

    // One item added to a default body: SumNum still prints 0 while Num becomes 1, because only
    // Num follows the list size.
    r.DeviceList.emplace_back();
    r.DeviceList[0].DeviceID = "34020000001320000002";
    r.DeviceList[0].Name = "a<b&c>d";
    r.DeviceList[0].has_info = true;
    r.DeviceList[0].Info.PTZType = "1";
    // <, & and > in text are written as entity references, and each nesting level adds four
    // spaces.
    EXPECT_EQ(r.to_string(),
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
              "<Response>\n"
              "    <CmdType>Catalog</CmdType>\n"
              "    <SN>1</SN>\n"
              "    <DeviceID></DeviceID>\n"
              "    <SumNum>0</SumNum>\n"
              "    <DeviceList Num=\"1\">\n"
              "        <Item>\n"
              "            <DeviceID>34020000001320000002</DeviceID>\n"
              "            <Name>a&lt;b&amp;c&gt;d</Name>\n"
              "            <Info>\n"
              "                <PTZType>1</PTZType>\n"
              "            </Info>\n"
              "        </Item>\n"
              "    </DeviceList>\n"
              "</Response>\n");

    XmlResponse<ResponseCatalog> back;
    ASSERT_TRUE(back.from_string(r.to_string()));
    ASSERT_EQ(back.DeviceList.size(), 1u);
    // Reading undoes the escaping and gives back the original characters.
    EXPECT_EQ(back.DeviceList[0].Name, "a<b&c>d");

    // An empty encoding leaves the attribute out.
    XmlQuery<QueryDeviceInfo> q;
    q.encoding = "";
    // Only the first line, the declaration, is compared.
    EXPECT_EQ(q.to_string().substr(0, q.to_string().find('\n')), "<?xml version=\"1.0\"?>");
}

TEST(XmlFrame, ChineseWrittenAsGbkAndReadBackAsUtf8) {
    XmlResponse<ResponseDeviceInfo> info;
    info.DeviceName = kCameraUtf8;
    const std::string text = info.to_string();
    // With the default GB2312, the UTF-8 name is written as the GBK bytes and no UTF-8 copy of it
    // is left in the text.
    EXPECT_NE(text.find("<DeviceName>" + kCameraGbk + "</DeviceName>"), std::string::npos) << text;
    EXPECT_EQ(text.find(kCameraUtf8), std::string::npos);

    XmlResponse<ResponseDeviceInfo> back;
    ASSERT_TRUE(back.from_string(text));
    // The encoding is taken from the received declaration, and the name comes back as UTF-8.
    EXPECT_EQ(back.encoding, "GB2312");
    EXPECT_EQ(back.DeviceName, kCameraUtf8);
}

TEST(XmlFrame, Utf8FlagWritesWithoutConversion) {
    // FlagSaver restores every flag when the test ends, so later tests again see the GB2312
    // default.
    gflags::FlagSaver saver;
    // SetCommandLineOption returns an empty string when the value is refused, so non-empty here
    // means the flag was set.
    ASSERT_FALSE(gflags::SetCommandLineOption("xml_defaul_encoding", "UTF-8").empty());
    XmlResponse<ResponseDeviceInfo> info;
    // The body picks up the flag's value when it is constructed, which is why it is created after
    // the flag is changed.
    EXPECT_EQ(info.encoding, "UTF-8");
    info.DeviceName = kCameraUtf8;
    const std::string text = info.to_string();
    // rfind with position 0 can only match at the start, so this checks that the text begins with
    // the UTF-8 declaration.
    EXPECT_EQ(text.rfind("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n", 0), 0u);
    EXPECT_NE(text.find("<DeviceName>" + kCameraUtf8 + "</DeviceName>"), std::string::npos);

    // Received text without a declaration is now taken as UTF-8.
    XmlResponse<ResponseDeviceInfo> back;
    ASSERT_TRUE(back.from_string("<Response><DeviceName>" + kCameraUtf8 + "</DeviceName></Response>"));
    EXPECT_EQ(back.DeviceName, kCameraUtf8);
}

TEST(XmlFrame, EncodingFlagValidator) {
    gflags::FlagSaver saver;
    // Lower case, GBK, empty and a trailing blank are all refused, and each refusal leaves the
    // flag at GB2312.
    for (const char* refused : {"utf-8", "gb2312", "GBK", "", "UTF-8 "}) {
        EXPECT_TRUE(gflags::SetCommandLineOption("xml_defaul_encoding", refused).empty()) << refused;
        EXPECT_EQ(FLAGS_xml_defaul_encoding, "GB2312");
    }
    EXPECT_FALSE(gflags::SetCommandLineOption("xml_defaul_encoding", "UTF-8").empty());
    EXPECT_EQ(FLAGS_xml_defaul_encoding, "UTF-8");
}

// Which encoding a received body is read in. The body's DeviceName says what it should come out as.
TEST(XmlFrame, ReceivedEncodingTable) {
    // encoding is the body's encoding after reading, and name_read is the DeviceName expected in
    // UTF-8; declared names come out upper case, and an unknown name, a charset with an option or
    // an unterminated value falls back to the flag's encoding.
    struct Case {
        const char* name;
        std::string text;
        const char* encoding;  // the document's encoding afterwards
        std::string name_read;
    } cases[] = {
        {"utf-8 in apostrophes, lower case",
         "<?xml version='1.0' encoding='utf-8'?><Response><DeviceName>" + kCameraUtf8 +
             "</DeviceName></Response>",
         "UTF-8", kCameraUtf8},
        {"GB2312 declared",
         "<?xml version=\"1.0\" encoding=\"GB2312\"?>\n<Response><DeviceName>" + kCameraGbk +
             "</DeviceName></Response>",
         "GB2312", kCameraUtf8},
        {"gbk declared",
         "<?xml version=\"1.0\" encoding=\"gbk\"?><Response><DeviceName>" + kCameraGbk +
             "</DeviceName></Response>",
         "GBK", kCameraUtf8},
        {"GB18030 declared, four-byte character",
         "<?xml version=\"1.0\" "
         "encoding=\"GB18030\"?><Response><DeviceName>\x95\x34\xb2\x35</DeviceName></Response>",
         "GB18030", "\xf0\xa0\xae\xb7"},
        {"blanks around the equals sign",
         "<?xml version=\"1.0\" encoding = \"UTF-8\"?><Response><DeviceName>" + kCameraUtf8 +
             "</DeviceName></Response>",
         "UTF-8", kCameraUtf8},
        {"no declaration: the flag's encoding",
         "<Response><DeviceName>" + kCameraGbk + "</DeviceName></Response>", "GB2312", kCameraUtf8},
        {"leading white space before the declaration",
         " \r\n\t<?xml version=\"1.0\" encoding=\"UTF-8\"?><Response><DeviceName>" + kCameraUtf8 +
             "</DeviceName></Response>",
         "UTF-8", kCameraUtf8},
        {"unknown charset: the flag's encoding",
         "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><Response><DeviceName>" + kCameraGbk +
             "</DeviceName></Response>",
         "GB2312", kCameraUtf8},
        {"charset with an option: the flag's encoding",
         "<?xml version=\"1.0\" encoding=\"UTF-8//TRANSLIT\"?><Response><DeviceName>" + kCameraGbk +
             "</DeviceName></Response>",
         "GB2312", kCameraUtf8},
        {"encoding= outside the declaration is not looked at",
         "<?xml version=\"1.0\"?><Response><DeviceName>" + kCameraGbk +
             "</DeviceName><Model>encoding=\"UTF-8\"</Model></Response>",
         "GB2312", kCameraUtf8},
        {"unterminated encoding value",
         "<?xml version=\"1.0\" encoding=\"UTF-8?><Response><DeviceName>" + kCameraGbk +
             "</DeviceName></Response>",
         "GB2312", kCameraUtf8},
    };
    for (const Case& c : cases) {
        XmlResponse<ResponseDeviceInfo> doc;
        // Every case parses successfully, including unknown charsets, which fall back instead of
        // failing.
        EXPECT_TRUE(doc.from_string(c.text)) << c.name;
        EXPECT_EQ(doc.encoding, c.encoding) << c.name;
        EXPECT_EQ(doc.DeviceName, c.name_read) << c.name;
    }
}

TEST(XmlFrame, BrokenDeclarationsAreRefusedWithoutThrowing) {
    // Each text is truncated, empty, not XML or has unmatched tags; from_string must return false
    // without throwing.
    for (const char* text :
         {"<?xml version=\"1.0\" encoding=", "<?xml version=\"1.0\" encoding=\"", "<?xml encoding='GB2312",
          "<?xml", "", "   ", "not xml at all", "<Response>", "<Response><SN>1</Response>"}) {
        XmlResponse<ResponseDeviceControl> doc;
        doc.SN = 9;
        EXPECT_FALSE(doc.from_string(text)) << text;
        EXPECT_EQ(doc.SN, 9u) << text;  // the body keeps what it held
        // Result also keeps its default, so a failed read leaves no field half-written.
        EXPECT_EQ(doc.Result, "OK") << text;
    }
}

TEST(XmlFrame, OtherRootReadsNothing) {
    XmlResponse<ResponseDeviceControl> doc;
    // The text is well formed but its root is Notify, so parsing succeeds and nothing is read into
    // a Response body.
    ASSERT_TRUE(
        doc.from_string("<Notify><CmdType>Keepalive</CmdType><SN>5</SN><Result>ERROR</Result></Notify>"));
    EXPECT_EQ(doc.CmdType, "DeviceControl");
    EXPECT_EQ(doc.SN, 1u);
    EXPECT_EQ(doc.Result, "OK");
    // Every field keeps its default and result_present stays false.
    EXPECT_FALSE(doc.result_present);
}

// parse_manscdp_header fills only the root name, CmdType, SN and DeviceID, reading bytes as
// received; when a case fails or its root is not one of the known ones, every field stays empty
// and SN stays 0.
TEST(XmlFrame, HeaderParseTable) {
    struct Case {
        const char* name;
        std::string text;
        bool ok;
        const char* root;
        const char* cmd_type;
        uint64_t sn;
        const char* device_id;
    } cases[] = {
        {"catalog answer",
         "<?xml version=\"1.0\"?>\n<Response>\n<CmdType>Catalog</CmdType>\n<SN>12</SN>\n"
         "<DeviceID>34020000001320000001</DeviceID>\n</Response>\n",
         true, "Response", "Catalog", 12, "34020000001320000001"},
        {"not xml", "CmdType=Catalog", false, "", "", 0, ""},
        {"unclosed", "<Notify><CmdType>Keepalive</CmdType>", false, "", "", 0, ""},
        {"other root", "<Message><CmdType>Catalog</CmdType><SN>3</SN></Message>", true, "", "", 0, ""},
        {"later root wins",
         "<Query><CmdType>Catalog</CmdType><SN>1</SN></Query><Response><SN>2</SN></Response>", true,
         "Response", "Catalog", 2, ""},
        {"empty elements", "<Notify><CmdType/><SN/><DeviceID></DeviceID></Notify>", true, "Notify", "", 0,
         ""},
        {"SN above 2^32", "<Control><SN>4294967297</SN></Control>", true, "Control", "", 4294967297ull, ""},
        {"SN beyond 64 bits", "<Query><SN>18446744073709551616</SN></Query>", true, "Query", "", 0, ""},
        {"SN junk", "<Query><SN>12x</SN></Query>", true, "Query", "", 0, ""},
        // Read as received: GBK bytes pass through unconverted.
        {"gbk device id", "<Notify><DeviceID>" + kCameraGbk + "</DeviceID></Notify>", true, "Notify", "", 0,
         "\xc9\xe3\xcf\xf1\xbb\xfa"},
    };
    // A new XmlRoot for each case, so nothing carries over between cases.
    for (const Case& c : cases) {
        XmlRoot header;
        // Success means the text parsed; the "other root" case returns true but leaves every field
        // empty.
        EXPECT_EQ(parse_manscdp_header(header, c.text), c.ok) << c.name;
        EXPECT_EQ(header.getRoot(), c.root) << c.name;
        EXPECT_EQ(header.getCmdType(), c.cmd_type) << c.name;
        // The header's SN defaults to 0, unlike a body's 1; overflow and trailing junk both leave
        // it at 0.
        EXPECT_EQ(header.getSN(), c.sn) << c.name;
        EXPECT_EQ(header.getDeviceID(), c.device_id) << c.name;
    }
}

TEST(XmlFrame, DeclaredEncodingLookup) {
    using manscdp::declared_encoding;
    // Known charset names come back in upper case whatever case they were declared in.
    EXPECT_EQ(declared_encoding("<?xml version=\"1.0\" encoding=\"gb18030\"?><a/>"), "GB18030");
    EXPECT_EQ(declared_encoding("<?xml version=\"1.0\" encoding=\"Utf-8\"?>"), "UTF-8");
    // A name outside the accepted set, here UTF-16, gives an empty result, as does an empty value.
    EXPECT_EQ(declared_encoding("<?xml version=\"1.0\" encoding=\"UTF-16\"?>"), "");
    EXPECT_EQ(declared_encoding("<?xml version=\"1.0\" encoding=\"\"?>"), "");
    EXPECT_EQ(declared_encoding("<?xml version=\"1.0\" encoding=\"GBK'?>"), "");  // quotes must match
    // The declaration must start the text; one found after other markup is not looked at.
    EXPECT_EQ(declared_encoding("<a/><?xml version=\"1.0\" encoding=\"GBK\"?>"), "");
    // The value must be quoted; an unquoted name gives an empty result, and encoding= inside an
    // element is not read.
    EXPECT_EQ(declared_encoding("<?xml version=\"1.0\" encoding=GBK?>"), "");
    EXPECT_EQ(declared_encoding("<?xml version=\"1.0\"?><a encoding=\"GBK\"/>"), "");
}

}  // namespace
