// The EtherNet/IP application: its objects and tasks, the assemblies and their images.
#include "fieldbus/eip_app.h"

#include <taskLib.h>

#include <cstdio>
#include <cstring>

#include "acquisition/app_io.h"
#include "fieldbus/cip_file.h"
#include "fieldbus/eip/eip_client.h"
#include "fieldbus/industrial_io.h"
#include "focus/factory_params.h"
#include "hostports/host_ports.h"
#include "hostports/transmit.h"
#include "runtime/byte_order.h"
#include "runtime/process_task.h"
#include "settings/boot_params.h"
#include "settings/oem_profile.h"
#include "settings/ram_para.h"

// Carries PLC output data into the reader and the reader's results out to the adapter library.
// Output events and requests arrive as pool messages whose pointers travel on q_EIPreq; the
// application task serves each one and then returns it to the pool. In the other direction the
// reader's state is written into six static images under sem_EthNetIP_Access, and publish hands
// them to the library. A full update rebuilds texts, reports and status, while a republish
// refreshes the status words around the texts of the last full update. The stack task lets the
// application task run only after the assemblies are registered and first published.
NU_QUEUE_OBJ q_EIPreq;
NU_QUEUE_OBJ q_EIPmsg;
NU_PIPE_OBJ pipe_EIPtx;
NU_SEMAPHORE_OBJ sem_EthNetIP_Access;
NU_TASK_OBJ task_EthIP_Tx;
NU_TASK_OBJ task_EthIP_Rx;

