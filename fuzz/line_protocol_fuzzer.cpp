// The serial line protocols (ACK/NAK and polled multidrop) as the main port's
// receiver hands them each byte. The first input byte chooses the settings (bit 0
// polling, else ACK/NAK; bit 1 LRC; bit 2 the address prefix; bit 3 the host-command
// flag; bits 4-7 the poll address); the rest are the host's bytes, where 0xFF n queues
// n of the following bytes as reader output (a reply when n is even, read data when
// odd) and 0xFF 0xFF is a plain 0xFF. Time-outs run from the response timer on the
// virtual clock.
#include "fuzz_support.h"

#include <fcntl.h>
#include <unistd.h>

#include "commands/line_protocol.h"
#include "hostports/host_ports.h"
#include "hostports/port_setup.h"
#include "hostports/serial_port.h"
#include "runtime/app_timers.h"
#include "runtime/rtos_objects.h"
#include "settings/boot_params.h"
#include "settings/ram_para.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > 8192) return -1;
    static bool started;
    if (!started) {
        started = true;
        fuzz::kernel();
        g_flshIsCreated = 1;
        BPM_SetDevCapsHWModel(3);
        BPM_SetConsoleTTY(1);
        NU_Create_Event_Group(&Event_CmdRec, "ev_com");
        NU_Create_Timer(&tmr_poll, "tmr_poll", entry_HISR_ResponseTime, 0, 100, 100, NU_DISABLE_TIMER);
        fdMainUart = ::open("/dev/null", O_WRONLY);
    }
    RamParaLoadDefaults(&gRamPara);
    PROTOCOL_SETTINGS& p = gRamPara.protocol;
    uint8_t mode = data[0];
    p.hostProtocol = mode & 1 ? 5 : 4;
    p.lrcStatus = (mode >> 1) & 1;
    p.pollState = (mode >> 2) & 1;
    p.protocolApplied = (mode >> 3) & 1;
    p.pollAddress = mode >> 4;
    p.responseTimeout = 2;
    CommRamShadow();
    InitAllPortStruct();
    InitPoll();
    uint8_t event = 0;
    for (size_t i = 1; i < size; ++i) {
        if (data[i] != 0xFF || i + 1 >= size || data[i + 1] == 0xFF) {
            PollingProtocol(data[i]);
            if (data[i] == 0xFF) ++i;
            continue;
        }
        size_t n = std::min<size_t>(data[i + 1], size - i - 2);
        const uint8_t* out = data + i + 2;
        if (data[i + 1] % 2 == 0) PostPollRequest(static_cast<int>(n), out);
        else QueuePolledData(static_cast<int>(n), out);
        StartPolledOutput();
        i += 1 + n;
        // Now and then the response timer runs out.
        if (++event % 3 == 0) RespTimeoutHandler();
    }
    ResetPollProtocol();
    return 0;
}
