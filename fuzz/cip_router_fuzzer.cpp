// One explicit message for the message router as an unconnected SendRRData carries it
// (service, EPATH, data): the Identity, Message Router, Assembly, Connection Manager
// (Forward_Open and Forward_Close), TCP/IP Interface and Ethernet Link objects, and the
// requests the router hands to the application (the reader's text object and the CIP
// File object), with their answers.
#include "eip_adapter.h"

#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 4096) return -1;
    fuzz::startAdapter();
    eipstack::Origin origin;
    origin.session = 0;
    origin.localAddr = 0x7F000001;
    origin.peerAddr = 0x7F000001;
    std::vector<uint8_t> reply;
    eipstack::ReplyItems items;
    eipstack::routeRequest(data, size, origin, nullptr, reply, &items);
    fuzz::serveApplication();
    eipstack::closeAllConnections();
    return 0;
}
