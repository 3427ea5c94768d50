// What the schemas put on the wire: the odd field numbers as bytes, and the store's rows surviving a
// trip to a peer with every field set.
#include <gtest/gtest.h>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/reflection.h>
#include <google/protobuf/util/message_differencer.h>

#include <functional>
#include <string>
#include <vector>

#include "jz_gbs_channel.pb.h"
#include "jz_gbs_device.pb.h"
#include "jz_gbs_record_plan.pb.h"
#include "kq_access.pb.h"
#include "kq_config.pb.h"
#include "kq_discovery.pb.h"
#include "kq_media.pb.h"
#include "kq_record.pb.h"

namespace {

using google::protobuf::FieldDescriptor;
using google::protobuf::Message;

// Sets every field (recursively) to a value that differs from its zero value and from its neighbours'.
void fill_all(Message* m, int depth = 0) {
  // Reflection lets one routine fill any of these messages without naming their fields. n gives
  // each field a distinct value: field 3 at depth 1 gets n = 103, so a string becomes "s103中文" and
  // an int32 becomes -103.
  const auto* d = m->GetDescriptor();
  const auto* r = m->GetReflection();
  for (int i = 0; i < d->field_count(); ++i) {
    const FieldDescriptor* f = d->field(i);
    const int n = f->number() + depth * 100;
    // A map field gets one entry with key "k<n>" and value "v<n>"; SetString expects both key and
    // value to be strings.
    if (f->is_map()) {
      Message* entry = r->AddMessage(m, f);
      entry->GetReflection()->SetString(entry, entry->GetDescriptor()->map_key(), "k" + std::to_string(n));
      entry->GetReflection()->SetString(entry, entry->GetDescriptor()->map_value(), "v" + std::to_string(n));
      continue;
    }
    // A repeated field gets one element only when it holds messages or strings. Other repeated
    // types stay empty, and the field count check in StoreRowsKeepEveryFieldAcrossAPeer would then
    // report it.
    if (f->is_repeated()) {
      // The depth limit stops recursion below two nested levels, so deeper messages are left unset
      // there.
      if (f->type() == FieldDescriptor::TYPE_MESSAGE && depth < 2) fill_all(r->AddMessage(m, f), depth + 1);
      if (f->type() == FieldDescriptor::TYPE_STRING) r->AddString(m, f, "r" + std::to_string(n));
      continue;
    }
    switch (f->cpp_type()) {
      case FieldDescriptor::CPPTYPE_STRING: r->SetString(m, f, "s" + std::to_string(n) + "中文"); break;
      // A negative int32 is encoded as a ten-byte varint, so this also exercises the longest
      // encoding.
      case FieldDescriptor::CPPTYPE_INT32: r->SetInt32(m, f, -n); break;
      case FieldDescriptor::CPPTYPE_UINT32: r->SetUInt32(m, f, n); break;
      // The 1 << 40 and 1 << 50 offsets push values past 32 bits, so a field cut to 32 bits
      // anywhere would not compare equal after the round trip.
      case FieldDescriptor::CPPTYPE_INT64: r->SetInt64(m, f, (int64_t{1} << 40) + n); break;
      case FieldDescriptor::CPPTYPE_UINT64: r->SetUInt64(m, f, (uint64_t{1} << 50) + n); break;
      case FieldDescriptor::CPPTYPE_FLOAT: r->SetFloat(m, f, n + 0.5f); break;
      case FieldDescriptor::CPPTYPE_DOUBLE: r->SetDouble(m, f, n + 0.25); break;
      // It must be true, because false is the default and would leave the field off the wire and
      // out of ListFields.
      case FieldDescriptor::CPPTYPE_BOOL: r->SetBool(m, f, true); break;
      case FieldDescriptor::CPPTYPE_ENUM:
        // The last declared enum value is used, which differs from the zero default whenever the
        // enum has more than one value.
        r->SetEnumValue(m, f, f->enum_type()->value(f->enum_type()->value_count() - 1)->number());
        break;
      case FieldDescriptor::CPPTYPE_MESSAGE:
        if (depth < 2) fill_all(r->MutableMessage(m, f), depth + 1);
        break;
    }
  }
}

// Each row type is filled, checked to have all its fields set, sent through the wire format and
// parsed into a new object; the parsed copy must equal what was sent.
TEST(SchemaWire, StoreRowsKeepEveryFieldAcrossAPeer) {
  jz::GbsDevice device;
  jz::GbsChannel channel;
  for (Message* sent : std::vector<Message*>{&device, &channel}) {
    fill_all(sent);
    std::vector<const FieldDescriptor*> set;
    sent->GetReflection()->ListFields(*sent, &set);
    // ListFields reports only fields that are set. Equality with field_count proves fill_all
    // reached every top-level field, so the round trip below covers all of them.
    ASSERT_EQ(static_cast<int>(set.size()), sent->GetDescriptor()->field_count()) << sent->GetTypeName();

    // New() yields an empty message of the same concrete type, so the loop works for both row
    // types through the Message base.
    std::unique_ptr<Message> got(sent->New());
    ASSERT_TRUE(got->ParseFromString(sent->SerializeAsString()));
    EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(*sent, *got)) << got->DebugString();
  }
}

