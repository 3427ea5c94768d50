#pragma once

// Error codes carried in the answer of a failed call (RpcResponseMeta.error_code on the binary protocol,
// Controller::error_code() on both sides). The 1xxx/2xxx values are shared with the platform's peers;
// transport failures seen only by a client carry the system errno (ECONNREFUSED, ECONNRESET, ...).
namespace rpc {

enum ErrorCode : int {
    kNoService = 1001,   // no service of that name
    kNoMethod = 1002,    // the service has no method of that name
    kBadRequest = 1003,  // the request could not be decoded (or is compressed)
    kTimedOut = 1008,    // the call did not finish within its timeout
    kInternal = 2001,    // the method failed without giving a code of its own
    kLimit = 2004,       // refused: the server or the method is at its concurrency limit
};

}  // namespace rpc
