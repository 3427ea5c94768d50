// The bodies: what every writer appends, and how every reader takes received documents.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "manscdp/device_bodies.h"
#include "manscdp/gateway_bodies.h"
#include "manscdp/xml_root.h"

namespace {

using Lines = std::vector<std::string>;

// The element tree a writer built: "Name=text" for an element holding text (also empty text), "Name a=v{"
// ... "}" for one with child elements, "Name a=v />" for one with neither.
void outline(pugi::xml_node node, Lines& out) {
    // Only element nodes are recorded; text, comments and other node kinds lying directly under
    // node are skipped, so nothing between sibling elements reaches the outline.
    for (pugi::xml_node child : node.children()) {
        if (child.type() != pugi::node_element) continue;
        std::string head = child.name();
        // Attributes follow the name in document order, each after one space, e.g. a list element
        // with Num="2" becomes "DeviceList Num=2".
        for (pugi::xml_attribute a : child.attributes())
            head += std::string(" ") + a.name() + "=" + a.value();
        // The first child alone picks the shape, so an element whose first child is text is
        // recorded by that text even if element children follow it.
        pugi::xml_node first = child.first_child();
        // No child at all gives the " />" form, which the expected lists use for empty lists such
        // as "Info Num=0 />"; the writers give an empty text field a text child, so it still reads
        // "DeviceID=".
        if (!first) {
            out.push_back(head + " />");
        } else if (first.type() == pugi::node_pcdata) {
            out.push_back(head + "=" + first.value());
        } else {
            // Children are flattened into the same list between "Name{" and "}", so nesting depth
            // is carried only by the bracket lines.
            out.push_back(head + "{");
            outline(child, out);
            out.push_back("}");
        }
    }
}

// Builds a fresh document, lets the body write into an element named "Root" and outlines only that
// element's children; the name "Root" and its own attributes never appear in the result.
template <typename Body>
Lines written(const Body& body) {
    pugi::xml_document document;
    // to_xml gets the new element and appends its fields under it, so the outline shows exactly
    // what one call wrote.
    body.to_xml(document.append_child("Root"));
    Lines out;
    outline(document.child("Root"), out);
    return out;
}

// One writer case: name is printed when the case fails, write builds and writes the body only when
// the test runs, and expected is the outline it must match line by line.
struct WriteCase {
    const char* name;
    std::function<Lines()> write;
    Lines expected;
};

const WriteCase kWriteCases[] = {
    // Bodies the gateway sends.
    {"Catalog query",
     [] {
         // The SN and DeviceID set here are the only values; the expected list shows that a
         // Catalog query writes CmdType, SN and DeviceID and nothing else.
         QueryCatalog b;
         b.SN = 7;
         b.DeviceID = "D1";
         return written(b);
     },
     {"CmdType=Catalog", "SN=7", "DeviceID=D1"}},
    {"DeviceInfo query with defaults",
     [] { return written(QueryDeviceInfo()); },
     {"CmdType=DeviceInfo", "SN=1", "DeviceID="}},
    {"DeviceStatus query",
     [] {
         // A DeviceStatus query writes the same three fields as the Catalog query, with its own
         // CmdType.
         QueryDeviceStatus b;
         b.SN = 42;
         b.DeviceID = "X";
         return written(b);
     },
     {"CmdType=DeviceStatus", "SN=42", "DeviceID=X"}},
    {"RecordInfo query with only the time range",
     [] {
         QueryRecordInfo b;
         // SN is the largest unsigned 64-bit value; it must come out as the full decimal string,
         // which shows SN is written without narrowing.
         b.SN = 18446744073709551615ull;
         b.DeviceID = "C";
         // Only the time range is set, yet the expected list holds every filter: empty strings as
         // "Name=", Secrecy as its default 0 and Type as its default "all".
         b.StartTime = "2024-05-01T00:00:00";
         b.EndTime = "2024-05-01T23:59:59";
         return written(b);
     },
     {"CmdType=RecordInfo", "SN=18446744073709551615", "DeviceID=C", "StartTime=2024-05-01T00:00:00",
      "EndTime=2024-05-01T23:59:59", "FilePath=", "Address=", "Secrecy=0", "Type=all",
      "RecorderID=", "IndistinctQuery="}},
    {"RecordInfo query with every filter",
     [] {
         // SN is left unset here, so it is written as its default 1; every filter appears with the
         // value set below.
         QueryRecordInfo b;
         b.DeviceID = "C";
         b.FilePath = "p";
         b.Address = "a";
         b.Secrecy = 1;
         b.Type = "time";
         b.RecorderID = "r";
         b.IndistinctQuery = "0";
         return written(b);
     },
     {"CmdType=RecordInfo", "SN=1", "DeviceID=C", "StartTime=", "EndTime=", "FilePath=p", "Address=a",
      "Secrecy=1", "Type=time", "RecorderID=r", "IndistinctQuery=0"}},
    {"PTZ control",
     [] {
         // The PTZ command string is written exactly as given, and ControlPriority goes inside a
         // nested Info element rather than beside PTZCmd.
         ControlDeviceControl b;
         b.SN = 3;
         b.DeviceID = "C";
         b.PTZCmd = "A50F01021F1F0065";
         // ControlPriority is numeric; 5 is written as the text "5".
         b.Info.ControlPriority = 5;
         return written(b);
     },
     {"CmdType=DeviceControl", "SN=3", "DeviceID=C", "PTZCmd=A50F01021F1F0065", "Info{", "ControlPriority=5",
      "}"}},
    {"control without PTZCmd",
     [] { return written(ControlDeviceControl()); },
     {"CmdType=DeviceControl", "SN=1", "DeviceID=", "Info{", "ControlPriority=0", "}"}},
    {"control with RecordCmd before PTZCmd",
     [] {
         // RecordCmd is assigned after PTZCmd but comes out before it, so the writer's field order
         // is fixed and does not follow the order of assignment; an empty PTZCmd is left out, as
         // the case before this one shows.
         ControlDeviceControl b;
         b.PTZCmd = "A50F010000000000";
         b.RecordCmd = "Record";
         return written(b);
     },
     {"CmdType=DeviceControl", "SN=1", "DeviceID=", "RecordCmd=Record", "PTZCmd=A50F010000000000", "Info{",
      "ControlPriority=0", "}"}},
    {"Broadcast notification",
     [] {
         // A Broadcast notification carries SourceID and TargetID where the other bodies carry
         // DeviceID.
         NotifyBroadcast b;
         b.SN = 9;
         b.SourceID = "talk-1";
         b.TargetID = "C";
         return written(b);
     },
     {"CmdType=Broadcast", "SN=9", "SourceID=talk-1", "TargetID=C"}},
    {"Alarm subscription with defaults",
     [] { return written(QueryAlarm()); },
     {"CmdType=Alarm", "SN=1", "DeviceID=", "StartAlarmPriority=1", "EndAlarmPriority=4", "AlarmMethod=0",
      "StartTime=", "EndTime="}},
    {"Alarm subscription with a negative method",
     [] {
         // AlarmMethod is signed: -2 must come out as "-2" beside the defaults StartAlarmPriority
         // 1 and EndAlarmPriority 4.
         QueryAlarm b;
         b.AlarmMethod = -2;
         return written(b);
     },
     {"CmdType=Alarm", "SN=1", "DeviceID=", "StartAlarmPriority=1", "EndAlarmPriority=4", "AlarmMethod=-2",
      "StartTime=", "EndTime="}},
    {"MobilePosition subscription with defaults",
     [] { return written(QueryMobilePosition()); },
     {"CmdType=MobilePosition", "SN=1", "DeviceID=", "Interval=5"}},
    {"Catalog subscription with defaults",
     [] { return written(QueryCatalogSubscribe()); },
     {"CmdType=Catalog", "SN=1", "DeviceID="}},
    {"Catalog subscription with times",
     [] {
         // Only EndTime is set, and only EndTime is added: each time field of the Catalog
         // subscription is written only when it is non-empty, unlike the Alarm subscription, which
         // always writes both.
         QueryCatalogSubscribe b;
         b.EndTime = "e";
         return written(b);
     },
     {"CmdType=Catalog", "SN=1", "DeviceID=", "EndTime=e"}},

    // Bodies devices send (the device simulator writes them).
    {"Keepalive",
     [] {
         // Each Info string becomes its own Item holding a DeviceID, the empty one included; Num
         // is the vector's size (2 here), and Status is written as its default "OK".
         NotifyKeepalive b;
         b.DeviceID = "D";
         b.Info = {"C1", ""};
         return written(b);
     },
     {"CmdType=Keepalive", "SN=1", "DeviceID=D", "Status=OK", "Info Num=2{", "Item{", "DeviceID=C1", "}",
      "Item{", "DeviceID=", "}", "}"}},
    {"Keepalive without Info",
     [] { return written(NotifyKeepalive()); },
     {"CmdType=Keepalive", "SN=1", "DeviceID=", "Status=OK", "Info Num=0 />"}},
    {"Catalog notification",
     [] {
         // SumNum is set by hand and is not taken from the list; Num on DeviceList is still the
         // list size.
         NotifyCatalog b;
         b.SumNum = 2;
         b.DeviceList.resize(2);
         b.DeviceList[0].DeviceID = "C1";
         // The UPDATE item gets the full field set, defaults included (Parental 0, RegisterWay 1,
         // Secrecy 0).
         b.DeviceList[0].Event = "UPDATE";
         b.DeviceList[0].Name = "n";
         b.DeviceList[0].Status = "ON";
         b.DeviceList[1].DeviceID = "C2";
         // A DEL item is written with only DeviceID and Event, so the Name set below must not
         // appear.
         b.DeviceList[1].Event = "DEL";
         b.DeviceList[1].Name = "not written";
         return written(b);
     },
     {"CmdType=Catalog", "SN=1",          "DeviceID=",    "SumNum=2",  "DeviceList Num=2{",
      "Item{",           "DeviceID=C1",   "Event=UPDATE", "Name=n",    "Manufacturer=",
      "Model=",          "Owner=",        "CivilCode=",   "Address=",  "Parental=0",
      "ParentID=",       "RegisterWay=1", "Secrecy=0",    "Status=ON", "}",
      "Item{",           "DeviceID=C2",   "Event=DEL",    "}",         "}"}},
    {"Catalog answer",
     [] {
         ResponseCatalog b;
         b.SumNum = 2;
         b.DeviceList.resize(2);
         CatalogItem& full = b.DeviceList[0];
         // Each field is set to its own name, so the expected list shows the writer's order by
         // text alone; that order differs from the order in this array.
         const char* fields[] = {"DeviceID",  "Name",      "Manufacturer", "Model",           "Owner",
                                 "CivilCode", "Block",     "Address",      "BusinessGroupID", "Parental",
                                 "ParentID",  "SafetyWay", "RegisterWay",  "CertNum",         "Certifiable",
                                 "ErrCode",   "EndTime",   "Secrecy",      "IPAddress",       "Port",
                                 "Password",  "Status",    "Longitude",    "Latitude",        "SourceID"};
         // members must stay the same length and in the same order as fields, because one index
         // walks both arrays.
         std::string* members[] = {
             &full.DeviceID,  &full.Name,      &full.Manufacturer, &full.Model,           &full.Owner,
             &full.CivilCode, &full.Block,     &full.Address,      &full.BusinessGroupID, &full.Parental,
             &full.ParentID,  &full.SafetyWay, &full.RegisterWay,  &full.CertNum,         &full.Certifiable,
             &full.ErrCode,   &full.EndTime,   &full.Secrecy,      &full.IPAddress,       &full.Port,
             &full.Password,  &full.Status,    &full.Longitude,    &full.Latitude,        &full.SourceID};
         // The element count comes from sizeof, so adding a field means adding it to both arrays
         // at the same position.
         for (size_t i = 0; i < sizeof(fields) / sizeof(fields[0]); ++i) *members[i] = fields[i];
         // has_info decides whether Info is written at all; the values set below appear only
         // because it is true.
         full.has_info = true;
         // Inside Info the output order is PTZType, BusinessGroupID, SVCTimeSupportMode, which is
         // not the order assigned here.
         full.Info.PTZType = "1";
         full.Info.SVCTimeSupportMode = "3";
         full.Info.BusinessGroupID = "G";
         // The second item has only DeviceID: in a catalog answer empty fields are left out, and
         // its Info is skipped because has_info is false, even though PTZType is set.
         b.DeviceList[1].DeviceID = "C2";
         b.DeviceList[1].Info.PTZType = "not written without has_info";
         return written(b);
     },
     {"CmdType=Catalog",
      "SN=1",
      "DeviceID=",
      "SumNum=2",
      "DeviceList Num=2{",
      "Item{",
      "DeviceID=DeviceID",
      "SourceID=SourceID",
      "Name=Name",
      "ParentID=ParentID",
      "BusinessGroupID=BusinessGroupID",
      "Manufacturer=Manufacturer",
      "Model=Model",
      "Owner=Owner",
      "CivilCode=CivilCode",
      "RegisterWay=RegisterWay",
      "Secrecy=Secrecy",
      "Address=Address",
      "Block=Block",
      "Parental=Parental",
      "SafetyWay=SafetyWay",
      "CertNum=CertNum",
      "Certifiable=Certifiable",
      "ErrCode=ErrCode",
      "EndTime=EndTime",
      "IPAddress=IPAddress",
      "Port=Port",
      "Password=Password",
      "Status=Status",
      "Longitude=Longitude",
      "Latitude=Latitude",
      "Info{",
      "PTZType=1",
      "BusinessGroupID=G",
      "SVCTimeSupportMode=3",
      "}",
      "}",
      "Item{",
      "DeviceID=C2",
      "}",
      "}"}},
    {"DeviceInfo answer",
     [] { return written(ResponseDeviceInfo()); },
     {"CmdType=DeviceInfo", "SN=1", "DeviceID=", "DeviceName=", "Result=OK",
      "Manufacturer=", "Model=", "Firmware=", "Channel=0"}},
    {"DeviceStatus answer",
     [] {
         // One alarm entry is added; the defaults Result "OK", Online "ONLINE" and Status "OK" are
         // written around it, and Num on Alarmstatus comes from the list size.
         ResponseDeviceStatus b;
         b.Alarmstatus.resize(1);
         b.Alarmstatus[0].DeviceID = "A";
         b.Alarmstatus[0].DutyStatus = "OFFDUTY";
         return written(b);
     },
     {"CmdType=DeviceStatus", "SN=1", "DeviceID=", "Result=OK", "Online=ONLINE", "Status=OK",
      "Reason=", "Encode=", "Record=", "DeviceTime=", "Alarmstatus Num=1{", "Item{", "DeviceID=A",
      "DutyStatus=OFFDUTY", "}", "}"}},
    {"DeviceControl answer",
     [] {
         // CmdType can be changed on a control answer and is written as given, so the same body
         // answers commands other than DeviceControl.
         ResponseDeviceControl b;
         b.CmdType = "Broadcast";
         b.Result = "ERROR";
         return written(b);
     },
     {"CmdType=Broadcast", "SN=1", "DeviceID=", "Result=ERROR"}},
    {"RecordInfo answer",
     [] {
         // The record item writes every field even when empty, unlike the catalog answer; Secrecy
         // is numeric and comes out as "2".
         ResponseRecordInfo b;
         b.SumNum = 1;
         b.RecordList.resize(1);
         b.RecordList[0].DeviceID = "C";
         b.RecordList[0].Secrecy = 2;
         return written(b);
     },
     {"CmdType=RecordInfo", "SN=1", "DeviceID=", "Name=", "SumNum=1", "RecordList Num=1{", "Item{",
      "DeviceID=C", "Name=", "FilePath=", "Address=", "StartTime=", "EndTime=", "Secrecy=2",
      "Type=", "RecordID=", "FileSize=", "}", "}"}},
};

TEST(XmlBodies, WrittenElementSequences) {
    // EXPECT rather than ASSERT, so every case runs and each failure is labelled with its case
    // name.
    for (const WriteCase& c : kWriteCases) EXPECT_EQ(c.write(), c.expected) << c.name;
}

// Every body's writer and reader agree: write a filled document, read it back.
TEST(XmlBodies, GatewayBodiesReadBack) {
    // The XmlQuery wrapper adds to_string and from_string around the body, so one object can be
    // written and a second one filled from the text.
    XmlQuery<QueryRecordInfo> r;
    // 2^32 needs more than 32 bits, so equality after the round trip shows SN keeps all 64 bits
    // through both writer and reader.
    r.SN = 4294967296ull;
    r.DeviceID = "C";
    r.StartTime = "s";
    r.Secrecy = 1;
    r.Type = "manual";
    XmlQuery<QueryRecordInfo> rb;
    // ASSERT stops the test here if the text fails to parse, so the field checks below never run
    // against an unfilled body.
    ASSERT_TRUE(rb.from_string(r.to_string()));
    EXPECT_EQ(rb.SN, r.SN);
    EXPECT_EQ(rb.DeviceID, "C");
    EXPECT_EQ(rb.StartTime, "s");
    EXPECT_EQ(rb.Secrecy, 1u);
    EXPECT_EQ(rb.Type, "manual");

    XmlControl<ControlDeviceControl> c;
    c.PTZCmd = "A50F01021F1F0065";
    c.Info.ControlPriority = 5;
    XmlControl<ControlDeviceControl> cb;
    ASSERT_TRUE(cb.from_string(c.to_string()));
    EXPECT_EQ(cb.PTZCmd, c.PTZCmd);
    // ControlPriority is compared as unsigned; it comes back from inside the nested Info element.
    EXPECT_EQ(cb.Info.ControlPriority, 5u);

    XmlQuery<QueryAlarm> a;
    // A negative priority must survive writing and reading; EndAlarmPriority is never set and
    // comes back as its default 4.
    a.StartAlarmPriority = -7;
    XmlQuery<QueryAlarm> ab;
    ASSERT_TRUE(ab.from_string(a.to_string()));
    EXPECT_EQ(ab.StartAlarmPriority, -7);
    EXPECT_EQ(ab.EndAlarmPriority, 4);

    XmlNotify<NotifyBroadcast> n;
    n.SourceID = "talk";
    n.TargetID = "C";
    XmlNotify<NotifyBroadcast> nb;
    ASSERT_TRUE(nb.from_string(n.to_string()));
    EXPECT_EQ(nb.SourceID, "talk");
    EXPECT_EQ(nb.TargetID, "C");

    // A control answer's Info/ControlPriority is read only from inside Info.
    XmlControl<ControlDeviceControl> outside;
    ASSERT_TRUE(outside.from_string("<Control><ControlPriority>9</ControlPriority></Control>"));
    // Zero is the default written by an unset control body, so the misplaced 9 at the top level
    // was ignored, not read.
    EXPECT_EQ(outside.Info.ControlPriority, 0u);
}

// Wraps inner markup in a declaration without an encoding and a Response root; the inner texts
// below are plain ASCII, so the encoding the reader falls back to does not change what is read.
std::string response(const std::string& inner) {
    return "<?xml version=\"1.0\"?>\n<Response>\n" + inner + "</Response>\n";
}
// Same as response but with a Notify root, the root that notification bodies read from.
std::string notify(const std::string& inner) {
    return "<?xml version=\"1.0\"?>\n<Notify>\n" + inner + "</Notify>\n";
}

// One reader case: text is the received document, and check parses it and holds the expectations;
// an ASSERT inside check returns only from that lambda, so the remaining cases still run.
struct ReadCase {
    const char* name;
    std::string text;
    std::function<void(const std::string&)> check;
};

const ReadCase kReadCases[] = {
    {"keepalive without Status", notify("<CmdType>Keepalive</CmdType><SN>2</SN><DeviceID>D</DeviceID>"),
     [](const std::string& t) {
         XmlNotify<NotifyKeepalive> d;
         ASSERT_TRUE(d.from_string(t));
         EXPECT_EQ(d.SN, 2u);
         EXPECT_EQ(d.DeviceID, "D");
         // The text has no Status element, so Status keeps its default "OK".
         EXPECT_EQ(d.Status, "OK");
         EXPECT_TRUE(d.Info.empty());
     }},
    {"keepalive with empty Status and odd Info children",
     notify(
         "<CmdType>Keepalive</CmdType><Status></Status><Info Num=\"9\"><Item><DeviceID>C1</DeviceID></Item>"
         "<DeviceID>C2</DeviceID><Other><DeviceID>C3</DeviceID></Other></Info>"),
     [](const std::string& t) {
         XmlNotify<NotifyKeepalive> d;
         ASSERT_TRUE(d.from_string(t));
         // An empty Status element is treated like a missing one and keeps "OK".
         EXPECT_EQ(d.Status, "OK");
         // Num="9" is ignored: each child element of Info gives one entry whatever its name, taken
         // from its DeviceID child, or "" when it has none, so the bare DeviceID element gives ""
         // and Other gives "C3".
         EXPECT_EQ(d.Info, (std::vector<std::string>{"C1", "", "C3"}));
     }},
    {"keepalive with an error status", notify("<Status>ERROR</Status>"),
     [](const std::string& t) {
         XmlNotify<NotifyKeepalive> d;
         ASSERT_TRUE(d.from_string(t));
         EXPECT_EQ(d.Status, "ERROR");
         // CmdType is absent from the text and keeps the body's default "Keepalive".
         EXPECT_EQ(d.CmdType, "Keepalive");
     }},
    {"catalog notification: DEL without details, lower-case add, missing and junk numbers",
     notify("<CmdType>Catalog</CmdType><SumNum>abc</SumNum><DeviceList Num=\"5\">"
            "<Item><DeviceID>C1</DeviceID><Event>DEL</Event><Name>gone</Name><Parental>1</Parental></Item>"
            "<Item><DeviceID>C2</DeviceID><Event>add</Event><Name>n</Name></Item>"
            "<Item><DeviceID>C3</DeviceID><Event>ADD</Event><Name>n3</Name><Status>ON</Status></Item>"
            "<Device><DeviceID>C4</DeviceID><Event>UPDATE</Event><Parental>2</Parental><RegisterWay>x</"
            "RegisterWay>"
            "<Secrecy>-1</Secrecy></Device>"
            "</DeviceList>"),
     [](const std::string& t) {
         XmlNotify<NotifyCatalog> d;
         ASSERT_TRUE(d.from_string(t));
         // "abc" is not a number, so SumNum keeps its default 0.
         EXPECT_EQ(d.SumNum, 0u);
         // Num="5" is ignored and the child named Device counts as an item, giving four entries.
         ASSERT_EQ(d.DeviceList.size(), 4u);
         EXPECT_EQ(d.DeviceList[0].DeviceID, "C1");
         EXPECT_EQ(d.DeviceList[0].Event, "DEL");
         // The DEL item's Name and Parental are in the text but not read: a DEL entry takes only
         // DeviceID and Event.
         EXPECT_EQ(d.DeviceList[0].Name, "");
         EXPECT_EQ(d.DeviceList[0].Parental, 0u);
         // The event text is kept as received, but the lower-case "add" item gets no Name, while
         // the "ADD" and "UPDATE" items do, so the event match is case-sensitive.
         EXPECT_EQ(d.DeviceList[1].Event, "add");
         EXPECT_EQ(d.DeviceList[1].Name, "");
         EXPECT_EQ(d.DeviceList[2].Name, "n3");
         EXPECT_EQ(d.DeviceList[2].Status, "ON");
         EXPECT_EQ(d.DeviceList[2].RegisterWay, 1u);  // missing
         EXPECT_EQ(d.DeviceList[2].Parental, 0u);     // missing
         EXPECT_EQ(d.DeviceList[3].DeviceID, "C4");
         EXPECT_EQ(d.DeviceList[3].Parental, 2u);
         EXPECT_EQ(d.DeviceList[3].RegisterWay, 1u);  // junk keeps the default
         EXPECT_EQ(d.DeviceList[3].Secrecy, 0u);      // negative keeps the default
     }},
    {"catalog notification without DeviceList", notify("<CmdType>Catalog</CmdType><SumNum>3</SumNum>"),
     [](const std::string& t) {
         XmlNotify<NotifyCatalog> d;
         ASSERT_TRUE(d.from_string(t));
         EXPECT_EQ(d.SumNum, 3u);
         // With no DeviceList element the list stays empty, and SumNum is still read on its own.
         EXPECT_TRUE(d.DeviceList.empty());
     }},
    {"catalog answer: three children of any name, Num ignored, Info only inside the item",
     response("<CmdType>Catalog</CmdType><SN>12</SN><DeviceID>D</DeviceID><SumNum>3</SumNum>"
              "<Info><PTZType>9</PTZType></Info>"
              "<DeviceList Num=\"5\">"
              "<Item><DeviceID>C1</DeviceID><Parental>1</Parental><BusinessGroupID>G0</BusinessGroupID>"
              "<Info><PTZType>3</PTZType><BusinessGroupID>G1</BusinessGroupID></Info></Item>"
              "<Channel><DeviceID>C2</DeviceID><Port>abc</Port></Channel>"
              "<Item><DeviceID>C3</DeviceID></Item><PTZType>8</PTZType>"
              "</DeviceList>"),
     [](const std::string& t) {
         XmlResponse<ResponseCatalog> d;
         ASSERT_TRUE(d.from_string(t));
         // SumNum is read as 3 although the list ends up with four items; the two are never
         // reconciled.
         EXPECT_EQ(d.SumNum, 3u);
         ASSERT_EQ(d.DeviceList.size(), 4u);  // a child element of DeviceList is an item, whatever its name
         const CatalogItem& first = d.DeviceList[0];
         // Catalog answer items keep Parental as text ("1"), unlike the catalog notification,
         // which reads it as a number.
         EXPECT_EQ(first.Parental, "1");
         EXPECT_EQ(first.BusinessGroupID, "");  // only the one inside Info is read
         EXPECT_EQ(first.Info.PTZType, "3");
         EXPECT_EQ(first.Info.BusinessGroupID, "G1");
         // has_info stays false after reading although the item had an Info element; it only
         // decides whether Info is written.
         EXPECT_FALSE(first.has_info);
         EXPECT_EQ(d.DeviceList[1].DeviceID, "C2");
         EXPECT_EQ(d.DeviceList[1].Port, "abc");       // catalog values stay text
         EXPECT_EQ(d.DeviceList[2].Info.PTZType, "");  // the Info outside the items is not theirs
         // The fourth item is the stray PTZType element, which has no DeviceID child, so its
         // DeviceID is empty.
         EXPECT_EQ(d.DeviceList[3].DeviceID, "");
     }},
    {"catalog answer with an empty DeviceID element", response("<DeviceID></DeviceID><DeviceList/>"),
     [](const std::string& t) {
         XmlResponse<ResponseCatalog> d;
         ASSERT_TRUE(d.from_string(t));
         EXPECT_EQ(d.DeviceID, "");
         // CmdType is absent and keeps the body default "Catalog"; a self-closing DeviceList gives
         // an empty list.
         EXPECT_EQ(d.CmdType, "Catalog");
         EXPECT_TRUE(d.DeviceList.empty());
     }},
    {"device status without Online and Result",
     response("<CmdType>DeviceStatus</CmdType><Status>ERROR</Status>"),
     [](const std::string& t) {
         XmlResponse<ResponseDeviceStatus> d;
         ASSERT_TRUE(d.from_string(t));
         EXPECT_EQ(d.Online, "ONLINE");
         EXPECT_EQ(d.Result, "OK");
         // Result keeps its default "OK" when absent, so result_present is the only way to tell a
         // missing Result from a real "OK".
         EXPECT_FALSE(d.result_present);
         EXPECT_EQ(d.Status, "ERROR");
     }},
    {"device status with alarms",
     response(
         "<Result>OK</Result><Online>OFFLINE</Online><Alarmstatus Num=\"2\"><Item><DeviceID>A1</DeviceID>"
         "<DutyStatus>ONDUTY</DutyStatus></Item><Item><DeviceID>A2</DeviceID></Item></Alarmstatus>"
         "<AlarmStatus><Item><DeviceID>not the list</DeviceID></Item></AlarmStatus>"),
     [](const std::string& t) {
         XmlResponse<ResponseDeviceStatus> d;
         ASSERT_TRUE(d.from_string(t));
         EXPECT_TRUE(d.result_present);
         EXPECT_EQ(d.Online, "OFFLINE");
         // The element name must be exactly "Alarmstatus"; the "AlarmStatus" element is a
         // different name and adds nothing to the list.
         ASSERT_EQ(d.Alarmstatus.size(), 2u);
         EXPECT_EQ(d.Alarmstatus[0].DutyStatus, "ONDUTY");
         EXPECT_EQ(d.Alarmstatus[1].DeviceID, "A2");
         // A missing DutyStatus in an item reads as an empty string.
         EXPECT_EQ(d.Alarmstatus[1].DutyStatus, "");
     }},
    {"control answer without Result", response("<CmdType>Broadcast</CmdType><SN>8</SN>"),
     [](const std::string& t) {
         XmlResponse<ResponseDeviceControl> d;
         ASSERT_TRUE(d.from_string(t));
         EXPECT_EQ(d.CmdType, "Broadcast");
         // Without a Result element the answer still reports "OK", with result_present false.
         EXPECT_EQ(d.Result, "OK");
         EXPECT_FALSE(d.result_present);
     }},
    {"control answer with an empty Result", response("<Result/>"),
     [](const std::string& t) {
         XmlResponse<ResponseDeviceControl> d;
         ASSERT_TRUE(d.from_string(t));
         // An empty Result element counts as absent: the default stays and result_present stays
         // false.
         EXPECT_EQ(d.Result, "OK");
         EXPECT_FALSE(d.result_present);
     }},
    {"control answer with Result", response("<Result>ERROR</Result>"),
     [](const std::string& t) {
         XmlResponse<ResponseDeviceControl> d;
         ASSERT_TRUE(d.from_string(t));
         EXPECT_EQ(d.Result, "ERROR");
         EXPECT_TRUE(d.result_present);
     }},
    {"device info with non-numeric Channel", response("<DeviceName>cam</DeviceName><Channel>abc</Channel>"),
     [](const std::string& t) {
         XmlResponse<ResponseDeviceInfo> d;
         ASSERT_TRUE(d.from_string(t));
         EXPECT_EQ(d.DeviceName, "cam");
         // The Channel text is not a number, so Channel keeps its default 0 and no error is
         // raised.
         EXPECT_EQ(d.Channel, 0u);
         EXPECT_FALSE(d.result_present);
     }},
    {"device info numbers: blanks and hex accepted, trailing junk and overflow refused",
     response("<SN> 0x10 </SN><Channel>12abc</Channel><Result>OK</Result>"),
     [](const std::string& t) {
         XmlResponse<ResponseDeviceInfo> d;
         ASSERT_TRUE(d.from_string(t));
         // " 0x10 " is read as 16: the blanks around the number are accepted and the 0x prefix
         // makes it hexadecimal.
         EXPECT_EQ(d.SN, 16u);
         // "12abc" is refused as a whole rather than read as 12, so Channel stays 0.
         EXPECT_EQ(d.Channel, 0u);
         EXPECT_TRUE(d.result_present);
     }},
    {"device info Channel at the 32-bit limit", response("<Channel>4294967295</Channel>"),
     [](const std::string& t) {
         XmlResponse<ResponseDeviceInfo> d;
         ASSERT_TRUE(d.from_string(t));
         // 4294967295 is the largest unsigned 32-bit value and is accepted as is.
         EXPECT_EQ(d.Channel, 4294967295u);
     }},
    {"record answer: SumNum 10, two items, SN above 2^32",
     response("<CmdType>RecordInfo</CmdType><SN>4294967297</SN><Name>cam</Name><SumNum>10</SumNum>"
              "<RecordList Num=\"2\"><Item><DeviceID>C</DeviceID><StartTime>s</StartTime><Type>time</Type>"
              "<FileSize>1024</FileSize></Item><Item><Secrecy>x</Secrecy><RecordID>r</RecordID></Item></"
              "RecordList>"),
     [](const std::string& t) {
         XmlResponse<ResponseRecordInfo> d;
         ASSERT_TRUE(d.from_string(t));
         // 4294967297 is 2^32 + 1, kept whole in the 64-bit SN.
         EXPECT_EQ(d.SN, 4294967297ull);
         EXPECT_EQ(d.Name, "cam");
         // SumNum says 10 while only two items follow; the list size comes from the items alone.
         EXPECT_EQ(d.SumNum, 10u);
         ASSERT_EQ(d.RecordList.size(), 2u);
         // The first item has no Secrecy element and the second has "x"; both leave Secrecy at 0,
         // while FileSize stays text ("1024").
         EXPECT_EQ(d.RecordList[0].Secrecy, 0u);
         EXPECT_EQ(d.RecordList[0].StartTime, "s");
         EXPECT_EQ(d.RecordList[0].FileSize, "1024");
         EXPECT_EQ(d.RecordList[1].Secrecy, 0u);
         EXPECT_EQ(d.RecordList[1].RecordID, "r");
     }},
    {"record answer: out-of-range numbers keep their defaults",
     response("<SN>18446744073709551616</SN><SumNum>4294967296</SumNum>"
              "<RecordList><Item><Secrecy>99999999999</Secrecy></Item></RecordList>"),
     [](const std::string& t) {
         XmlResponse<ResponseRecordInfo> d;
         ASSERT_TRUE(d.from_string(t));
         // 18446744073709551616 is 2^64 and does not fit, so SN keeps its default 1 rather than
         // wrapping to 0.
         EXPECT_EQ(d.SN, 1u);
         // 4294967296 is too big for SumNum, so SumNum stays 0; Secrecy's oversized value is
         // likewise refused whole.
         EXPECT_EQ(d.SumNum, 0u);
         ASSERT_EQ(d.RecordList.size(), 1u);
         EXPECT_EQ(d.RecordList[0].Secrecy, 0u);
     }},
    {"record answer without RecordList", response("<SumNum>4</SumNum>"),
     [](const std::string& t) {
         XmlResponse<ResponseRecordInfo> d;
         ASSERT_TRUE(d.from_string(t));
         EXPECT_EQ(d.SumNum, 4u);
         // Without a RecordList element the list stays empty and SumNum is still read.
         EXPECT_TRUE(d.RecordList.empty());
     }},
};

TEST(XmlBodies, ReceivedDocuments) {
    for (const ReadCase& c : kReadCases) {
        // SCOPED_TRACE adds the case name to every failure reported inside check, because check's
        // own expectations carry no name.
        SCOPED_TRACE(c.name);
        c.check(c.text);
    }
}

// What the device simulator writes, the gateway reads, Chinese included.
TEST(XmlBodies, DeviceBodiesReadBack) {
    const std::string name = "\xe5\x89\x8d\xe9\x97\xa8";  // "前门"
    XmlResponse<ResponseCatalog> catalog;
    catalog.SN = 77;
    catalog.DeviceID = "D";
    catalog.SumNum = 2;
    catalog.DeviceList.resize(2);
    catalog.DeviceList[0].DeviceID = "C1";
    // With the default encoding the name is converted on writing and converted back on reading, so
    // equality checks both directions.
    catalog.DeviceList[0].Name = name;
    catalog.DeviceList[0].Status = "ON";
    // Info is written only because has_info is set; without it PTZType would not come back.
    catalog.DeviceList[0].has_info = true;
    catalog.DeviceList[0].Info.PTZType = "1";
    catalog.DeviceList[1].DeviceID = "C2";
    XmlResponse<ResponseCatalog> catalog_back;
    ASSERT_TRUE(catalog_back.from_string(catalog.to_string()));
    EXPECT_EQ(catalog_back.SN, 77u);
    EXPECT_EQ(catalog_back.SumNum, 2u);
    ASSERT_EQ(catalog_back.DeviceList.size(), 2u);
    EXPECT_EQ(catalog_back.DeviceList[0].Name, name);
    EXPECT_EQ(catalog_back.DeviceList[0].Status, "ON");
    EXPECT_EQ(catalog_back.DeviceList[0].Info.PTZType, "1");
    EXPECT_EQ(catalog_back.DeviceList[1].DeviceID, "C2");

    XmlNotify<NotifyCatalog> change;
    change.DeviceList.resize(1);
    change.DeviceList[0].DeviceID = "C1";
    change.DeviceList[0].Event = "ADD";
    change.DeviceList[0].Name = name;
    // An ADD item carries its details, so Name and RegisterWay 2 must both come back.
    change.DeviceList[0].RegisterWay = 2;
    XmlNotify<NotifyCatalog> change_back;
    ASSERT_TRUE(change_back.from_string(change.to_string()));
    ASSERT_EQ(change_back.DeviceList.size(), 1u);
    EXPECT_EQ(change_back.DeviceList[0].Name, name);
    EXPECT_EQ(change_back.DeviceList[0].RegisterWay, 2u);

    XmlNotify<NotifyKeepalive> keepalive;
    keepalive.DeviceID = "D";
    keepalive.Info = {"C1"};
    XmlNotify<NotifyKeepalive> keepalive_back;
    ASSERT_TRUE(keepalive_back.from_string(keepalive.to_string()));
    EXPECT_EQ(keepalive_back.DeviceID, "D");
    EXPECT_EQ(keepalive_back.Info, std::vector<std::string>{"C1"});

    XmlResponse<ResponseDeviceStatus> status;
    status.Online = "OFFLINE";
    XmlResponse<ResponseDeviceStatus> status_back;
    ASSERT_TRUE(status_back.from_string(status.to_string()));
    EXPECT_EQ(status_back.Online, "OFFLINE");
    // The writer always writes Result (default "OK"), so the read-back body sees it as present.
    EXPECT_TRUE(status_back.result_present);

    XmlResponse<ResponseRecordInfo> records;
    // Three items with only the last one named: the first two are written with all-empty fields
    // and still count, so the third stays at index 2.
    records.RecordList.resize(3);
    records.RecordList[2].Name = name;
    XmlResponse<ResponseRecordInfo> records_back;
    ASSERT_TRUE(records_back.from_string(records.to_string()));
    ASSERT_EQ(records_back.RecordList.size(), 3u);
    EXPECT_EQ(records_back.RecordList[2].Name, name);
}

}  // namespace