namespace {

// The size is in bytes. It has to agree with the length publish passes for the instance and, for
// 197, 198 and 199, with the byte count outputData reads.
struct AssemblyRow {
    int32_t instance;
    uint32_t type;
    int32_t size;
};
// In the order they are registered.
const AssemblyRow kAssemblies[] = {
    {100, 9, 84}, {101, 9, 176}, {198, 5, 12}, {199, 13, 260}, {102, 9, 248},
    {103, 9, 500}, {104, 9, 500}, {105, 9, 500}, {197, 5, 4},
};

// The input images and the last output words.
uint8_t gIn100[84], gIn101[176], gIn102[248], gIn103[500], gIn104[500], gIn105[500];
// The last applied word is kept so that the next write can be compared with it bit by bit; publish
// also sends it back as the data of 197.
uint32_t gOut197;
uint32_t gOut198[3];
uint32_t gSequence;
// The cut-short bit of each of 102 to 105 from the last full update (the republish
// keeps it in their headers).
bool gCut[4];
uint32_t gErrorCount, gWarningCount;

// The pool of messages to the application task: one per event in flight, so that a
// second output event never overwrites the first before the task has applied it.
constexpr int kMessages = 12;
// The queue carries pointers into this array, so a message's bytes outlive the event callback that
// filled them. Ten can wait on q_EIPreq while one is served and one is filled, which makes 12.
EIP_APP_MSG gMessages[kMessages];
volatile uint8_t gMessageUsed[kMessages];


// Just 100 to 105 have an image here. Any other instance gives null and size 0, which both callers
// test before they touch the bytes.
uint8_t* image(int32_t instance, int* size) {
    switch (instance) {
    case 100: *size = sizeof gIn100; return gIn100;
    case 101: *size = sizeof gIn101; return gIn101;
    case 102: *size = sizeof gIn102; return gIn102;
    case 103: *size = sizeof gIn103; return gIn103;
    case 104: *size = sizeof gIn104; return gIn104;
    case 105: *size = sizeof gIn105; return gIn105;
    default: *size = 0; return nullptr;
    }
}

int swapTexts() { return BPM_GetEIPByteSwap(); }

// Holds the image semaphore for one scope, so an early return releases it too. The functions that
// start an update, a republish, a clear or a copy take it; the helpers that write or publish
// images rely on their caller holding it.
class ImagesLocked {
public:
    ImagesLocked() { SEM_Obtain(&sem_EthNetIP_Access, 1); }
    ~ImagesLocked() { SEM_Release(&sem_EthNetIP_Access); }
};

// Fills bytes 28 to 43 of assembly 101, between the sequence counter at 24 and the text length at
// 44.
void writeCounters() {
    put32(gIn101 + 28, indIO_GetTriggerCount());
    put32(gIn101 + 32, indIO_GetMatchLabelCount());
    put32(gIn101 + 36, indIO_GetMisMatchCount());
    put32(gIn101 + 40, indIO_GetNoReadLabelCount());
}

// Echoes of 198, the IO words and legacy status, the counters, the sequence counter.
void writeStatusPart() {
    // The echo comes from gOut198, which changes when the application task applies a write and not
    // when the PLC sends it, so a PLC can see from it which control words have been taken over.
    for (int i = 0; i < 3; ++i) {
        put32(gIn100 + 4 * i, gOut198[i]);
        put32(gIn101 + 4 * i, gOut198[i]);
    }
    put32(gIn100 + 12, gSequence);
    put32(gIn101 + 12, EIPApp_camin_a2p());
    put32(gIn101 + 16, EIPApp_camout_a2p());
    put32(gIn101 + 20, EIPApp_devstat_a2p());
    put32(gIn101 + 24, gSequence);
    writeCounters();
}

void publish() {
    clientSetAssemblyInstanceData(100, gIn100, sizeof gIn100);
    clientSetAssemblyInstanceData(101, gIn101, sizeof gIn101);
    // 199 is read as the 176 bytes of 101 followed by the first 84 bytes of 102: 176 + 84 = 260,
    // its registered size.
    uint8_t in199[260];
    std::memcpy(in199, gIn101, sizeof gIn101);
    std::memcpy(in199 + sizeof gIn101, gIn102, 84);
    clientSetAssemblyInstanceData(199, in199, sizeof in199);
    clientSetAssemblyInstanceData(102, gIn102, sizeof gIn102);
    clientSetAssemblyInstanceData(103, gIn103, sizeof gIn103);
    clientSetAssemblyInstanceData(104, gIn104, sizeof gIn104);
    clientSetAssemblyInstanceData(105, gIn105, sizeof gIn105);
    uint8_t out197[4];
    put32(out197, gOut197);
    clientSetAssemblyInstanceData(197, out197, sizeof out197);
}

// A text field: *length = the full length, the text cut to capacity. True when cut.
bool reportText(uint8_t* lengthField, uint8_t* text, int capacity, int index) {
    uint32_t length = 0;
    // An index below 0 selects the combined text; 0 and up selects the text of that one decode
    // report.
    if (index < 0) indIO_Set1InputDecodeString(&length, text, capacity, swapTexts());
    else indIO_SetInput4DecodeString(&length, text, capacity, index, swapTexts());
    // The full length is reported even when the text was cut. With a capacity of 184, a text of
    // 200 bytes gives length 200 and the result true.
    put32(lengthField, length);
    return length > static_cast<uint32_t>(capacity);
}

// Assemblies 100 and 101: the combined text, its length at most the field.
void shortText(uint8_t* lengthField, uint8_t* text, int capacity) {
    // A full update does not clear 100 and 101 as a whole, so the old text is wiped here;
    // otherwise a shorter text would be followed by the tail of the longer one before it.
    std::memset(lengthField, 0, 4);
    std::memset(text, 0, static_cast<size_t>(capacity));
    uint32_t length = 0;
    indIO_Set1InputDecodeString(&length, text, capacity, swapTexts());
    // The length is limited here, unlike in reportText: 90 characters for the 64-byte field of
    // assembly 100 are reported as 64, so the length alone does not show a cut.
    put32(lengthField, length < static_cast<uint32_t>(capacity) ? length : static_cast<uint32_t>(capacity));
}

void applyCameraControl(const uint8_t* data) {
    uint32_t words[3] = {le32(data), le32(data + 4), le32(data + 8)};
    // The exclusive-or leaves the bits that differ from the last applied word: 0x5 after 0x1 gives
    // 0x4. It has to be taken before gOut198 is overwritten. The middle word is the one passed on;
    // the other two are stored and echoed.
    uint32_t changed = words[1] ^ gOut198[1];
    std::memcpy(gOut198, words, sizeof words);
    indIO_camctrl_p2a(changed, words[1]);
}

void applyOutputCommands(const uint8_t* data) {
    uint32_t word = le32(data);
    // Writing the same word twice gives 0 here, and the call below is still made with no bit
    // marked as changed.
    uint32_t changed = word ^ gOut197;
    gOut197 = word;
    indIO_ProcessOutputCmds(changed, word);
}

void applyCommandText(const uint8_t* data) {
    // The PLC's length counts only what the 256 text bytes can hold.
    uint32_t length = le32(data);
    // The comparison is unsigned and comes before the cast to int, so 0xFFFFFFFF becomes 256 and
    // not a negative length. A length of 0 sends nothing.
    if (length > static_cast<uint32_t>(EIP_TEXT_199_MAX)) length = EIP_TEXT_199_MAX;
    if (length) EthRxAppData(ETH_IP_PORT_1, data + 4, static_cast<int>(length));
}

// Runs before InitEthIP_OS looks at the EtherNet/IP setting, so port 6's transmit hooks are in
// place even with the adapter switched off.
void installServices() {
    indIO_InstallServices();
    indIO_AddBusUpdate(BPM_GetEIPEnabled, ethIpUpdateAssemblies);
    gHostTxServices.eipSend = EIPSend;
    gHostTxServices.eipBeginMsg = EIPBeginMsg;
    gHostTxServices.eipEndMsg = EIPEndMsg;
    gProcessReqTable[PRC_EIP_CLEAR_REPORT].work = Process_EIP_ClearRCReport_a2p;
}

}  // namespace

