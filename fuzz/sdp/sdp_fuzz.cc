// Reads arbitrary bytes as a device's SDP offer, then writes an answer from what was read.
#include <cstddef>
#include <cstdint>
#include <string>

#include "sdp/gb_sdp.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    QEB::GBSdpOptions_t options = QEB::GBSdpFactory::parseSdp(text);
    std::string answer = QEB::GBSdpFactory().genSdp(options);
    if (answer.compare(0, 2, "v=") != 0 || answer.compare(answer.size() - 2, 2, "\r\n") != 0)
        __builtin_trap();
    return 0;
}
