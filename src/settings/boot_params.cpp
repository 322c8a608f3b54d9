// The names the settings code uses for the command-server ports of the boot
// parameters: TCP servers 1 and 2 and the setup tool's UDP port.
#include "settings/bpm_internal.h"

uint16_t BPM_GetTCPServerPort(int server) {
    BPM_Create();
    if (server == 1) return static_cast<uint16_t>(BPM_GetKIV_TCPPort1());
    if (server == 2) return static_cast<uint16_t>(BPM_GetKIV_TCPPort2());
    return 0;
}
void BPM_SetTCPServerPort(int server, uint16_t port) {
    BpmLock lk;
    if (server == 1) BPM_SetKIV_TCPPort1(port);
    if (server == 2) BPM_SetKIV_TCPPort2(port);
}
uint16_t BPM_GetUDPPort() {
    BPM_Create();
    return static_cast<uint16_t>(BPM_GetKIV_UDPPort1());
}
void BPM_SetUDPPort(uint16_t port) {
    BpmLock lk;
    BPM_SetKIV_UDPPort1(port);
}