// ---- objects and tasks --------------------------------------------------------------------

STATUS InitEthIP_OS(char* error) {
    // error may be null, and then just the status is returned. A buffer that is given must have
    // room for the whole sentence with its number.
    auto failed = [error](STATUS s) {
        if (error) std::sprintf(error, "Failed Eth OS %d.\r\n", s);
        return s;
    };
    installServices();
    NU_Create_Mutex_Semaphore(&sem_EthNetIP_Access, "s_EIPAcc", 1);   // as the board: not checked
    STATUS s;
    if ((s = NU_Create_Mutex_Semaphore(&sem_EIPSer1, "s_EIPSer1", 1)) != 0) return failed(s);
    if ((s = NU_Create_Pipe(&pipe_EIPtx, "p_EIPtx", nullptr, 130000, NU_FIXED_SIZE, 1, NU_FIFO)) != 0)
        return failed(s);
    // The queue's size is given in words and one entry is a pointer of NU_PTR_WORDS words, so it
    // takes 10 messages.
    if ((s = NU_Create_Queue(&q_EIPreq, "q_EIPreq", nullptr, 10 * NU_PTR_WORDS, NU_FIXED_SIZE, NU_PTR_WORDS,
                             NU_FIFO)) != 0)
        return failed(s);
    if ((s = NU_Create_Queue(&q_EIPmsg, "q_EIPmsg", nullptr, 100, NU_FIXED_SIZE, 1, NU_FIFO)) != 0) return failed(s);
    // The semaphores, the pipe and the queues exist even when the adapter is off, because the port
    // 6 hooks installed above use them at the start and end of a message.
    if (!gRamPara.com.ethernetIpStatus) return NU_SUCCESS;
    // Created without being started. The stack task resumes it when the library, the objects and
    // the first images are ready.
    if ((s = NU_Create_Task(&task_EthIP_Tx, "t_EIPapp", entry_ethIP_Tx_Task, 0, nullptr, nullptr, 51200, 55, 0,
                            NU_PREEMPT, NU_NO_START)) != 0)
        return failed(s);
    if ((s = NU_Create_Task(&task_EthIP_Rx, "t_EIPstck", entry_ethIP_Rx_Task, 0, nullptr, nullptr, 51200, 54, 0,
                            NU_PREEMPT, NU_NO_START)) != 0)
        return failed(s);
    return NU_SUCCESS;
}

