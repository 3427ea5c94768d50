// The schemas are a wire format shared with the platform's other services: every number, name, type
// and gap below is checked against the descriptors compiled into the program.
#include <gtest/gtest.h>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>

#include <algorithm>
#include <string>
#include <vector>

#include "jz_gbs.pb.h"
#include "jz_gbs_db.pb.h"
#include "jz_gbs_web.pb.h"
#include "kq_access.pb.h"
#include "kq_cert.pb.h"
#include "kq_config.pb.h"
#include "kq_device.pb.h"
#include "kq_discovery.pb.h"
#include "kq_media.pb.h"

namespace {

using google::protobuf::Descriptor;
using google::protobuf::DescriptorPool;
using google::protobuf::EnumDescriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::FileDescriptor;
using google::protobuf::ServiceDescriptor;

// A schema file registers with the generated pool only when its code is linked in; touching one
// descriptor of each file that nothing else imports pulls in every file.
const DescriptorPool* pool() {
  // Runs once, on the first call. Naming one service from each of eight files, plus GbsDBParam,
  // makes the linker keep those files' generated code. That code registers the files and
  // everything they import with the generated pool. The result is kept so later calls do not
  // repeat the lookups.
  static const bool linked = [] {
    for (const ServiceDescriptor* s :
         {jz::GbsService::descriptor(), kq::media::MediaService::descriptor(),
          kestrolan::kq::KqConfigService::descriptor(), kestrolan::kq::KqCertService::descriptor(),
          kestrolan::kq::DeviceService::descriptor(), kestrolan::kq::DiscoveryService::descriptor(),
          kq::access::AccessService::descriptor(), jz::web::WebFileService::descriptor()}) {
      // Any null descriptor marks the pool as incomplete.
      if (s == nullptr) return false;
    }
    return jz::GbsDBParam::descriptor() != nullptr;
  }();
  // Checked on every call, so each test that uses the pool reports a failure if the lookups came
  // back null.
  EXPECT_TRUE(linked);
  // The generated pool holds the descriptors of every schema compiled into this binary; the
  // lookups below search it by file name or by full type name.
  return DescriptorPool::generated_pool();
}

// ---------------------------------------------------------------------------------------------
// Files: package, imports, generic services.

struct FileRow {
  // The file name as the pool knows it, with no directory, as every row here writes it.
  const char* file;
  const char* package;
  // Imports in the order the file declares them; an empty list means the file imports nothing.
  std::vector<std::string> imports;
};

// One row per schema file, 29 in all. The package and import lists are compared exactly, so moving
// a message to another file, or adding, dropping or reordering an import, fails the test below.
// jz_gbs.proto alone imports sixteen files, all from package jz.
const std::vector<FileRow> kFiles = {
    {"jz_base.proto", "jz", {}},
    {"jz_gbs_device.proto", "jz", {"jz_base.proto"}},
    {"jz_gbs_channel.proto", "jz", {"jz_base.proto", "jz_gbs_channel_media.proto"}},
    {"jz_gbs_channel_media.proto", "jz", {"jz_base.proto", "jz_gbs_media.proto", "jz_gbs_device.proto"}},
    {"jz_gbs_channel_record.proto", "jz", {"jz_base.proto"}},
    {"jz_gbs_ptz.proto", "jz", {"jz_base.proto"}},
    {"jz_gbs_version.proto", "jz", {"jz_base.proto"}},
    {"jz_gbs_db.proto", "jz", {}},
    {"jz_gbs.proto",
     "jz",
     {"jz_base.proto", "jz_gbs_version.proto", "jz_gbs_alarm.proto", "jz_gbs_ptz.proto",
      "jz_gbs_preset.proto", "jz_gbs_sip.proto", "jz_gbs_device.proto", "jz_gbs_channel.proto",
      "jz_gbs_channel_media.proto", "jz_gbs_channel_record.proto", "jz_gbs_media_service.proto",
      "jz_gbs_storage_service.proto", "jz_gbs_record_plan.proto", "jz_gbs_record_plan_link.proto",
      "jz_gbs_cascade_link.proto", "jz_gbs_group.proto"}},
    {"jz_gbs_alarm.proto", "jz", {"jz_base.proto"}},
    {"jz_gbs_preset.proto", "jz", {"jz_base.proto"}},
    {"jz_gbs_record_plan.proto", "jz", {"jz_base.proto"}},
    {"jz_gbs_sip.proto", "jz", {"jz_base.proto", "jz_gbs_device.proto"}},
    {"jz_gbs_cascade_link.proto", "jz", {"jz_base.proto", "jz_gbs_channel.proto"}},
    {"jz_gbs_group.proto", "jz", {"jz_base.proto", "jz_gbs_channel.proto"}},
    {"jz_gbs_record_plan_link.proto", "jz", {"jz_base.proto", "jz_gbs_channel.proto"}},
    {"jz_gbs_media_service.proto", "jz", {"jz_base.proto", "jz_gbs_media.proto"}},
    {"jz_gbs_storage_service.proto", "jz", {"jz_base.proto", "kq_record.proto"}},
    {"jz_gbs_media.proto", "jz.media", {"jz_base.proto"}},
    {"kq_media.proto", "kq.media", {}},
    {"kq_base.proto", "kestrolan.kq", {}},
    {"kq_config.proto", "kestrolan.kq", {"kq_base.proto"}},
    {"kq_cert.proto", "kestrolan.kq", {"kq_base.proto"}},
    {"kq_device.proto", "kestrolan.kq", {"kq_base.proto", "video_plan.proto"}},
    {"video_plan.proto", "kestrolan.kq", {"kq_base.proto"}},
    {"kq_discovery.proto", "kestrolan.kq", {"kq_base.proto"}},
    {"kq_access.proto", "kq.access", {}},
    {"kq_record.proto", "kq.record", {}},
    {"jz_gbs_web.proto", "jz.web", {}},
};

TEST(SchemaFiles, EveryFileHasItsPackageImportsAndProto3) {
  // Guards the table itself: adding or dropping a row means changing this count too.
  ASSERT_EQ(kFiles.size(), 29u);
  for (const auto& row : kFiles) {
    SCOPED_TRACE(row.file);
    // A file that is missing here was either not linked in by pool() or has been renamed.
    const FileDescriptor* f = pool()->FindFileByName(row.file);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->package(), row.package);
    // Every file must be proto3, and the next test relies on proto3 rules for what field presence
    // means.
    EXPECT_EQ(f->syntax(), FileDescriptor::SYNTAX_PROTO3);
    std::vector<std::string> imports;
    // dependency(i) follows the order of the import statements, and the vectors are compared
    // element by element, so order counts.
    for (int i = 0; i < f->dependency_count(); ++i) imports.push_back(f->dependency(i)->name());
    EXPECT_EQ(imports, row.imports);
    // Generic services everywhere but jz_base.
    EXPECT_EQ(f->options().cc_generic_services(), std::string(row.file) != "jz_base.proto");
  }
}