TEST(SchemaWire, UnsetFieldsAreNotSent) {
  // A message with nothing set serializes to zero bytes.
  EXPECT_EQ(jz::GbsDevice().SerializeAsString(), "");
  jz::GbsChannel c;
  c.set_id("34020000001320000001");
  c.set_device_online(false);  // default value: stays off the wire
  // The tag byte 0x22 is (4 << 3) | 2 = 34, a length-delimited field 4. It is followed by length
  // 0x14 = 20, the size of the id; device_online adds nothing.
  EXPECT_EQ(c.SerializeAsString(), std::string("\x22\x14", 2) + "34020000001320000001");
  jz::GbsChannel back;
  ASSERT_TRUE(back.ParseFromString(c.SerializeAsString()));
  EXPECT_EQ(back.id(), c.id());
  // Fields absent from the bytes read back as their defaults: empty text and no submessage.
  EXPECT_EQ(back.custom_name(), "");
  EXPECT_FALSE(back.has_media_info());
}

// One expected encoding: a label printed on failure, a builder that returns the serialized
// message, and the exact bytes it must produce.
struct BytesRow {
  const char* what;
  std::function<std::string()> encode;
  std::string expected;
};

// Builds a string of exactly n bytes, so the length never depends on a terminating zero in the
// literal.
std::string b(const char* bytes, size_t n) { return std::string(bytes, n); }