void eipRegisterObjects() {
    static const uint32_t kClasses[] = {0x68};
    // explicitRequest tests for the same three services; one added here alone would be answered
    // there with status 0x08.
    static const uint32_t kServices[] = {0x0E, 0x10, 0x45};
    clientRegObjectsForClientProc(kClasses, 1, kServices, 3);
    eipAddAssemblyInstances();
    clientSetAppVerifyConnection(1);
    clientAutomaticRunIdleEnforcement(1);
    appFilePlatformInit();
}

void entry_ethIP_Rx_Task(UNSIGNED, void*) {
    gErrorCount = gWarningCount = 0;
    {
        // The output words start from 0 before the library can report an event, so the first write
        // from a PLC shows each of its set bits as changed.
        ImagesLocked l;
        std::memset(gIn100, 0, sizeof gIn100);
        std::memset(gIn101, 0, sizeof gIn101);
        std::memset(gIn102, 0, sizeof gIn102);
        std::memset(gIn103, 0, sizeof gIn103);
        std::memset(gIn104, 0, sizeof gIn104);
        std::memset(gIn105, 0, sizeof gIn105);
        gOut197 = 0;
        std::memset(gOut198, 0, sizeof gOut198);
    }
    int vendor = 0, type = 0, product = 0;
    char model[64] = {};
    Get_OEMEIPVendorID(&vendor);
    Get_OEMEIPDeviceType(&type);
    Get_OEMEIPproductID(&product);
    Get_OEMModelName(model);

    // Registered ahead of clientStart, so that an event raised during the start already has its
    // receiver. A port that fails to open is printed and the set-up carries on.
    clientRegisterEventCallBack(EIPEventCallback);
    if (clientStart() != 0) printf("EIP: not every EtherNet/IP port could be opened\r\n");

    EtIPIdentityInfo id{};
    // The library's own record is read first, so the fields not assigned below keep its values.
    clientGetIdentityInfo(&id);
    id.iVendor = static_cast<uint16_t>(vendor);
    id.iProductType = static_cast<uint16_t>(type);
    id.iProductCode = static_cast<uint16_t>(product);
    id.bMajorRevision = 1;
    id.bMinorRevision = 1;
    id.iStatus = 0x0004;
    id.lSerialNumber = GetNovramSerialNum32();
    std::snprintf(id.productName, sizeof id.productName, "%.32s", model);

    clientSetInputAndListenOnlyConnPts(254, 255);
    clientSetIdentityInfo(&id);
    // The claimed count follows the host count only when the claim succeeds;
    // platformGetNumEnetLinkInstances reports this count to the library.
    if (clientClaimAllHostIPAddress() == 0) gnClaimedHostIPAddrCount = gnHostIPAddrCount;
    eipRegisterObjects();
    // Gives the newly registered assemblies their first data before the application task can run.
    ethIpRepublishAssemblies();

    TASK_Resume(&task_EthIP_Tx);
    // The setting is read on each pass, so switching the adapter off ends the loop, stops the
    // library and lets the task return.
    while (gRamPara.com.ethernetIpStatus) {
        // A lower number means a higher priority. The task works at 9 and sleeps at 54, so the
        // raised priority covers just the library's pass.
        TASK_ChangePriority(&task_EthIP_Rx, 9);
        clientMainTask();
        TASK_ChangePriority(&task_EthIP_Rx, 54);
        taskDelay(10);
    }
    clientStop();
}

