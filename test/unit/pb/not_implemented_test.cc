// A method that the serving class does not override fails at once with the generated text. Calls go
// through the generated stub, over a channel that hands them to the service as a server would.
#include <gtest/gtest.h>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/service.h>
#include <google/protobuf/stubs/callback.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "jz_gbs.pb.h"
#include "jz_gbs_media.pb.h"
#include "jz_gbs_web.pb.h"
#include "kq_access.pb.h"
#include "kq_discovery.pb.h"

namespace {

using google::protobuf::Closure;
using google::protobuf::Message;
using google::protobuf::MethodDescriptor;
using google::protobuf::RpcController;
using google::protobuf::Service;

// A minimal controller that records the failure text and how many times SetFailed was called, so
// the test can require exactly one call.
class StubController : public RpcController {
 public:
  void Reset() override {
    failed_ = false;
    text_.clear();
    fail_calls_ = 0;
  }
  bool Failed() const override { return failed_; }
  std::string ErrorText() const override { return text_; }
  // Cancelling is not supported: StartCancel does nothing, IsCanceled is always false and
  // NotifyOnCancel drops its closure.
  void StartCancel() override {}
  void SetFailed(const std::string& reason) override {
    failed_ = true;
    text_ = reason;
    ++fail_calls_;
  }
  bool IsCanceled() const override { return false; }
  void NotifyOnCancel(Closure*) override {}

  int fail_calls() const { return fail_calls_; }

 private:
  bool failed_ = false;
  std::string text_;
  int fail_calls_ = 0;
};

// Delivers each call straight to one service, as the server's dispatch does.
class LoopbackChannel : public google::protobuf::RpcChannel {
 public:
  explicit LoopbackChannel(Service* service) : service_(service) {}
  // Counts each call, then passes it to Service::CallMethod, whose generated body picks the
  // virtual method by the descriptor's index.
  void CallMethod(const MethodDescriptor* method, RpcController* controller, const Message* request,
                  Message* response, Closure* done) override {
    ++calls_;
    service_->CallMethod(method, controller, request, response, done);
  }
  int calls() const { return calls_; }

 private:
  Service* service_;
  int calls_ = 0;
};

// The served classes override what they serve; these serve nothing of their own.
struct GbsServing : jz::GbsService {
  // The one method served here: it sets total_count to 1 and runs done at once, which the
  // typed-stub test checks.
  void DeviceOperation(RpcController*, const jz::DeviceOpRequest*, jz::DeviceOpResponse* response,
                       Closure* done) override {
    response->set_total_count(1);
    done->Run();
  }
};
// These four add nothing, so every method they have is the generated default.
struct DiscoveryServing : kestrolan::kq::DiscoveryService {};
struct MediaNotifyServing : jz::media::GbsMediaNotifyService {};
struct AccessServing : kq::access::AccessService {};
struct WebServing : jz::web::WebFileService {};

struct Row {
  // A factory, so each row gets a fresh service and no state carries from one row to the next.
  std::function<std::unique_ptr<Service>()> make;
  const char* method;
};

template <typename T>
std::function<std::unique_ptr<Service>()> make() {
  return [] { return std::unique_ptr<Service>(new T); };
}

TEST(NotImplemented, UnservedMethodFailsAtOnceWithTheGeneratedText) {
  // Each row names a method that its class leaves to the generated default. A name missing from
  // the service descriptor stops that row at the descriptor lookup.
  const std::vector<Row> rows = {
      {make<GbsServing>(), "PtzOperation"},
      {make<GbsServing>(), "Version"},
      {make<GbsServing>(), "CustomChannel"},
      {make<GbsServing>(), "ExportChannel"},
      {make<GbsServing>(), "MediaOperation"},
      {make<GbsServing>(), "ChannelRecordQuery"},
      {make<GbsServing>(), "AlarmFilter"},
      {make<GbsServing>(), "StorageServiceConfigOperation"},
      {make<DiscoveryServing>(), "OnvifDiscovery"},
      {make<DiscoveryServing>(), "OnvifDeviceOperation"},
      {make<DiscoveryServing>(), "GetOnvifDeviceChannels"},
      {make<MediaNotifyServing>(), "QueryRecord"},
      {make<AccessServing>(), "PtzControl"},
      {make<WebServing>(), "default_method"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.method);
    std::unique_ptr<Service> service = row.make();
    const MethodDescriptor* method = service->GetDescriptor()->FindMethodByName(row.method);
    ASSERT_NE(method, nullptr);
    // The request and response come from the service's own prototypes, so their types match the
    // method being called.
    std::unique_ptr<Message> request(service->GetRequestPrototype(method).New());
    std::unique_ptr<Message> response(service->GetResponsePrototype(method).New());
    StubController controller;
    int done_runs = 0;
    // A permanent callback may run any number of times and is not deleted by running, so the
    // unique_ptr keeps ownership; here it only counts runs.
    std::unique_ptr<Closure> done(google::protobuf::NewPermanentCallback(
        +[](int* runs) { ++*runs; }, &done_runs));

    LoopbackChannel channel(service.get());
    channel.CallMethod(method, &controller, request.get(), response.get(), done.get());

    // done has already run when CallMethod returns, so the failure is reported synchronously.
    EXPECT_EQ(done_runs, 1);  // completed before the call returned
    EXPECT_TRUE(controller.Failed());
    EXPECT_EQ(controller.fail_calls(), 1);
    EXPECT_EQ(controller.ErrorText(), std::string("Method ") + row.method + "() not implemented.");
    // The default method leaves the response empty.
    EXPECT_EQ(response->ByteSizeLong(), 0u);
  }
}

TEST(NotImplemented, TypedStubReachesTheServiceMethod) {
  GbsServing service;
  LoopbackChannel channel(&service);
  // The generated stub turns each typed call into CallMethod on the channel, passing that method's
  // descriptor.
  jz::GbsService_Stub stub(&channel);
  int done_runs = 0;
  std::unique_ptr<Closure> done(google::protobuf::NewPermanentCallback(+[](int* runs) { ++*runs; }, &done_runs));

  StubController failing;
  jz::PtzRequest ptz;
  jz::PtzResponse ptz_response;
  stub.PtzOperation(&failing, &ptz, &ptz_response, done.get());
  EXPECT_EQ(failing.ErrorText(), "Method PtzOperation() not implemented.");

  // An overridden method is served, not failed.
  StubController served;
  jz::DeviceOpRequest device;
  jz::DeviceOpResponse device_response;
  // The same permanent done is reused for every call; a one-shot callback would delete itself
  // after its first run.
  stub.DeviceOperation(&served, &device, &device_response, done.get());
  EXPECT_FALSE(served.Failed());
  EXPECT_EQ(device_response.total_count(), 1);
  EXPECT_EQ(done_runs, 2);
  // Two calls reached the channel, one failed and one served, and done ran once for each.
  EXPECT_EQ(channel.calls(), 2);

  // kq.access.PtzControl is both a message and a method: code names the message by its qualified name.
  StubController access_ctrl;
  AccessServing access;
  LoopbackChannel access_channel(&access);
  kq::access::AccessService_Stub access_stub(&access_channel);
  kq::access::PtzControlRequest req;
  // The filled request makes no difference: the unserved method still fails with the same text.
  req.mutable_control()->set_command(::kq::access::PTZ_WIPER_PWROFF);
  kq::access::PtzControlResponse resp;
  access_stub.PtzControl(&access_ctrl, &req, &resp, done.get());
  EXPECT_EQ(access_ctrl.ErrorText(), "Method PtzControl() not implemented.");
  EXPECT_EQ(done_runs, 3);
}

}  // namespace
