#include "commands/query_server.h"

#include <cstdio>

#include "commands/kcmd_handlers.h"
#include "commands/kcmd_parser.h"
#include "commands/kcmd_custom.h"
#include "hostports/eth_ports.h"
#include "runtime/process_task.h"
#include "runtime/sw_watchdog.h"
#include "settings/boot_params.h"
#include "settings/ram_para.h"

NU_QUEUE_OBJ que_ServReq;
int (*gKCmdSensorIsColor)() = nullptr;

namespace {
constexpr UNSIGNED kQueryWords = 3;

bool sensorIsColor() { return gKCmdSensorIsColor && gKCmdSensorIsColor(); }
bool buttonEnabled() {
    uint8_t enable = 0, second = 0;
    BPM_GetBtnGlobals(&enable, &second);
    return enable == 1;
}

KCMD_HANDLER handlerOf(uint32_t token, uint16_t row) {
    if (token == KQH_MASTER_LABEL) return SendMasterLabelIndex;
    if (token == KQH_ROW && row != KCMD_NO_ROW) return gKCommand[row].handler;
    return nullptr;
}

// After one row of an all-commands reply: a row that failed (a colour row without the
// colour sensor, a button row with the button off) leaves nothing and no error behind,
// so the next command of the port starts with a clean state.
void endOfListedRow(uint8_t port, uint16_t mark) {
    uint8_t* es = KCmdPortErrorState(port);
    if (*es != KERR_NONE) {
        KOutLength() = mark;
        *es = KERR_NONE;
    }
}
}  // namespace

int InitKCmdServer_OS() {
    return NU_Create_Queue(&que_ServReq, "q_SrvRq", nullptr, 128, NU_FIXED_SIZE, kQueryWords, NU_FIFO);
}

void SendToServerQue3(uint16_t row, uint8_t port, uint8_t type, uint16_t entry, uint32_t handler) {
    // A query that finds no room is not answered: the host learns it from the status.
    if (!QUE_Available(&que_ServReq)) {
        *KCmdPortErrorState(port) = KERR_NOT_AVAILABLE;
        return;
    }
    uint32_t msg[kQueryWords] = {static_cast<uint32_t>(row) | static_cast<uint32_t>(port) << 16 |
                                     static_cast<uint32_t>(type) << 24,
                                 // the client the reply is for rides in the upper half
                                 static_cast<uint32_t>(entry) | (Eth_ReplyClient(port) & ETH_CLIENT_MASK) << 16,
                                 handler};
    if (!qSend(&que_ServReq, msg, kQueryWords)) {
        std::printf(" %s%d qsend FAILED \n", "APP/App/cmd_proc", __LINE__);
        *KCmdPortErrorState(port) = KERR_NOT_AVAILABLE;
        return;
    }
    SuspendProcessReq(PRC_KCMD_SERVER, 0, 0);
}

// Echo: the stored sets of every admitted row, with the master-label rows the database
// size holds, less the rows this reader refuses. Names and ranges: the rows whose
// listing comes out, found by building each listing once without sending it, so the
// header always matches what follows (K149 on model 3, K407's ranges, the colour and
// button rows).
int KCmdAllCommandsCount(uint8_t type) {
    int n = 0;
    if (type == KQ_ECHO || type == KQ_HEX_ECHO) {
        for (uint16_t i = 0; gKCommand[i].wKNumber; i++) {
            const K_COMMAND& k = gKCommand[i];
            if (KRowAdmitted(k) && k.bStoredSets != 0) n += k.bStoredSets;
        }
        n += gRamPara.masterLabelDbSize - 10;
        if (!sensorIsColor()) n -= 2;
        if (!buttonEnabled()) n -= 2;
        if (BPM_GetDevCapsHWModel() == 3) n -= 1;
        return n;
    }
    uint8_t port = KCmdPort();
    uint8_t* es = KCmdPortErrorState(port);
    uint8_t savedState = *es;
    uint16_t mark = KOutLength();
    for (uint16_t i = 0; gKCommand[i].wKNumber; i++) {
        const K_COMMAND& k = gKCommand[i];
        if (!KRowAdmitted(k) || k.bStoredSets == 0 || !k.handler) continue;
        *es = KERR_NONE;
        k.handler(i, type);
        if (*es == KERR_NONE && KOutLength() != mark) n++;
        KOutLength() = mark;
    }
    *es = savedState;
    return n;
}