void entry_ethIP_Tx_Task(UNSIGNED, void*) {
    for (;;) {
        EIP_APP_MSG* message = nullptr;
        // A return without a message, or with a null pointer, goes back to waiting before the
        // priority is raised.
        if (!qReceive(&q_EIPreq, &message, NU_PTR_WORDS, nullptr, 1) || !message) continue;
        TASK_ChangePriority(&task_EthIP_Tx, 9);
        eipServeMessage(message);
        // Freed after serving, since the data is used in place; from here on the callback may fill
        // the slot again.
        eipFreeMessage(message);
        // Taking and releasing port 6 republishes the input images.
        GetEthTxPermission(ETH_IP_PORT_1);
        AllowEthTx(ETH_IP_PORT_1);
        TASK_ChangePriority(&task_EthIP_Tx, 55);
    }
}

// A kind or an instance without a branch is ignored, and its message still goes back to the pool
// in the caller. The three assembly branches read 12, up to 260 and 4 bytes, as filled in by
// outputData.
void eipServeMessage(EIP_APP_MSG* m) {
    switch (m->kind) {
    case EIP_MSG_ASSEMBLY:
        if (m->instance == EIP_ASM_OUT_198) applyCameraControl(m->data);
        else if (m->instance == EIP_ASM_TEXT_199) applyCommandText(m->data);
        else if (m->instance == EIP_ASM_OUT_197) applyOutputCommands(m->data);
        break;
    case EIP_MSG_REPLY: EIPApp_CliObjResponse(m); break;
    case EIP_MSG_REQUEST: EIPApp_CliObjReq(m); break;
    default: break;
    }
}

// The slot belongs to the caller until post queues it or eipFreeMessage returns it. On null the
// callers drop the output data or the reply, or answer the request with status 0x02.
EIP_APP_MSG* eipTakeMessage() {
    for (int i = 0; i < kMessages; ++i)
        if (!gMessageUsed[i]) {
            gMessageUsed[i] = 1;
            // Clears what the slot's last user left, so a shorter request or text is not followed
            // by old bytes.
            std::memset(&gMessages[i], 0, sizeof gMessages[i]);
            return &gMessages[i];
        }
    return nullptr;
}

// Matching by address means that null, or a pointer from outside the pool, changes nothing.
void eipFreeMessage(EIP_APP_MSG* message) {
    for (int i = 0; i < kMessages; ++i)
        if (message == &gMessages[i]) gMessageUsed[i] = 0;
}

// ---- assemblies ----------------------------------------------------------------------------------

void eipAddAssemblyInstances() {
    for (const AssemblyRow& a : kAssemblies) clientAddAssemblyInstance(a.instance, a.type, -1, a.size, nullptr);
}

// The three inputs become bits 0, 1 and 2 in the order of the calls: Trg and In1 on with Newm off
// gives 0x5.
uint32_t EIPApp_camin_a2p() {
    return (EIPAppCamio_Trg() ? 0x1u : 0) | (EIPAppCamio_Newm() ? 0x2u : 0) | (EIPAppCamio_In1() ? 0x4u : 0);
}

uint32_t EIPApp_camout_a2p() {
    return (EIPAppCamio_Out1() ? 0x1u : 0) | (EIPAppCamio_Out2() ? 0x2u : 0) | (EIPAppCamio_Out3() ? 0x4u : 0);
}

uint32_t EIPApp_devstat_a2p() { return indIO_GetLegacyDeviceStat(); }