// Walks every message of every listed file, nested ones included. It requires no extensions, no
// oneofs, no explicit default values, no scalar with presence, and maps only from string to
// string.
TEST(SchemaFiles, NoDefaultsNoOneofsNoExtensions) {
  for (const auto& row : kFiles) {
    const FileDescriptor* f = pool()->FindFileByName(row.file);
    ASSERT_NE(f, nullptr) << row.file;
    EXPECT_EQ(f->extension_count(), 0) << row.file;
    // A work stack, so nested messages at any depth are reached without recursion.
    std::vector<const Descriptor*> todo;
    for (int i = 0; i < f->message_type_count(); ++i) todo.push_back(f->message_type(i));
    while (!todo.empty()) {
      const Descriptor* d = todo.back();
      todo.pop_back();
      for (int i = 0; i < d->nested_type_count(); ++i) {
        // The entry message that protoc makes for each map field is skipped; its key and value are
        // checked through the map field itself below.
        if (!d->nested_type(i)->options().map_entry()) todo.push_back(d->nested_type(i));
      }
      // real_oneof_decl_count leaves out the synthetic oneofs that proto3 optional creates; those
      // are caught by the presence check below.
      EXPECT_EQ(d->real_oneof_decl_count(), 0) << d->full_name();
      for (int i = 0; i < d->field_count(); ++i) {
        const FieldDescriptor* fd = d->field(i);
        EXPECT_FALSE(fd->has_default_value()) << fd->full_name();
        // In proto3 a message field always has presence, so it is let through. Any other field
        // with presence must have been declared optional, which is not allowed.
        EXPECT_FALSE(fd->has_presence() && fd->type() != FieldDescriptor::TYPE_MESSAGE) << fd->full_name();
        // Every map is string to string.
        if (fd->is_map()) {
          // map_key and map_value are the two fields of the map's entry message.
          EXPECT_EQ(fd->message_type()->map_key()->type(), FieldDescriptor::TYPE_STRING) << fd->full_name();
          EXPECT_EQ(fd->message_type()->map_value()->type(), FieldDescriptor::TYPE_STRING) << fd->full_name();
        }
      }
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Fields: the records the gateway reads and writes, and every oddity of the numbering.

enum Kind { kSingular, kRepeated, kMap };

struct FieldRow {
  const char* message;  // full name
  int number;
  const char* name;
  const char* type;  // scalar type name, or the full name of a message or enum
  // A map counts as repeated in the descriptor, which the field test checks for kMap rows.
  Kind kind;
};

// Gives a field's type the way the table writes it: "map" for any map, without its key and value
// types; the full name for a message or enum; otherwise the scalar name.
std::string type_of(const FieldDescriptor* f) {
  if (f->is_map()) return "map";
  // Maps are tested first because a map field's type is also TYPE_MESSAGE, and would otherwise
  // give the name of its entry message.
  if (f->type() == FieldDescriptor::TYPE_MESSAGE) return f->message_type()->full_name();
  if (f->type() == FieldDescriptor::TYPE_ENUM) return f->enum_type()->full_name();
  // type_name gives the scalar name as written in .proto source, such as "float", "uint64" or
  // "string".
  return f->type_name();
}

// Fields checked one by one for name, type and label. A row with no name stands for a message that
// must have no fields at all. For most messages these rows are not the full field list; the exact
// number sets are checked in ExactNumberSetsWithGaps. Odd names and numbers are listed so that any
// change to them fails here. Examples are custom_name at 42, channles, param at 99 in some
// messages and 4 in others, and public_domain at 40.
const std::vector<FieldRow> kFields = {
    // jz.GbsDevice: the device row of the store (no 11, 12, 21-29, 32-39).
    {"jz.GbsDevice", 1, "id", "string", kSingular},
    {"jz.GbsDevice", 2, "name", "string", kSingular},
    {"jz.GbsDevice", 3, "manufacturer", "string", kSingular},
    {"jz.GbsDevice", 4, "model", "string", kSingular},
    {"jz.GbsDevice", 5, "firmware", "string", kSingular},
    {"jz.GbsDevice", 6, "channel", "int32", kSingular},
    {"jz.GbsDevice", 7, "remote_ip", "string", kSingular},
    {"jz.GbsDevice", 8, "remote_port", "int32", kSingular},
    {"jz.GbsDevice", 9, "encoding", "string", kSingular},
    {"jz.GbsDevice", 10, "online", "bool", kSingular},
    {"jz.GbsDevice", 13, "last_register_at", "string", kSingular},
    {"jz.GbsDevice", 14, "last_keepalive_at", "string", kSingular},
    {"jz.GbsDevice", 15, "stream_mode", "jz.StreamMode", kSingular},
    {"jz.GbsDevice", 16, "transport_mode", "jz.TransportMode", kSingular},
    {"jz.GbsDevice", 17, "catalog_subscribe", "bool", kSingular},
    {"jz.GbsDevice", 18, "alarm_subscribe", "bool", kSingular},
    {"jz.GbsDevice", 19, "position_subscribe", "bool", kSingular},
    {"jz.GbsDevice", 20, "catalog_sync", "jz.CatalogSync", kSingular},
    {"jz.GbsDevice", 30, "created_at", "string", kSingular},
    {"jz.GbsDevice", 31, "updated_at", "string", kSingular},
    {"jz.GbsDevice", 40, "auth_type", "jz.AuthType", kSingular},
    {"jz.CatalogSync", 1, "current", "uint32", kSingular},
    {"jz.CatalogSync", 2, "sum", "uint32", kSingular},
    {"jz.DeviceOpRequest", 1, "context", "jz.RequestContext", kSingular},
    {"jz.DeviceOpRequest", 2, "op", "jz.Operation", kSingular},
    {"jz.DeviceOpRequest", 3, "param", "map", kMap},
    {"jz.DeviceOpRequest", 4, "dev", "jz.GbsDevice", kSingular},
    {"jz.DeviceOpResponse", 1, "context", "jz.ResponseContext", kSingular},
    {"jz.DeviceOpResponse", 2, "device", "jz.GbsDevice", kRepeated},
    {"jz.DeviceOpResponse", 3, "total_count", "int32", kSingular},
    // jz.GbsChannel: the channel row of the store (gaps 27-29, 35-39, 44-49, 52-59).
    {"jz.GbsChannel", 1, "device_id", "string", kSingular},
    {"jz.GbsChannel", 2, "device_name", "string", kSingular},
    {"jz.GbsChannel", 3, "device_online", "bool", kSingular},
    {"jz.GbsChannel", 4, "id", "string", kSingular},
    {"jz.GbsChannel", 5, "name", "string", kSingular},
    {"jz.GbsChannel", 6, "manufacturer", "string", kSingular},
    {"jz.GbsChannel", 7, "model", "string", kSingular},
    {"jz.GbsChannel", 8, "owner", "string", kSingular},
    {"jz.GbsChannel", 9, "civil_code", "string", kSingular},
    {"jz.GbsChannel", 10, "block", "string", kSingular},
    {"jz.GbsChannel", 11, "address", "string", kSingular},
    {"jz.GbsChannel", 12, "parental", "int32", kSingular},
    {"jz.GbsChannel", 13, "parent_id", "string", kSingular},
    {"jz.GbsChannel", 14, "safety_way", "int32", kSingular},
    {"jz.GbsChannel", 15, "register_way", "int32", kSingular},
    {"jz.GbsChannel", 16, "cert_num", "string", kSingular},
    {"jz.GbsChannel", 17, "secrecy", "int32", kSingular},
    {"jz.GbsChannel", 18, "ip_address", "string", kSingular},
    {"jz.GbsChannel", 19, "port", "int32", kSingular},
    {"jz.GbsChannel", 20, "password", "string", kSingular},
    {"jz.GbsChannel", 21, "status", "string", kSingular},
    {"jz.GbsChannel", 22, "longitude", "float", kSingular},
    {"jz.GbsChannel", 23, "latitude", "float", kSingular},
    {"jz.GbsChannel", 24, "info", "string", kSingular},
    {"jz.GbsChannel", 25, "sub_count", "int32", kSingular},
    {"jz.GbsChannel", 26, "snap_url", "string", kSingular},
    {"jz.GbsChannel", 30, "updated_at", "string", kSingular},
    {"jz.GbsChannel", 31, "created_at", "string", kSingular},
    {"jz.GbsChannel", 32, "media_info", "jz.MediaInfo", kSingular},
    {"jz.GbsChannel", 33, "plan_id", "string", kSingular},
    {"jz.GbsChannel", 34, "cascade_id", "string", kSingular},
    {"jz.GbsChannel", 40, "custom", "bool", kSingular},
    {"jz.GbsChannel", 41, "custom_id", "string", kSingular},
    {"jz.GbsChannel", 42, "custom_name", "string", kSingular},
    {"jz.GbsChannel", 43, "custom_parent_id", "string", kSingular},
    {"jz.GbsChannel", 50, "is_dir", "bool", kSingular},
    {"jz.GbsChannel", 51, "ptz_type", "int32", kSingular},
    {"jz.GbsChannel", 60, "src_id", "string", kSingular},
    {"jz.ChannelOpRequest", 3, "param", "map", kMap},
    {"jz.ChannelOpResponse", 2, "channel", "jz.GbsChannel", kRepeated},
    // CustomChannel: custom_name is 42, not 4.
    {"jz.CustomChannel", 1, "device_id", "string", kSingular},
    {"jz.CustomChannel", 2, "id", "string", kSingular},
    {"jz.CustomChannel", 3, "custom_id", "string", kSingular},
    {"jz.CustomChannel", 42, "custom_name", "string", kSingular},
    // jz.MediaInfo embeds the other package's MediaInfo as 20.
    {"jz.MediaInfo", 1, "stream_ssrc", "string", kSingular},
    {"jz.MediaInfo", 2, "stream_mode", "jz.StreamMode", kSingular},
    {"jz.MediaInfo", 10, "download_url", "string", kSingular},
    {"jz.MediaInfo", 20, "media", "jz.media.MediaInfo", kSingular},
    {"jz.MediaOpResponse", 2, "info", "jz.MediaInfo", kSingular},
    // MANSCDP element names.
    {"jz.ChannelRecord", 1, "DeviceID", "string", kSingular},
    {"jz.ChannelRecord", 5, "StartTime", "string", kSingular},
    {"jz.ChannelRecord", 7, "Secrecy", "uint32", kSingular},
    {"jz.ChannelRecord", 10, "FileSize", "string", kSingular},
    {"kestrolan.kq.GBRecordInfo", 9, "RecordID", "string", kSingular},
    {"kq.access.GBRecordInfo", 8, "Type", "string", kSingular},
    {"kq.access.Record", 6, "gbs_record_info", "kq.access.GBRecordInfo", kSingular},
    {"jz.GbsDBParam", 7, "max_connect", "int32", kSingular},
    // Lower camel case of the media server's stream listing.
    {"jz.media.MediaInfo", 5, "createStamp", "uint64", kSingular},
    {"jz.media.MediaInfo", 6, "aliveSecond", "uint64", kSingular},
    {"jz.media.MediaInfo", 9, "totalReaderCount", "int32", kSingular},
    {"jz.media.MediaInfo", 15, "originSock", "jz.media.MediaInfo.OriginSock", kSingular},
    {"jz.media.MediaInfo", 20, "tracks", "jz.media.MediaInfo.Track", kRepeated},
    {"jz.media.MediaInfo.Track", 9, "sample_rate", "int32", kSingular},
    {"jz.media.MediaInfo.Track", 11, "width", "int32", kSingular},
    {"jz.media.GetMediaListRequest", 2, "param", "map", kMap},
    {"jz.media.GetMediaListResponse", 2, "media", "jz.media.MediaInfo", kRepeated},
    {"jz.media.HeartbeatInfo", 1, "cascade", "jz.media.MediaTuple", kRepeated},
    {"jz.media.HeartbeatInfo", 2, "media", "jz.media.MediaTuple", kRepeated},
    {"jz.media.HeartbeatInfoRes", 1, "media", "jz.media.MediaTupleRes", kRepeated},
    {"jz.media.MediaTupleRes", 2, "close", "bool", kSingular},
    {"jz.media.SipConfigOpRequest", 2, "op", "jz.Operation", kSingular},
    {"kq.access.PusherInfo", 3, "originTypeStr", "string", kSingular},
    {"kq.access.PusherInfo", 4, "createStamp", "uint64", kSingular},
    {"kq.access.PusherInfo", 7, "originSock", "kq.access.OriginSock", kSingular},
    {"kq.access.Event", 9, "streamType", "int32", kSingular},
    {"kq.access.Event", 10, "status", "kq.access.Status", kSingular},
    // param maps: 99 in some messages, 4 in others.
    {"kq.media.PushStreamOpRequest", 99, "param", "map", kMap},
    {"kq.media.PushStreamOpResponse", 99, "param", "map", kMap},
    {"kq.media.PushStreamInfo", 6, "mode", "kq.media.StreamTransportMode", kSingular},
    {"kq.access.RecordOpRequest", 99, "param", "map", kMap},
    {"kq.access.AccessPushStreamOpRequest", 4, "param", "map", kMap},
    {"kq.access.AccessPushStreamOpResponse", 4, "param", "map", kMap},
    {"kestrolan.kq.CameraRecordOpRequest", 99, "param", "map", kMap},
    {"kq.access.RecordOpResponse", 4, "progress", "float", kSingular},
    {"kq.access.RecordOpResponse", 7, "done", "bool", kSingular},
    // public_domain is 40 in both configuration records.
    {"kestrolan.kq.GBConfigInfo", 4, "public_ip", "string", kSingular},
    {"kestrolan.kq.GBConfigInfo", 40, "public_domain", "string", kSingular},
    {"kestrolan.kq.GBConfigInfo", 5, "sip_udp_port", "string", kSingular},
    {"kestrolan.kq.GBConfigInfo", 31, "cascade_udp_ports", "string", kSingular},
    {"kestrolan.kq.GBConfigInfo", 32, "cascade_tcp_ports", "string", kSingular},
    {"kestrolan.kq.SMSConfigInfo", 40, "public_domain", "string", kSingular},
    {"kestrolan.kq.SMSConfigInfo", 20, "rtmp_proxy_port", "string", kSingular},
    // A field named after a C++ keyword.
    {"kestrolan.kq.ConfigInfo", 6, "default", "string", kSingular},
    {"kestrolan.kq.VerifyResponse", 2, "valid", "bool", kSingular},
    {"kestrolan.kq.EncryptResponse", 2, "ciphertext_base64", "string", kSingular},
    {"kestrolan.kq.SignResponse", 2, "signature_base64", "string", kSingular},
    // The misspelt channel list of the discovery record.
    {"kestrolan.kq.GBDeviceInfo", 12, "channles", "kestrolan.kq.GBChannelInfo", kRepeated},
    {"kestrolan.kq.GBChannelInfo", 3, "parental", "int32", kSingular},
    {"kestrolan.kq.GBChannelInfo", 35, "svc_time_support_mode", "string", kSingular},
    {"kestrolan.kq.DeviceInfo", 39, "stream_transport_mode", "string", kSingular},
    {"kestrolan.kq.DeviceInfo", 45, "gb_auth_type", "string", kSingular},
    {"kestrolan.kq.DeviceInfo", 35, "channels", "kestrolan.kq.ChannelInfo", kRepeated},
    {"kestrolan.kq.DeviceInfo", 47, "cameras", "kestrolan.kq.CameraInfo", kRepeated},
    {"kestrolan.kq.CameraInfo", 62, "plan", "kestrolan.kq.VideoPlanInfo", kSingular},
    {"kestrolan.kq.CameraInfo", 66, "protocol", "string", kSingular},
    {"kestrolan.kq.CameraInfo", 68, "chan_param_sub1", "string", kSingular},
    {"kestrolan.kq.CameraOpRequest", 7, "streamType", "int32", kSingular},
    {"kestrolan.kq.CameraOpRequest", 8, "url_type", "kestrolan.kq.PlayUrlType", kSingular},
    {"kestrolan.kq.DeviceHeartReq", 5, "is_online", "kestrolan.kq.DeviceRunStatus", kSingular},
    {"kestrolan.kq.DeviceVars", 2, "voice_vars", "kestrolan.kq.DeviceVars.DataVars", kSingular},
    {"kestrolan.kq.CameraDeviceChannelsInfo", 19, "extensions", "map", kMap},
    {"kestrolan.kq.KqConfig", 1, "platform", "kestrolan.kq.KqConfig.Platform", kSingular},
    // Time schedulers start at field 2.
    {"jz.GbsRecordPlan.TimeScheduler", 2, "seg", "jz.GbsRecordPlan.TimeSeg", kRepeated},
    {"kq.record.RecordPlan.TimeScheduler", 2, "seg", "kq.record.RecordPlan.TimeSeg", kRepeated},
    {"kq.record.StorageInfo", 2, "usage", "kq.record.StorageInfo.UsageInfo", kSingular},
    {"kq.record.StorageInfo.UsageInfo", 1, "total_mb", "int64", kSingular},
    {"kq.record.StorageInfo.UsageInfo", 2, "used_mb", "int64", kSingular},
    {"jz.StorageServiceInfo", 2, "info", "kq.record.StorageInfo", kSingular},
    {"jz.StorageServiceInfo", 3, "config", "kq.record.StorageCfg", kSingular},
    {"jz.Record", 1, "record", "kq.record.Record", kSingular},
    {"jz.MediaService", 5, "desc", "string", kSingular},
    {"jz.MediaServiceInfo", 2, "sip", "jz.media.SipConfig", kSingular},
    {"jz.MediaServiceInfo", 3, "config", "jz.media.ConfigInfo", kSingular},
    {"jz.GbsCascade", 14, "transport_mode", "jz.TransportMode", kSingular},
    {"jz.GbsCascade", 31, "catalog_sync", "jz.CatalogSync", kSingular},
    {"jz.SipConfig", 7, "useragent", "string", kSingular},
    {"jz.media.SipConfig", 4, "port", "int32", kSingular},
    {"kq.access.Channel", 10, "status", "kq.access.StreamStatus", kRepeated},
    {"kq.access.PtzControl", 2, "command", "kq.access.PtzCommand", kSingular},
    {"kq.access.DeviceChannelInfo", 20, "streams", "kq.access.DeviceChannelStreamInfo", kRepeated},
    {"kq.access.ResponseContext", 1, "errcode", "int32", kSingular},
    {"kq.access.ResponseContext", 2, "errmsg", "string", kSingular},
    {"kestrolan.kq.ResponseContext", 1, "err_code", "int32", kSingular},
    {"jz.ResponseContext", 2, "err_msg", "string", kSingular},
    {"jz.web.HttpRequest", 0, nullptr, nullptr, kSingular},  // empty message
};

// Each row finds the message by full name and the field by number. A renamed field with an
// unchanged number fails on its name, and a renumbered one fails on the lookup.
TEST(SchemaFields, NumbersNamesTypesAndLabels) {
  for (const auto& row : kFields) {
    SCOPED_TRACE(std::string(row.message) + " #" + std::to_string(row.number));
    const Descriptor* d = pool()->FindMessageTypeByName(row.message);
    ASSERT_NE(d, nullptr);
    // The empty-message row: its number is not used, only the field count.
    if (row.name == nullptr) {
      EXPECT_EQ(d->field_count(), 0);
      continue;
    }
    const FieldDescriptor* f = d->FindFieldByNumber(row.number);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->name(), row.name);
    // Message and enum types compare by full name, so a type moved to another package fails here
    // even if its fields are the same.
    EXPECT_EQ(type_of(f), row.type);
    EXPECT_EQ(f->is_map(), row.kind == kMap);
    // A kMap row must be both map and repeated, a kRepeated row repeated but not a map, and a
    // kSingular row neither.
    EXPECT_EQ(f->is_repeated(), row.kind != kSingular);
  }
}

// Exact field sets of the two rows of the store and of the records with gaps.
struct LayoutRow {
  const char* message;
  // Every field number of the message, in ascending order.
  std::vector<int> numbers;
};

// Inclusive at both ends: range(13, 20) gives the eight numbers 13 to 20, and from greater than to
// gives an empty vector.
std::vector<int> range(int from, int to) {
  std::vector<int> v;
  for (int i = from; i <= to; ++i) v.push_back(i);
  return v;
}

// Joins the parts in the order given, without sorting or removing duplicates. The parts must
// already be ascending and disjoint to equal the sorted list they are compared with.
std::vector<int> join(std::initializer_list<std::vector<int>> parts) {
  std::vector<int> v;
  for (const auto& p : parts) v.insert(v.end(), p.begin(), p.end());
  return v;
}

// Unlike the field table, these rows must be the complete set of numbers, so a field added,
// removed or renumbered fails. jz.GbsDevice, for example, is 1 to 10, 13 to 20, and 30, 31 and 40:
// twenty-one numbers, the same ones the field table names one by one.
TEST(SchemaFields, ExactNumberSetsWithGaps) {
  // jz.GbsChannel gives 26 + 5 + 4 + 3 = 38 numbers. kestrolan.kq.CameraInfo gives 66 + 9 = 75
  // numbers, with 67 as its only gap.
  const std::vector<LayoutRow> rows = {
      {"jz.GbsDevice", join({range(1, 10), range(13, 20), {30, 31, 40}})},
      {"jz.GbsChannel", join({range(1, 26), range(30, 34), range(40, 43), {50, 51, 60}})},
      {"jz.CustomChannel", {1, 2, 3, 42}},
      {"jz.MediaInfo", join({range(1, 10), {20}})},
      {"jz.media.MediaInfo", join({range(1, 17), {20}})},
      {"jz.media.MediaInfo.Track", join({range(1, 9), range(11, 16)})},
      {"jz.MediaService", {1, 2, 3, 5, 6, 7, 8}},
      {"jz.GbsRecordPlan.TimeScheduler", {2}},
      {"kq.record.RecordPlan.TimeScheduler", {2}},
      {"kestrolan.kq.GBConfigInfo", join({range(1, 18), {31, 32, 40}})},
      {"kestrolan.kq.SMSConfigInfo", join({range(1, 20), {40}})},
      {"kestrolan.kq.ChannelInfo", join({range(1, 7), range(9, 22)})},
      {"kestrolan.kq.CameraInfo", join({range(1, 66), range(68, 76)})},
      {"kestrolan.kq.VideoPlanInfo", join({{1, 2}, range(4, 11)})},
      {"kestrolan.kq.MediaService", {1, 2, 3, 10, 11, 20, 21, 22, 23}},
      {"kestrolan.kq.CameraOpRequest", join({range(1, 8), range(10, 13)})},
      {"kestrolan.kq.PlayUrlInfo", join({range(1, 3), range(10, 18)})},
      {"kq.access.PlayUrlInfo", join({range(1, 3), range(10, 18)})},
      {"kq.access.AccessPushStreamOpResponse", {1, 2, 4}},
      {"kq.access.DeviceChannelStreamInfo", {1, 2, 4, 5, 6, 7, 8, 9}},
      {"kq.access.Event", {1, 2, 3, 9, 10, 11}},
      {"kq.access.Channel", {1, 2, 3, 4, 5, 6, 9, 10}},
      {"kq.access.ChannelOpRequest", {1, 2, 3, 4, 10, 11, 12, 13}},
      {"kq.media.PushStreamOpRequest", {1, 2, 3, 99}},
      {"kq.access.RecordOpRequest", join({range(1, 7), {99}})},
      {"kestrolan.kq.GBDeviceInfo", range(1, 12)},
      {"kestrolan.kq.DeviceInfo", range(1, 47)},
      {"jz.GbsCascade", join({range(1, 23), {30, 31, 32}})},
      {"jz.JzProcessInfo", range(1, 5)},
  };
  for (const auto& row : rows) {
    const Descriptor* d = pool()->FindMessageTypeByName(row.message);
    ASSERT_NE(d, nullptr) << row.message;
    std::vector<int> numbers;
    // field(i) follows declaration order, which need not follow number order; public_domain, for
    // one, is declared fifth but numbered 40. Hence the sort below.
    for (int i = 0; i < d->field_count(); ++i) numbers.push_back(d->field(i)->number());
    std::sort(numbers.begin(), numbers.end());
    // Compared as whole vectors, so the failure message shows the full expected and actual sets.
    EXPECT_EQ(numbers, row.numbers) << row.message;
  }
}

// public_domain is declared between public_ip and the ports although it is field 40.
TEST(SchemaFields, PublicDomainDeclaredAfterPublicIp) {
  // index() is the 0-based position in declaration order, so 4 means fifth. Its number, 40, is the
  // highest in both messages.
  for (const char* name : {"kestrolan.kq.GBConfigInfo", "kestrolan.kq.SMSConfigInfo"}) {
    const Descriptor* d = pool()->FindMessageTypeByName(name);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->FindFieldByName("public_domain")->index(), 4) << name;
  }
}

// ---------------------------------------------------------------------------------------------
// Enums.

struct EnumRow {
  const char* enum_name;
  const char* value;
  int number;
};

// Checks enum values by name. Several packages each declare their own Operation and transport-mode
// enums with differing values, so each row names its enum by full name. For example, TCP active is
// 2 in jz.StreamMode but 3 in both push-stream enums. PTZ_WIPER_PWRON is 22 in the access package
// but 21 in ControlCom.
const std::vector<EnumRow> kEnums = {
    {"jz.Operation", "OP_UNKNOWN", 0},
    {"jz.Operation", "OP_STATUS", 7},
    {"kestrolan.kq.Operation", "OP_CONTROL", 8},
    {"kq.access.Operation", "OP_STATUS", 7},
    {"kq.media.Operation", "OP_STOP", 6},
    {"kq.record.Operation", "OP_QUERY", 4},
    {"jz.ProcessState", "PS_DONE", 2},
    {"jz.StreamMode", "STREAM_UDP", 0},
    {"jz.StreamMode", "STREAM_TCP_PASSIVE", 1},
    {"jz.StreamMode", "STREAM_TCP_ACTIVE", 2},
    {"jz.TransportMode", "TRANSPORT_UDP", 0},
    {"jz.TransportMode", "TRANSPORT_TCP", 1},
    {"jz.AuthType", "AUTH_TYPE_NONE", 0},
    {"jz.AuthType", "AUTH_TYPE_DIGEST", 1},
    {"jz.AuthType", "AUTH_TYPE_UNIDIRECTION", 2},
    {"jz.AuthType", "AUTH_TYPE_BIDIRECTION", 3},
    // The push-stream modes sit one above jz.StreamMode, with none at 0.
    {"kq.media.StreamTransportMode", "STREAM_TRANSPORT_NONE", 0},
    {"kq.media.StreamTransportMode", "STREAM_TRANSPORT_UDP", 1},
    {"kq.media.StreamTransportMode", "STREAM_TRANSPORT_TCP_PASSIVE", 2},
    {"kq.media.StreamTransportMode", "STREAM_TRANSPORT_TCP_ACTIVE", 3},
    {"kq.access.AccessStreamTransportMode", "STREAM_TRANSPORT_NONE", 0},
    {"kq.access.AccessStreamTransportMode", "STREAM_TRANSPORT_UDP", 1},
    {"kq.access.AccessStreamTransportMode", "STREAM_TRANSPORT_TCP_PASSIVE", 2},
    {"kq.access.AccessStreamTransportMode", "STREAM_TRANSPORT_TCP_ACTIVE", 3},
    // PTZ: the access package differs from ControlCom above 14.
    {"kq.access.PtzCommand", "PTZ_IRIS_CLOSE", 14},
    {"kq.access.PtzCommand", "PTZ_LIGHT_PWRON", 20},
    {"kq.access.PtzCommand", "PTZ_LIGHT_PWROFF", 21},
    {"kq.access.PtzCommand", "PTZ_WIPER_PWRON", 22},
    {"kq.access.PtzCommand", "PTZ_WIPER_PWROFF", 23},
    {"kq.access.PtzCommand", "PTZ_STOP", 100},
    {"kestrolan.kq.ControlCom", "PTZ_LIGHT_PWRON", 20},
    {"kestrolan.kq.ControlCom", "PTZ_WIPER_PWRON", 21},
    {"kestrolan.kq.ControlCom", "PTZ_STOP", 100},
    {"jz.PtzCommand", "COMMAND_IRIS_CLOSE", 10},
    {"jz.PtzCommand", "COMMAND_PRESET_SET", 21},
    {"jz.PtzCommand", "COMMAND_SCAN_RATE", 30},
    {"kq.access.EventType", "EVENT_DEVICE", 1},
    {"kq.access.EventType", "EVENT_CHANNEL", 2},
    {"kq.record.EventType", "EVENT_STREAM_INTERRUPT", 11},
    {"kestrolan.kq.PlayUrlType", "PUBLIC_DOMAIN", 3},
    {"kestrolan.kq.DeviceRunStatus", "DEVICE_STATUS_OFFLINE", 2},
    {"kestrolan.kq.DeviceStatus", "DEVICE_STATUS_ENABLE", 1},
};

// FindValueByName searches only the given enum, so the same value name in two enums does not
// clash.
TEST(SchemaEnums, ValuesByName) {
  for (const auto& row : kEnums) {
    const EnumDescriptor* e = pool()->FindEnumTypeByName(row.enum_name);
    ASSERT_NE(e, nullptr) << row.enum_name;
    const auto* v = e->FindValueByName(row.value);
    ASSERT_NE(v, nullptr) << row.enum_name << "." << row.value;
    // A renumbered value fails here even if its name is unchanged.
    EXPECT_EQ(v->number(), row.number) << row.enum_name << "." << row.value;
  }
}

// Checks how many values each enum declares and the number of its last declared value. It then
// checks that jz.PtzCommand leaves its gap empty.
TEST(SchemaEnums, ValueCountsAndGaps) {
  struct Row {
    const char* name;
    // How many values the enum declares, aliases included.
    int count;
    // The number expected on the last declared value.
    int max;
  };
  // For example, kq.access.PtzCommand must have 20 values, ending at 100, while
  // kestrolan.kq.ControlCom has 18, also ending at 100.
  for (const Row& r : std::vector<Row>{{"jz.Operation", 8, 7},
                                       {"kestrolan.kq.Operation", 9, 8},
                                       {"jz.PtzCommand", 21, 30},
                                       {"kq.access.PtzCommand", 20, 100},
                                       {"kestrolan.kq.ControlCom", 18, 100}}) {
    const EnumDescriptor* e = pool()->FindEnumTypeByName(r.name);
    ASSERT_NE(e, nullptr) << r.name;
    EXPECT_EQ(e->value_count(), r.count) << r.name;
    // value(value_count() - 1) is the last value declared, so this compares that value's number,
    // not the largest number. For kq.access.PtzCommand it must be 100, after 19 others.
    EXPECT_EQ(e->value(e->value_count() - 1)->number(), r.max) << r.name;
  }
  // jz.PtzCommand leaves 11 to 20 unassigned.
  const EnumDescriptor* ptz = pool()->FindEnumTypeByName("jz.PtzCommand");
  // FindValueByNumber gives null for a number that no value has; all ten numbers from 11 to 20 are
  // checked.
  for (int n = 11; n <= 20; ++n) EXPECT_EQ(ptz->FindValueByNumber(n), nullptr) << n;
}

// ---------------------------------------------------------------------------------------------
// Services: methods in declared order with their request and response types.

struct ServiceRow {
  const char* service;
  std::vector<std::string> methods;  // "Name Request Response", types by full name
};

// Every service, with its methods in declared order, each given as name, request type and response
// type by full name. kq.media.MediaNotifyService must have no methods at all. Order matters
// because generated dispatch and stubs pick a method by its index. Several methods share message
// types; ExportChannel and ChannelSnap, for instance, both take jz.HttpRequest and return
// jz.HttpResponse.
const std::vector<ServiceRow> kServices = {
    {"jz.GbsService",
     {"Version jz.VersionRequest jz.VersionResponse",
      "DeviceOperation jz.DeviceOpRequest jz.DeviceOpResponse",
      "ChannelOperation jz.ChannelOpRequest jz.ChannelOpResponse",
      "CustomChannel jz.CustomChannelRequest jz.CustomChannelResponse",
      "ExportChannel jz.HttpRequest jz.HttpResponse",
      "ChannelRecordQuery jz.ChannelRecordQueryRequest jz.ChannelRecordQueryResponse",
      "ChannelSnap jz.HttpRequest jz.HttpResponse",
      "MediaOperation jz.MediaOpRequest jz.MediaOpResponse",
      "PtzOperation jz.PtzRequest jz.PtzResponse",
      "PresetOperation jz.PresetOpRequest jz.PresetOpResponse",
      "AlarmOperation jz.AlarmOpRequest jz.AlarmOpResponse",
      "AlarmFilter jz.AlarmFilterRequest jz.AlarmFilterResponse",
      "RecordPlanOperation jz.RecordPlanOpRequest jz.RecordPlanOpResponse",
      "RecordPlanLinkOperation jz.RecordPlanLinkOpRequest jz.RecordPlanLinkOpResponse",
      "RecordOperation jz.RecordOpRequest jz.RecordOpResponse",
      "CascadeOperation jz.CascadeOpRequest jz.CascadeOpResponse",
      "CascadePush jz.CascadePushRequest jz.CascadePushResponse",
      "CascadeLinkOperation jz.CascadeLinkOpRequest jz.CascadeLinkOpResponse",
      "GroupOperation jz.GroupOpRequest jz.GroupOpResponse",
      "GroupLinkOperation jz.GroupLinkOpRequest jz.GroupLinkOpResponse",
      "SipConfigOperation jz.SipConfigOpRequest jz.SipConfigOpResponse",
      "MediaServiceOperation jz.MediaServiceOpRequest jz.MediaServiceOpResponse",
      "MediaServiceConfigOperation jz.MediaServiceConfigOpRequest jz.MediaServiceConfigOpResponse",
      "MediaServiceSipOperation jz.MediaServiceSipOpRequest jz.MediaServiceSipOpResponse",
      "MediaServiceVersion jz.MediaVersionRequest jz.MediaVersionResponse",
      "StorageServiceOperation jz.StorageServiceOpRequest jz.StorageServiceOpResponse",
      "GetStorageInfo jz.StorageInfoRequest jz.StorageInfoResponse",
      "StorageServiceVersion jz.StorageVersionRequest jz.StorageVersionResponse",
      "StorageServiceConfigOperation jz.StorageServiceConfigOpRequest jz.StorageServiceConfigOpResponse"}},
    {"jz.media.GbsMediaService",
     {"Version jz.media.VersionRequest jz.media.VersionResponse",
      "GetMediaList jz.media.GetMediaListRequest jz.media.GetMediaListResponse",
      "SipConfigOperation jz.media.SipConfigOpRequest jz.media.SipConfigOpResponse",
      "PlatformOperation jz.media.PlatformOpRequest jz.media.PlatformOpResponse",
      "ConfigOperation jz.media.ConfigOpRequest jz.media.ConfigOpResponse",
      "GetSnap jz.media.SnapRequest jz.media.SnapResponse"}},
    {"jz.media.GbsMediaNotifyService",
     {"Heartbeat jz.media.HeartbeatRequest jz.media.HeartbeatResponse",
      "QueryRecord jz.media.QueryRecordRequest jz.media.QueryRecordResponse"}},
    {"kq.media.MediaService",
     {"MediaPushStreamOperation kq.media.PushStreamOpRequest kq.media.PushStreamOpResponse"}},
    {"kq.media.MediaNotifyService", {}},
    {"kestrolan.kq.KqConfigService",
     {"Version kestrolan.kq.HttpRequest kestrolan.kq.HttpResponse",
      "GetEnv kestrolan.kq.GetEnvRequest kestrolan.kq.GetEnvResponse",
      "ModifyPlatformInfo kestrolan.kq.HttpRequest kestrolan.kq.PlatformResponse",
      "GetPlatformName kestrolan.kq.HttpRequest kestrolan.kq.HttpResponse",
      "GetPlatformLogo kestrolan.kq.HttpRequest kestrolan.kq.HttpResponse",
      "GetPlatformBackGround kestrolan.kq.HttpRequest kestrolan.kq.HttpResponse",
      "ConfigOperation kestrolan.kq.ConfigOpRequest kestrolan.kq.ConfigOpResponse",
      "PlatformConfigOperation kestrolan.kq.PlatformConfigOpRequest kestrolan.kq.PlatformConfigOpResponse",
      "GBConfigOperation kestrolan.kq.GBConfigOpRequest kestrolan.kq.GBConfigOpResponse",
      "SMSConfigOperation kestrolan.kq.SMSConfigOpRequest kestrolan.kq.SMSConfigOpResponse"}},
    {"kestrolan.kq.KqCertService",
     {"CertOperation kestrolan.kq.CertOpRequest kestrolan.kq.CertOpResponse",
      "CertUpload kestrolan.kq.HttpRequest kestrolan.kq.CertUploadResponse",
      "CertDownload kestrolan.kq.CertDownloadRequest kestrolan.kq.HttpResponse",
      "GenerateCSR kestrolan.kq.GenerateCSRRequest kestrolan.kq.HttpResponse",
      "Encrypt kestrolan.kq.EncryptRequest kestrolan.kq.EncryptResponse",
      "Decrypt kestrolan.kq.DecryptRequest kestrolan.kq.DecryptResponse",
      "Sign kestrolan.kq.SignRequest kestrolan.kq.SignResponse",
      "Verify kestrolan.kq.VerifyRequest kestrolan.kq.VerifyResponse"}},
    {"kestrolan.kq.DeviceService",
     {"ProtocolOperation kestrolan.kq.ProtocolOpRequest kestrolan.kq.ProtocolOpResponse",
      "GroupOperation kestrolan.kq.GroupOpRequest kestrolan.kq.GroupOpResponse",
      "DeviceOperation kestrolan.kq.DeviceOpRequest kestrolan.kq.DeviceOpResponse",
      "ChannelOperation kestrolan.kq.ChannelOpRequest kestrolan.kq.ChannelOpResponse",
      "CameraOperation kestrolan.kq.CameraOpRequest kestrolan.kq.CameraOpResponse",
      "CameraRecordOperation kestrolan.kq.CameraRecordOpRequest kestrolan.kq.CameraRecordOpResponse",
      "CameraMapOperation kestrolan.kq.CameraMapOpRequest kestrolan.kq.CameraMapOpResponse",
      "MonitorOperation kestrolan.kq.MonitorOpRequest kestrolan.kq.MonitorOpResponse",
      "CodecOperation kestrolan.kq.CodecOpRequest kestrolan.kq.CodecOpResponse",
      "GroupQueryParent kestrolan.kq.GroupQueryParentRequest kestrolan.kq.GroupQueryParentResponse",
      "SyncDeviceChannel kestrolan.kq.SyncDeviceChannelRequest kestrolan.kq.SyncDeviceChannelResponse",
      "CameraGroupTree kestrolan.kq.CameraGroupTreeRequest kestrolan.kq.CameraGroupTreeResponse",
      "CameraChannels kestrolan.kq.CameraChannelsRequest kestrolan.kq.CameraChannelsResponse",
      "CameraBroadcast kestrolan.kq.CameraBroadcastRequest kestrolan.kq.CameraBroadcastResponse",
      "StreamsOperation kestrolan.kq.StreamOpRequest kestrolan.kq.StreamOpResponse",
      "MediaServiceOperation kestrolan.kq.MediaServiceOpRequest kestrolan.kq.MediaServiceOpResponse"}},
    {"kestrolan.kq.VideoPlanService",
     {"VideoPlanTemplateOperation kestrolan.kq.VideoPlanTemplateOpRequest kestrolan.kq.VideoPlanTemplateOpResponse",
      "VideoPlanOperation kestrolan.kq.VideoPlanOpRequest kestrolan.kq.VideoPlanOpResponse",
      "QueryRecord kestrolan.kq.QueryRecordRequest kestrolan.kq.QueryRecordResponse",
      "QueryRecordDate kestrolan.kq.QueryRecordRequest kestrolan.kq.QueryRecordDateResponse",
      "DownloadRecord kestrolan.kq.QueryRecordRequest kestrolan.kq.RecordDownloadResponse"}},
    {"kestrolan.kq.AccessVideoPlanService",
     {"VideoPlanOperation kestrolan.kq.VideoPlanOpRequest kestrolan.kq.VideoPlanOpResponse"}},
    {"kestrolan.kq.DiscoveryService",
     {"GBDeviceOperation kestrolan.kq.GBDeviceOpRequest kestrolan.kq.GBDeviceOpResponse",
      "OnvifDeviceOperation kestrolan.kq.OnvifDeviceOpRequest kestrolan.kq.OnvifDeviceOpResponse",
      "GetOnvifDeviceChannels kestrolan.kq.GetOnvifDeviceChannelsRequest kestrolan.kq.GetOnvifDeviceChannelsResponse",
      "OnvifDiscovery kestrolan.kq.OnvifDiscoveryRequest kestrolan.kq.OnvifDiscoveryResponse"}},
    {"kq.access.AccessService",
     {"DeviceOperation kq.access.DeviceOpRequest kq.access.DeviceOpResponse",
      "ChannelOperation kq.access.ChannelOpRequest kq.access.ChannelOpResponse",
      "PtzControl kq.access.PtzControlRequest kq.access.PtzControlResponse",
      "Broadcast kq.access.BroadcastRequest kq.access.BroadcastResponse",
      "TimeSync kq.access.TimeSyncRequest kq.access.TimeSyncResponse",
      "GetPusher kq.access.GetPusherRequest kq.access.GetPusherResponse",
      "GetDeviceChannels kq.access.GetDeviceChannelsRequest kq.access.GetDeviceChannelsResponse",
      "AccessPushStreamOperation kq.access.AccessPushStreamOpRequest kq.access.AccessPushStreamOpResponse",
      "RecordOperation kq.access.RecordOpRequest kq.access.RecordOpResponse"}},
    {"kq.access.AccessNotifyService",
     {"Heartbeat kq.access.HeartbeatRequest kq.access.HeartbeatResponse",
      "Event kq.access.EventRequest kq.access.EventResponse"}},
    {"kq.record.RecordService",
     {"Version kq.record.VersionRequest kq.record.VersionResponse",
      "RecordPlanOperation kq.record.RecordPlanOpRequest kq.record.RecordPlanOpResponse",
      "QueryRecordDate kq.record.QueryRecordRequest kq.record.QueryRecordDateResponse",
      "QueryRecord kq.record.QueryRecordRequest kq.record.QueryRecordResponse",
      "DownloadRecord kq.record.HttpRequest kq.record.HttpResponse",
      "GetStorageInfo kq.record.StorageInfoRequest kq.record.StorageInfoResponse",
      "PlatformOperation kq.record.PlatformOpRequest kq.record.PlatformOpResponse",
      "StorageCfgOperation kq.record.StorageCfgOpRequest kq.record.StorageCfgOpResponse"}},
    {"kq.record.RecordNotifyService",
     {"Heartbeat kq.record.HeartbeatRequest kq.record.HeartbeatResponse",
      "Event kq.record.EventRequest kq.record.EventResponse",
      "GetHlsUrl kq.record.HlsUrlRequest kq.record.HlsUrlResponse"}},
    {"jz.web.WebFileService", {"default_method jz.web.HttpRequest jz.web.HttpResponse"}},
};

TEST(SchemaServices, MethodsInOrderWithTheirTypes) {
  for (const auto& row : kServices) {
    // Lookup by full name, so two services with the same short name in different packages are told
    // apart.
    const ServiceDescriptor* s = pool()->FindServiceByName(row.service);
    ASSERT_NE(s, nullptr) << row.service;
    std::vector<std::string> methods;
    for (int i = 0; i < s->method_count(); ++i) {
      const auto* m = s->method(i);
      // One string per method shows the name and both types together in any failure message.
      methods.push_back(m->name() + " " + m->input_type()->full_name() + " " + m->output_type()->full_name());
    }
    // An ordered comparison, so a method moved, added or removed, or a changed type, fails.
    EXPECT_EQ(methods, row.methods) << row.service;
  }
}

// Sums the services declared in the files of kFiles and requires the total to equal the 16 rows of
// kServices. A service added to one of those files without a row here fails, while a service in a
// file outside kFiles is not counted.
TEST(SchemaServices, NoServicesBeyondTheListed) {
  int declared = 0;
  for (const auto& row : kFiles) declared += pool()->FindFileByName(row.file)->service_count();
  EXPECT_EQ(declared, static_cast<int>(kServices.size()));
}

}  // namespace