TEST(SchemaWire, OddFieldNumbersOnTheWire) {
  // Tags are varints of (field << 3) | wire type. A string in field 42 gives 338, sent as 0xD2
  // 0x02; field 99 gives 794, sent as 0x9A 0x06. A map entry is a nested message with the key as
  // field 1 (0x0A) and the value as field 2 (0x12). Literals are split after escapes, as in "\x01"
  // "a", because "\x01a" would be read as the single byte 0x1A.
  const std::vector<BytesRow> rows = {
      {"CustomChannel.custom_name is field 42",
       [] {
         jz::CustomChannel c;
         c.set_custom_name("x");
         return c.SerializeAsString();
       },
       b("\xD2\x02\x01x", 4)},
      {"GbsChannel.custom_name is field 42 too",
       [] {
         jz::GbsChannel c;
         c.set_custom_name("x");
         return c.SerializeAsString();
       },
       b("\xD2\x02\x01x", 4)},
      {"PushStreamOpRequest.param is field 99",
       [] {
         kq::media::PushStreamOpRequest r;
         (*r.mutable_param())["a"] = "b";
         return r.SerializeAsString();
       },
       b("\x9A\x06\x06\x0A\x01" "a" "\x12\x01" "b", 9)},
      {"PushStreamOpResponse.param is field 99",
       [] {
         kq::media::PushStreamOpResponse r;
         (*r.mutable_param())["a"] = "b";
         return r.SerializeAsString();
       },
       b("\x9A\x06\x06\x0A\x01" "a" "\x12\x01" "b", 9)},
      {"access RecordOpRequest.param is field 99",
       [] {
         kq::access::RecordOpRequest r;
         (*r.mutable_param())["a"] = "b";
         return r.SerializeAsString();
       },
       b("\x9A\x06\x06\x0A\x01" "a" "\x12\x01" "b", 9)},
      {"AccessPushStreamOpRequest.param is field 4",
       [] {
         kq::access::AccessPushStreamOpRequest r;
         (*r.mutable_param())["a"] = "b";
         return r.SerializeAsString();
       },
       b("\x22\x06\x0A\x01" "a" "\x12\x01" "b", 8)},
      {"AccessPushStreamOpResponse.param is field 4",
       [] {
         kq::access::AccessPushStreamOpResponse r;
         (*r.mutable_param())["a"] = "b";
         return r.SerializeAsString();
       },
       b("\x22\x06\x0A\x01" "a" "\x12\x01" "b", 8)},
      {"GBConfigInfo.public_domain (40) follows cascade_tcp_ports (32)",
       [] {
         // Fields are set out of number order, yet the bytes come out in field number order: field
         // 4 (public_ip), then 32, then 40.
         kestrolan::kq::GBConfigInfo g;
         g.set_public_domain("d");
         g.set_cascade_tcp_ports("p");
         g.set_public_ip("i");
         return g.SerializeAsString();
       },
       b("\x22\x01" "i" "\x82\x02\x01" "p" "\xC2\x02\x01" "d", 11)},
      {"SMSConfigInfo.public_domain is field 40",
       [] {
         kestrolan::kq::SMSConfigInfo s;
         s.set_public_domain("d");
         return s.SerializeAsString();
       },
       b("\xC2\x02\x01" "d", 4)},
      {"GBDeviceInfo.channles is field 12",
       [] {
         kestrolan::kq::GBDeviceInfo g;
         g.add_channles()->set_channel_id("c");
         return g.SerializeAsString();
       },
       b("\x62\x03\x12\x01" "c", 5)},
      {"ConfigInfo.default is field 6",
       [] {
         kestrolan::kq::ConfigInfo c;
         c.set_default_("v");
         return c.SerializeAsString();
       },
       b("\x32\x01" "v", 3)},
      {"GbsRecordPlan.TimeScheduler.seg is field 2",
       [] {
         jz::GbsRecordPlan::TimeScheduler t;
         t.add_seg()->set_wday(1);
         return t.SerializeAsString();
       },
       b("\x12\x02\x08\x01", 4)},
      {"kq.record StorageInfo.usage is field 2 with 64-bit sizes",
       [] {
         kq::record::StorageInfo s;
         // 1 << 35 needs 35 bits, so its varint is five 0x80 bytes carrying zero bits and then a
         // final 0x01.
         s.mutable_usage()->set_total_mb(int64_t{1} << 35);
         s.mutable_usage()->set_used_mb(1);
         return s.SerializeAsString();
       },
       b("\x12\x09\x08\x80\x80\x80\x80\x80\x01\x10\x01", 11)},
      {"PushStreamInfo.mode UDP travels as 1",
       [] {
         kq::media::PushStreamInfo p;
         // In kq.media UDP is 1, so it is sent: 0x30 is field 6 as a varint, followed by the value
         // 1.
         p.set_mode(kq::media::STREAM_TRANSPORT_UDP);
         return p.SerializeAsString();
       },
       b("\x30\x01", 2)},
      {"jz.StreamMode UDP is the zero value: not sent",
       [] {
         jz::GbsDevice d;
         // STREAM_UDP is the zero value in jz, so it is omitted. The three bytes hold only
         // transport_mode: a two-byte tag and the value 1.
         d.set_stream_mode(jz::STREAM_UDP);
         d.set_transport_mode(jz::TRANSPORT_TCP);
         return d.SerializeAsString();
       },
       b("\x80\x01\x01", 3)},
  };
  // Every row runs even after a mismatch, since EXPECT_EQ does not stop the loop.
  for (const auto& row : rows) EXPECT_EQ(row.encode(), row.expected) << row.what;
}

TEST(SchemaWire, EmptyAnswersParseAsEmptyText) {
  kestrolan::kq::SMSConfigInfo sms;
  // Zero bytes are a valid message, so an empty answer parses and every string field reads as "".
  ASSERT_TRUE(sms.ParseFromString(""));
  EXPECT_EQ(sms.public_domain(), "");
  EXPECT_EQ(sms.http_port(), "");
}

TEST(SchemaWire, AccessPtzCommandTwentyOneIsLightOff) {
  kq::access::PtzControl c;
  // 0x10 is field 2 as a varint, and 0x15 is 21.
  ASSERT_TRUE(c.ParseFromString(b("\x10\x15", 2)));
  EXPECT_EQ(c.command(), kq::access::PTZ_LIGHT_PWROFF);
  EXPECT_EQ(kq::access::PtzCommand_Name(c.command()), "PTZ_LIGHT_PWROFF");
  // The same number names a different command in the kestrolan::kq enum, so values from the two
  // enums cannot be used interchangeably.
  EXPECT_EQ(kestrolan::kq::ControlCom_Name(21), "PTZ_WIPER_PWRON");
}

}  // namespace