// Rewrites bytes 0 to 43 of the four images and leaves the texts and reports behind them alone,
// which lets the republish use it too. The caller must hold the image lock.
void ethIpUpdateInputReadCycleReport() {
    uint8_t* images[4] = {gIn102, gIn103, gIn104, gIn105};
    for (int k = 0; k < 4; ++k) {
        uint8_t* a = images[k];
        a[0] = indIO_GetInfoHeader();
        a[1] = indIO_GetConfigSeqDect();
        a[2] = indIO_GetDiagSeqCount();
        a[3] = 0;
        put32(a + 4, indIO_GetDeviceStatus() | (gCut[k] ? static_cast<uint32_t>(DEVSTAT_TEXT_CUT) : 0u));
        put32(a + 8, indIO_GetFaultCode());
        put32(a + 12, indIO_GetNoReadCycleCount());
        put32(a + 16, indIO_GetMisMatchReadCycleCount());
        put32(a + 20, indIO_GetNoReadLabelCount());
        put32(a + 24, indIO_GetTriggerCount());
        put32(a + 28, indIO_GetMatchLabelCount());
        put32(a + 32, indIO_GetMisMatchCount());
        put16(a + 36, indIO_GetCaptureTime());
        put16(a + 38, indIO_GetDecodeTime());
        put16(a + 40, indIO_GetReadCycleTime());
        // Just 105 carries these two counts; the other three hold 0 in the same bytes. The second
        // count is the number of entries the offset table is laid out for.
        if (k == 3) {
            a[42] = indIO_GetNumOfDecodes();
            a[43] = indIO_GetTotalNumberOfDecodeReports();
        } else {
            put16(a + 42, 0);
        }
    }
}

int ethIpWriteInputNDecodeReports(int report, int offset) {
    // The report's 20 head bytes and its text at byte 44 + offset, when they fit.
    constexpr int kRoom = 456;
    uint32_t length = 0;
    // With no buffer and a capacity of 0 this call serves to get the length, so the fit is decided
    // before a byte of the image is written.
    indIO_SetInput4DecodeString(&length, nullptr, 0, report, 0);
    // 456 is the 500-byte image less its 44-byte header. At offset 400 a report can have 36 text
    // bytes: 400 + 20 + 36 = 456.
    if (offset < 0 || offset + 20 + static_cast<int>(length) > kRoom) return -1;
    uint8_t* at = gIn105 + 44 + offset;
    indIO_SetInput4DecodeReport(at, report);
    put32(at + 16, length);
    if (length) indIO_SetInput4DecodeString(&length, at + 20, static_cast<int>(length), report, swapTexts());
    return offset + 20 + static_cast<int>(length);
}

void ethIpCalcInputNOffsets(int) {
    constexpr int kRoom = 456;
    int n = indIO_GetTotalNumberOfDecodeReports();
    // Offsets count from byte 44, where the table itself begins, so the first report starts right
    // behind the table: three reports give 12.
    int offset = 4 * n;
    gCut[3] = false;
    for (int k = 0; k < n; ++k) {
        if (4 * k + 4 > kRoom) {
            gCut[3] = true;
            return;
        }
        put32(gIn105 + 44 + 4 * k, static_cast<uint32_t>(offset));
        int next = ethIpWriteInputNDecodeReports(k, offset);
        if (next < 0) {   // its table entry stays; no later report is written
            gCut[3] = true;
            return;
        }
        // Reports are packed without gaps. Two with 10 and 5 characters start at 8 and 38, and the
        // second ends at 63.
        offset = next;
    }
}

