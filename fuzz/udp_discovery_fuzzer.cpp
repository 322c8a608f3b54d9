// Datagrams on the UDP port, as the Ethernet receiver hands them over: the discovery
// filter keeps only whole "<op,19,"/"<op,019" frames (cut anywhere, several at once,
// with noise and refused frames between them), and the command path serves what it
// kept. The input is split into datagrams at each 0xFF byte. The ring's indices must
// stay within the ring whatever arrives, and no kept frame may be left unread.
#include "command_path.h"

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 8192) return -1;
    fuzz::startCommandPath();
    fuzz::resetCommandPath();
    size_t at = 0;
    for (size_t i = 0; i <= size; ++i) {
        if (i < size && data[i] != 0xFF) continue;
        if (i > at) EthRxAppData(ETH_UDP_PORT, data + at, static_cast<int>(i - at));
        at = i + 1;
        const PORT_STRUCT& p = gPort[ETH_UDP_PORT];
        if (p.wReadIndex >= RX_RING_SIZE || p.wWriteIndex >= RX_RING_SIZE) std::abort();
        // Now and then the command task takes what waits.
        if (i < size && i % 3 == 0) fuzz::exchange(nullptr, 0, ETH_UDP_PORT);
    }
    fuzz::exchange(nullptr, 0, ETH_UDP_PORT);
    // Every whole frame kept was taken; only a frame still open may wait.
    const PORT_STRUCT& p = gPort[ETH_UDP_PORT];
    if (!p.bInFrame && RxRingCount(p) != 0) std::abort();
    return 0;
}