static void serveAll(uint8_t port, uint8_t type) {
    if (KLineProtocolOnPort(port)) return;
    GetTxPermission(port);
    KOutClear();
    bool echo = type == KQ_ECHO || type == KQ_HEX_ECHO;
    uint8_t mode = type == KQ_HEX_ECHO ? uint8_t(KMODE_HEX_ECHO) : type;
    CMDSendPreamble();
    KOutPrintf("<K?%d>", KCmdAllCommandsCount(type));
    gbKCmdEchoFraming = 0;
    if (echo) {
        for (uint16_t i = 0; gKCommand[i].wKNumber; i++) {
            const K_COMMAND& k = gKCommand[i];
            if (!KRowAdmitted(k) || k.bStoredSets == 0 || !k.handler) continue;
            if (Eth_ReplyClientGone(port)) break;
            uint16_t mark = KOutLength();
            k.handler(i, mode);
            endOfListedRow(port, mark);
            KOutFlush(port, 0);
        }
        CMDSendPostamble();
        KOutFlush(port, 0);
    } else {
        CMDSendPostamble();
        KOutFlush(port, 0);
        for (uint16_t i = 0; gKCommand[i].wKNumber; i++) {
            const K_COMMAND& k = gKCommand[i];
            if (!KRowAdmitted(k) || k.bStoredSets == 0 || !k.handler) continue;
            if (Eth_ReplyClientGone(port)) break;
            CMDSendPreamble();
            uint16_t mark = KOutLength();
            k.handler(i, mode);
            if (*KCmdPortErrorState(port) != KERR_NONE || KOutLength() == mark) {
                endOfListedRow(port, 0);
                KOutClear();
                continue;
            }
            CMDSendPostamble();
            KOutFlush(port, 0);
        }
        KOutFlush(port, 0);
    }
    gbKCmdEchoFraming = 3;
    AllowTx(port);
}

void KCmdServer() {
    S_ChkSumLimit = 0;
    uint32_t msg[kQueryWords];
    UNSIGNED words = 0;
    while (qReceive(&que_ServReq, msg, kQueryWords, &words, 0)) {
        uint16_t row = static_cast<uint16_t>(msg[0] & 0xFFFF);
        uint8_t port = static_cast<uint8_t>(msg[0] >> 16);
        uint8_t type = static_cast<uint8_t>(msg[0] >> 24);
        if (port >= KCMD_NUM_PORTS) continue;
        if (type != KQ_ECHO && type != KQ_NAMES && type != KQ_RANGES && type != KQ_HEX_ECHO) continue;
        gwServDBIndex = static_cast<uint16_t>(msg[1]);
        Eth_BindReplyClient(port, msg[1] >> 16);
        gbHexEcho = type == KQ_HEX_ECHO;
        gKCmdServerTask = taskIdSelf();
        gKCmdServerPort = port;
        if (row == KCMD_NO_ROW) {
            serveAll(port, type);
        } else {
            KCMD_HANDLER h = handlerOf(msg[2], row);
            if (!h || row >= KCommandRowCount()) {
                gbHexEcho = 0;
                continue;
            }
            GetTxPermission(port);
            KOutClear();
            gbKCmdEchoFraming = 3;
            h(row, type);
            if (KCmdErrorState() != KERR_NONE) {
                KOutClear();
                commandErrorHandler(KCmdErrorState());
            } else {
                KOutFlush(port, 3);
            }
            AllowTx(port);
        }
        gbHexEcho = 0;
        gwServDBIndex = 0;
        NeedKickDogTime();
    }
    Eth_UnbindReplyClient();
    gKCmdServerPort = -1;
    gKCmdServerTask = TASK_ID_NULL;
}