void ethIpUpdateAssemblies() {
    if (!BPM_GetEIPEnabled()) return;
    ImagesLocked l;
    indIO_GetDeviceState();
    writeCounters();
    shortText(gIn101 + 44, gIn101 + 48, 128);
    shortText(gIn100 + 16, gIn100 + 20, 64);
    // These four are rebuilt from zero, so unused report slots and text tails carry nothing over
    // from the previous read.
    std::memset(gIn102, 0, sizeof gIn102);
    std::memset(gIn103, 0, sizeof gIn103);
    std::memset(gIn104, 0, sizeof gIn104);
    std::memset(gIn105, 0, sizeof gIn105);
    writeStatusPart();
    indIO_GetDeviceState();
    // Has to come before the headers are written, because they copy the device status.
    indIO_SetDeviceStatus(DEVSTAT_RESULTS_READY, 1);

    indIO_Set1InputDecodeReport(gIn102 + 44);
    gCut[0] = reportText(gIn102 + 60, gIn102 + 64, 184, -1);
    indIO_Set1InputDecodeReport(gIn103 + 44);
    gCut[1] = reportText(gIn103 + 60, gIn103 + 64, 436, -1);
    // Each slot is a 20-byte head and its text, and the four fill the image exactly: 44 + 20 + 160
    // = 224, then 316, 408 and 500.
    static const struct { int at, capacity; } kSlots[] = {{44, 160}, {224, 72}, {316, 72}, {408, 72}};
    gCut[2] = false;
    for (int k = 0; k < 4; ++k) {
        uint8_t* at = gIn104 + kSlots[k].at;
        indIO_SetInput4DecodeReport(at, k);
        if (reportText(at + 16, at + 20, kSlots[k].capacity, k)) gCut[2] = true;
    }
    ethIpCalcInputNOffsets(swapTexts());
    // Comes after the texts and reports, since it turns the gCut flags they set into header bits.
    ethIpUpdateInputReadCycleReport();
    publish();
    // Advanced after publishing, so the first full update goes out with 0 and the republish after
    // it with 1. The wrap skips 0: 0xFFFFFFFF is followed by 1.
    gSequence = gSequence == 0xFFFFFFFFu ? 1 : gSequence + 1;
}

void ethIpRepublishAssemblies() {
    ImagesLocked l;
    writeStatusPart();
    indIO_GetDeviceState();
    ethIpUpdateInputReadCycleReport();
    publish();
}

void Process_EIP_ClearRCReport_a2p(UNSIGNED) {
    GetEthTxPermission(ETH_IP_PORT_1);
    DoIn1Mode(1);
    {
        ImagesLocked l;
        // The republish below fills in the status words and headers again with current values; the
        // texts and reports stay zero until the next full update.
        for (int32_t instance = 100; instance <= 105; ++instance) {
            int size;
            if (uint8_t* p = image(instance, &size)) std::memset(p, 0, static_cast<size_t>(size));
        }
        // The texts are empty now; without this the republish would bring back the cut bits of the
        // last read.
        std::memset(gCut, 0, sizeof gCut);
    }
    AllowEthTx(ETH_IP_PORT_1);   // republishes
}

// Swaps the bytes of each pair and copies an odd last byte as it is: ABCDE becomes BADCE. Both
// bytes of a pair are read before either is written, so source and destination may be the same
// buffer.
void eip_Swap_Bytes(int length, const void* source, void* destination) {
    const uint8_t* s = static_cast<const uint8_t*>(source);
    uint8_t* d = static_cast<uint8_t*>(destination);
    int i = 0;
    for (; i + 1 < length; i += 2) {
        uint8_t a = s[i], b = s[i + 1];
        d[i] = b;
        d[i + 1] = a;
    }
    if (i < length) d[i] = s[i];
}

int ethIpGetInputImage(int32_t instance, uint8_t* out, int size) {
    int n;
    uint8_t* p = image(instance, &n);
    if (!p) return -1;
    ImagesLocked l;
    // A smaller buffer gets the first size bytes, and the result is the number copied.
    if (size < n) n = size;
    std::memcpy(out, p, static_cast<size_t>(n));
    return n;
}

uint32_t ethIpSequenceCounter() { return gSequence; }

void entry_ethIP_Debug_Task(UNSIGNED, void*) {}
void AppToEIP_NewSymbStr() {}
void _check_eipser_size_() {}
int EIPLedManager() { return 1; }
void ethIpConfigInit() {}
void ethIpConfigTest() { printf("%s\n\r", "EtherNet/IP adapter: 9 assemblies, class 0x68 text channel, file object 0x37"); }
