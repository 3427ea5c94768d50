// GbsServiceImpl: the platform's management service jz.GbsService. It serves DeviceOperation (remove,
// query with filter and paging, update of subscription flags, stream mode and device commands) and
// ChannelOperation (channel commands, one channel, or a device's channels each with the play
// information of its running live stream); every other method keeps the generated "not implemented"
// answer. Keeps no state but the catalog queries its channel lists have in flight; any number of calls
// at once.
#pragma once

#include <google/protobuf/service.h>

#include <atomic>
#include <functional>
#include <memory>
#include <vector>

#include "jz_gbs.pb.h"
#include "jz_gbs_channel.pb.h"
#include "jz_gbs_channel_media.pb.h"

namespace rpc {
class Controller;
}

class CatalogRefresh;

// The restful mapping the service is added with (its default URLs stay on).
extern const char kGbsServiceMapping[];

// For a call that came over HTTP: print fields at their default value and empty arrays, and answer
// "application/json". Binary callers are left alone. controller may be null.
void set_http_json_answer(google::protobuf::RpcController* controller);

// Asks for the live stream of one channel: fills `answer` (its context, and its info on success) and
// runs `done` exactly once, now or later on another thread.
using ChannelMediaQuery =
    std::function<void(const jz::GbsChannel& channel, jz::MediaOpResponse* answer, google::protobuf::Closure* done)>;

// Completion of a channel list: once the list is in the response, asks for the live stream of every
// listed channel at once and, when the last of them has answered, moves the stream information into the
// channel's media_info and completes the call. Created with new; runs N + 1 times for N channels (the
// first run by the lister, one by each channel's answer) and deletes itself in the last run, on
// whichever thread that is.
class ChannelMediaClosure : public google::protobuf::Closure {
public:
    // response: not owned, must outlive the closure; done must not be null.
    ChannelMediaClosure(jz::ChannelOpResponse* response, google::protobuf::Closure* done, ChannelMediaQuery query);
    void Run() override;

private:
    jz::ChannelOpResponse* response_;
    google::protobuf::Closure* done_;
    bool started_ = false;
    std::atomic<int32_t> pending_{0};
    std::vector<jz::MediaOpResponse> media_answers_;
    ChannelMediaQuery query_;
};

class GbsServiceImpl : public jz::GbsService {
public:
    GbsServiceImpl();
    // The stream lookup used for channel lists (tests give their own).
    explicit GbsServiceImpl(ChannelMediaQuery query);

    void DeviceOperation(google::protobuf::RpcController* controller, const jz::DeviceOpRequest* request,
                         jz::DeviceOpResponse* response, google::protobuf::Closure* done) override;
    void ChannelOperation(google::protobuf::RpcController* controller, const jz::ChannelOpRequest* request,
                          jz::ChannelOpResponse* response, google::protobuf::Closure* done) override;

    // The live-stream lookup of the media manager.
    static ChannelMediaQuery live_media_query();

private:
    void _remove_device(const jz::DeviceOpRequest* request, jz::DeviceOpResponse* response);
    // `json_answer`: the controller of an HTTP call answered in JSON with every field printed, whose
    // body the list then writes itself from the store's printed rows; null for the message's own path.
    void _query_device(const jz::DeviceOpRequest* request, jz::DeviceOpResponse* response,
                       rpc::Controller* json_answer);
    void _update_device(const jz::DeviceOpRequest* request, jz::DeviceOpResponse* response,
                        google::protobuf::Closure* done);
    void _update_channel(const jz::ChannelOpRequest* request, jz::ChannelOpResponse* response,
                         google::protobuf::Closure* done);
    void _query_channel(const jz::ChannelOpRequest* request, jz::ChannelOpResponse* response,
                        google::protobuf::Closure* done);

    ChannelMediaQuery media_query_;
    std::shared_ptr<CatalogRefresh> catalog_refresh_;  // the catalog queries of channel lists
};
