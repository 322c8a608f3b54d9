/*
 * Carries IO changes from whoever detects them to the tasks that want them. A changed software
 * register first calls its hook and then becomes a record; sysIOPutIOTrans adds the IO snapshot,
 * and sysIOPostIOTrans checks the interest table and copies the record to the client queues, where
 * sysIOGetIOTrans waits. Interest is shared by all clients, so a point enabled for one is
 * delivered to every queue. sysIOInit must run before clients allocate queues. The trigger data
 * queue is separate and has its own set-up call.
 */
#include "acquisition/io_trans.h"

#include <cstdlib>
#include <cstring>

#include <errnoLib.h>
#include <intLib.h>
#include <logLib.h>
#include <stdio.h>
#include <taskLib.h>

#include "acquisition/digital_io.h"
#include "runtime/debug_log.h"

MSG_Q_ID sysIOTransMsgQClient[IO_TRANS_CLIENTS];
int g_EnableIOTransitions, g_DebugIOTransitions;
int g_EnableSWIOTransitions = 1, g_DebugSWIO;
MSG_Q_ID sysTrigDataMsgQ;
uint16_t (*FieldIOGet)();
int (*SensorsGet)();

namespace {

constexpr const char* kSwioModule = "VxOSDrv/hwal/sysswio";

// Indexed by point. The counts in an entry add up the enables of all clients, since a record of
// interest goes to every queue.
IO_TRANS_ENTRY physicalEntries[8];
IO_TRANS_ENTRY swioEntries[NUM_SWIO_REGS];
IO_TRANS_ENTRY sensorEntries[1];

struct TRANS_ARRAY { IO_TRANS_ENTRY* entries; int length; };
// Types 1 to 11; types 4 to 10 have no points, 11 no array.
const TRANS_ARRAY TransArrays[IOTYPE_LAST] = {
    {physicalEntries, 8}, {swioEntries, NUM_SWIO_REGS}, {sensorEntries, 1},
    {nullptr, 0}, {nullptr, 0}, {nullptr, 0}, {nullptr, 0}, {nullptr, 0}, {nullptr, 0}, {nullptr, 0}, {nullptr, 0},
};

// Limits the overrun message to one per run of failures; the next post that ends with result 0
// arms it again, even if nobody wanted that record.
bool overrunReported;

struct SWIO_REG { uint32_t value; uint8_t hooked; uint32_t hooks; };
SWIO_REG swio[NUM_SWIO_REGS];
struct SWIO_HOOK_ENTRY { SWIO_HOOK hook; long argument; };
SWIO_HOOK_ENTRY swioHooks[NUM_SWIO_REGS];

// A request to run a routine in the client's task travels as two words.
struct RUN_REQUEST { void (*routine)(long); long argument; };

// Must pass before entryOf is called, because entryOf indexes TransArrays with type - 1 and type 0
// would land in front of the array.
bool validType(uint16_t type) { return type >= 1 && type <= IOTYPE_LAST; }

// Null means that the type has no table or the point lies beyond it: type 2 accepts points 0 to
// 2047, and 2048 gives null.
IO_TRANS_ENTRY* entryOf(const IO_EVENT* e) {
    const TRANS_ARRAY& a = TransArrays[e->type - 1];
    if (a.entries == nullptr || e->point >= a.length) return nullptr;
    return &a.entries[e->point];
}

// The CPU lock in task context; interrupt level runs unlocked.
struct TaskCpuLock {
    // taskLock holds off other tasks but not interrupts. It nests, so a hook may set another
    // register while the lock is held.
    TaskCpuLock() : task(!intContext()) { if (task) taskLock(); }
    ~TaskCpuLock() { if (task) taskUnlock(); }
    bool task;
};

// Stores one value and reports the change. Writing the value already held does nothing: no hook,
// no record. The result is 0 even if the record could not be queued, because the register itself
// has been set.
int setOne(int index, uint32_t value) {
    if (swio[index].value == value) return 0;
    IO_TRANS rec;
    std::memset(&rec, 0, sizeof rec);
    rec.point = static_cast<uint16_t>(index);
    rec.type = IOTYPE_SWIO;
    // The direction comes from comparing the whole values as unsigned numbers: 5 to 3 is
    // high-to-low (1), 3 to 5 is low-to-high (0).
    rec.trans = swio[index].value > value ? 1 : 0;
    rec.data = static_cast<int32_t>(value);
    // Stored before the hook runs, so a hook that reads the register sees the new value, and one
    // that writes the same value back ends at the test above.
    swio[index].value = value;
    if (g_DebugSWIO) logMsg("sysSoftwareIOSet: index %04d %08lX %lu\n", index, value, value, 0, 0, 0);
    // The hook runs in the caller's context, which may be interrupt level, and does so whether or
    // not transitions are enabled. It sees the latch part still zero, and what it changes in the
    // record is what gets posted.
    if (swioHooks[index].hook != nullptr) swioHooks[index].hook(swioHooks[index].argument, &rec);
    if (g_EnableSWIOTransitions) {
        if (g_DebugSWIO) logMsg(" sysIOPutIOTrans: index %04d %08lX %lu\n", index, value, value, 0, 0, 0);
        // The result is also -1 when no client has a queue, not just when a queue is full.
        if (sysIOPutIOTrans(&rec) == -1) logMsg("SWIO Error: sysDigitMsgQ overrun! %d transition lost!\n", index, 0, 0, 0, 0, 0);
    }
    return 0;
}

}  // namespace

// ---- transitions ---------------------------------------------------------------------------

int sysIOInit() {
    // Slots are emptied without deleting queues, so a queue allocated earlier would be lost to its
    // client. Interest entries and the delivery switch keep their values.
    for (MSG_Q_ID& q : sysIOTransMsgQClient) q = nullptr;
    FieldIOGet = sysDigitFieldIOGet;
    SensorsGet = sysDigitSensorGet;
    sysSoftwareIOInit();
    return 1;
}

MSG_Q_ID AllocIOTransMsgQ() {
    for (MSG_Q_ID& q : sysIOTransMsgQClient) {
        if (q != nullptr) continue;
        // If creation fails the slot stays null, so the caller gets null and the slot can be used
        // by the next call.
        q = msgQCreate(IO_TRANS_QUEUE_MSGS, sizeof(IO_TRANS), MSG_Q_FIFO);
        return q;
    }
    return nullptr;
}

void FreeIOTransMsgQ(MSG_Q_ID queue) {
    if (queue == nullptr) return;
    for (MSG_Q_ID& q : sysIOTransMsgQClient) {
        if (q != queue) continue;
        // The slot is emptied before the queue is deleted, so that a post from an interrupt does
        // not find a deleted queue. A queue that is in no slot is left alone.
        q = nullptr;
        msgQDelete(queue);
        return;
    }
}

// Adds one to the count of each direction asked for. A valid type without a table, or a point
// beyond it, still returns 1 although nothing is recorded; sysIOEventDisable returns 0 there.
int sysIOEventEnable(IO_EVENT* event) {
    if (event == nullptr || !validType(event->type)) return 0;
    IO_TRANS_ENTRY* e = entryOf(event);
    if (e == nullptr) return 1;
    // Posting may read the entry at interrupt level, so flag and count change together with
    // interrupts locked.
    int key = intLock();
    if (event->trans == 0 || event->trans == 2) {
        e->loToHi = 1;
        ++e->loToHiCount;
    }
    if (event->trans == 1 || event->trans == 2) {
        e->hiToLo = 1;
        ++e->hiToLoCount;
    }
    intUnlock(key);
    return 1;
}

// Undoes one enable. If two clients enabled low-to-high, the first disable takes the count from 2
// to 1 and records keep coming; the second reaches 0 and clears the flag.
int sysIOEventDisable(IO_EVENT* event) {
    if (event == nullptr || !validType(event->type)) return 0;
    IO_TRANS_ENTRY* e = entryOf(event);
    if (e == nullptr) return 0;
    int key = intLock();
    if (event->trans == 0 || event->trans == 2) {
        // The guard keeps an unmatched disable from wrapping the 16-bit count from 0 to 65535,
        // which would hold the direction enabled.
        if (e->loToHiCount > 0) --e->loToHiCount;
        if (e->loToHiCount == 0) e->loToHi = 0;
    }
    if (event->trans == 1 || event->trans == 2) {
        if (e->hiToLoCount > 0) --e->hiToLoCount;
        if (e->hiToLoCount == 0) e->hiToLo = 0;
    }
    intUnlock(key);
    return 1;
}

int sysIOEventIsEnabled(IO_EVENT* event) {
    if (event == nullptr) return 0;
    if (!validType(event->type)) {
        logMsg("Bad Event Type! Type %d Index %d\n", event->type, event->point, 0, 0, 0, 0);
        return 0;
    }
    IO_TRANS_ENTRY* e = entryOf(event);
    if (e == nullptr) {
        logMsg("Bad Event Index! Type %d Index %d\n", event->type, event->point, 0, 0, 0, 0);
        return 0;
    }
    return (e->loToHi || e->hiToLo) ? 1 : 0;
}

// Copies the record to every client queue if its point and direction are of interest. While
// delivery is switched off, or when nobody wants the record, it returns 0 without sending.
int sysIOPostIOTrans(IO_TRANS* record) {
    if (!g_EnableIOTransitions) return 0;
    if (g_DebugIOTransitions)
        logMsg("sysIOPostIOTrans:: point %08lX trans %d data %d\n", record->point, record->trans, record->data, 0, 0,
               0);
    int result = 0;
    IO_EVENT ev{record->point, record->type, record->trans};
    IO_TRANS_ENTRY* e = validType(record->type) ? entryOf(&ev) : nullptr;
    // Only directions 0 and 1 can match, so a record with IOTRANS_REPORT is not queued here, nor
    // is one whose point lies beyond its table.
    bool wanted = e != nullptr && ((record->trans == 0 && e->loToHi) || (record->trans == 1 && e->hiToLo));
    if (wanted) {
        // Stays -1 if the loop finds no queue, so a wanted record without a receiver counts as
        // undelivered.
        result = -1;
        for (MSG_Q_ID q : sysIOTransMsgQClient) {
            if (q == nullptr) continue;
            // NO_WAIT lets this run at interrupt level; a client whose queue is full misses the
            // record. Each send replaces the result, so the last occupied slot decides it: first
            // queue full, second accepting, gives 0.
            result = msgQSend(q, reinterpret_cast<const char*>(record), sizeof *record, NO_WAIT, MSG_PRI_NORMAL) == OK
                         ? 0
                         : -1;
        }
    }
    if (result != 0) {
        if (!overrunReported) {
            overrunReported = true;
            logMsg("sysIOPostIOTrans:: IO Transition could not be delivered, IO overrun !\n", 0, 0, 0, 0, 0, 0);
        }
        return result;
    }
    overrunReported = false;
    return 0;
}

// Overwrites the two IO words and the pair count but leaves secs and usecs as the caller set them;
// records from setOne therefore carry a zero stamp. A filler that is not set yet counts as 0.
int sysIOPutIOTrans(IO_TRANS* record) {
    record->latch.PhysicalIO = FieldIOGet != nullptr ? FieldIOGet() : 0;
    record->latch.SensorIO = SensorsGet != nullptr ? SensorsGet() : 0;
    record->latch.count = 0;
    return sysIOPostIOTrans(record);
}

// Blocks until a message arrives. A result of 0 can simply mean that a request was run, so a
// client loop should carry on after it.
int sysIOGetIOTrans(MSG_Q_ID queue, IO_TRANS* record) {
    if (intContext()) {
        logMsg("Do not call GetIOTrans from interrupt context!\n", 0, 0, 0, 0, 0, 0);
        return 0;
    }
    if (queue == nullptr || record == nullptr) {
        printf("NULL pointer is invalid in GetIOTrans %08x %08x\n", static_cast<unsigned>(reinterpret_cast<uintptr_t>(queue)),
               static_cast<unsigned>(reinterpret_cast<uintptr_t>(record)));
        return 0;
    }
    // Received into a local buffer, so the caller's record is written only when a full IO_TRANS
    // came in.
    IO_TRANS buffer;
    ssize_t n = msgQReceive(queue, reinterpret_cast<char*>(&buffer), sizeof buffer, WAIT_FOREVER);
    if (n == static_cast<ssize_t>(sizeof buffer)) {
        *record = buffer;
        return 1;
    }
    // The length alone tells the two kinds of message apart: 304 bytes for a record, two words for
    // a request. The routine runs here, in the receiving task. A receive error matches neither
    // length and also ends in 0.
    if (n == static_cast<ssize_t>(sizeof(RUN_REQUEST))) {
        RUN_REQUEST r;
        std::memcpy(&r, &buffer, sizeof r);
        if (r.routine != nullptr) r.routine(r.argument);
    }
    return 0;
}

// ---- software IO registers -------------------------------------------------------------------

void sysSoftwareIOInit() {
    // Values and hooks are dropped silently: no hook is called and no record is posted for
    // registers that go back to 0.
    std::memset(swio, 0, sizeof swio);
    std::memset(swioHooks, 0, sizeof swioHooks);
}

int sysSoftwareIOIsValid(int index) { return index >= 0 && index < NUM_SWIO_REGS ? 1 : 0; }

int sysSoftwareIOGet(int index, uint32_t* value) {
    if (!sysSoftwareIOIsValid(index)) {
        handleAssert(kSwioModule, __LINE__, "nIndex < NUM_SWIO_REGS");
        printf("SWIO Error: sysSoftwareIOGet -- Illegal sw IO index: %d\n", index);
        return -1;
    }
    *value = swio[index].value;
    if (g_DebugSWIO) printf("sysSoftwareIOGet: index %04d value %08lX %lu\n", index,
                            static_cast<unsigned long>(*value), static_cast<unsigned long>(*value));
    return 0;
}

int sysSoftwareIOSet(int index, uint32_t value) {
    if (!sysSoftwareIOIsValid(index)) {
        handleAssert(kSwioModule, __LINE__, "nIndex < NUM_SWIO_REGS");
        printf("SWIO Error: sysSoftwareIOSet -- Illegal sw IO index: %d\n", index);
        return -1;
    }
    // Holds the store, the hook and the queuing together against other tasks, so that their
    // records are queued in the order of the changes.
    TaskCpuLock lock;
    return setOne(index, value);
}

namespace {
// Both ends are inclusive, so first == last is a range of one register. A bad first gives -1; 10
// to 5, or 2040 to 2050, gives -2.
int checkRange(const char* name, int first, int last) {
    if (!sysSoftwareIOIsValid(first)) {
        handleAssert(kSwioModule, __LINE__, "nIndexStart < NUM_SWIO_REGS");
        printf("SWIO Error: %s -- Illegal sw IO start range index: %d\n", name, first);
        return -1;
    }
    if (last < first || last >= NUM_SWIO_REGS) {
        handleAssert(kSwioModule, __LINE__, "nIndexEnd >= nIndexStart && nIndexEnd < NUM_SWIO_REGS");
        printf("SWIO Error: %s -- Illegal sw IO end range index: %d\n", name, last);
        return -2;
    }
    return 0;
}
}  // namespace

// The caller's array needs last - first + 1 elements: registers 100 to 103 fill values[0] to
// values[3]. On a range error it is left untouched.
int sysSoftwareIORangeGet(int first, int last, uint32_t* values) {
    int status = checkRange("sysSoftwareIORangeGet", first, last);
    if (status != 0) return status;
    if (g_DebugSWIO) printf("sysSoftwareIORangeGet: start %04d end %04d\n", first, last);
    for (int i = first; i <= last; ++i) values[i - first] = swio[i].value;
    if (g_DebugSWIO) printf("sysSoftwareIORangeGet: done\n");
    return 0;
}

int sysSoftwareIORangeSet(int first, int last, const uint32_t* values) {
    int status = checkRange("sysSoftwareIORangeSet", first, last);
    if (status != 0) return status;
    if (g_DebugSWIO) logMsg("sysSoftwareIORangeSet: start %04d end %04d\n", first, last, 0, 0, 0, 0);
    // One lock covers the whole range, so other tasks are held off until it is written. Each
    // register that changes still has its own hook call and record, in rising order.
    TaskCpuLock lock;
    if (g_DebugSWIO) logMsg("sysSoftwareIORangeSet: report transitions\n", 0, 0, 0, 0, 0, 0);
    for (int i = first; i <= last; ++i) setOne(i, values[i - first]);
    return 0;
}

// Installs a hook, or removes it when hook is null, and hands back what was there before. The old
// values are written only when the call succeeds.
int sysSoftwareIntConnect(SWIO_HOOK hook, long argument, int index, SWIO_HOOK* oldHook, long* oldArgument) {
    if (oldHook == nullptr || oldArgument == nullptr) {
        printf("sysSoftwareIntConnect: cannot hook interrupt without saving old hook, call failed\n");
        return -1;
    }
    if (index < 0 || index >= NUM_SWIO_REGS) {
        printf("sysSoftwareIntConnect: illegal index %d\n", index);
        return -1;
    }
    // One hook cannot replace another directly: remove the old one with a null hook first, then
    // connect the new one.
    if (hook != nullptr && swioHooks[index].hook != nullptr) {
        printf("sysSoftwareIntConnect: index %d already hooked, cannot hook it twice!\n", index);
        return -1;
    }
    *oldHook = swioHooks[index].hook;
    *oldArgument = swioHooks[index].argument;
    // Interrupts are locked so that a register set at interrupt level cannot pair the new hook
    // with the old argument.
    int key = intLock();
    swioHooks[index].hook = hook;
    swioHooks[index].argument = argument;
    intUnlock(key);
    swio[index].hooked = 1;
    ++swio[index].hooks;
    return 0;
}

int sysSoftwareIOEnable(IO_EVENT* event) { return sysIOEventEnable(event); }
int sysSoftwareIODisable(IO_EVENT* event) { return sysIOEventDisable(event); }

int sysDumpSWIO(int first, int count) {
    if (count <= 0 || !sysSoftwareIOIsValid(first)) return 0;
    // Cut to the end of the registers: first 2040 with count 20 prints 8 values.
    if (first + count > NUM_SWIO_REGS) count = NUM_SWIO_REGS - first;
    uint32_t* values = static_cast<uint32_t*>(std::malloc(sizeof(uint32_t) * static_cast<size_t>(count)));
    if (values == nullptr) return 0;
    // Copied first and printed afterwards, so that slow output does not spread the readings over
    // time.
    for (int i = 0; i < count; ++i) values[i] = swio[first + i].value;
    for (int i = 0; i < count; ++i)
        printf("%04d: %08lX %ld\n", i, static_cast<unsigned long>(values[i]), static_cast<long>(static_cast<int32_t>(values[i])));
    std::free(values);
    return 0;
}

// ---- trigger data queue -----------------------------------------------------------------------

int sysTrigMsgQInit() {
    if (sysTrigDataMsgQ == nullptr) sysTrigDataMsgQ = msgQCreate(TRIG_MSG_COUNT, TRIG_MSG_BYTES, MSG_Q_FIFO);
    return 1;
}

// Sends a fixed 320 bytes, so message must point to at least that many. It does not wait: with 100
// messages pending the new one is dropped and -1 returned.
int sysTrigPutMsg(const void* message) {
    if (sysTrigDataMsgQ == nullptr) return -1;
    if (msgQSend(sysTrigDataMsgQ, static_cast<const char*>(message), TRIG_MSG_BYTES, NO_WAIT, MSG_PRI_NORMAL) != OK) {
        logMsg("sysTrigPutMsg:: could not push trigger data to msg queue (err: %p)\n", errnoGet(), 0, 0, 0, 0, 0);
        return -1;
    }
    return 0;
}

// Blocks until a message arrives; buffer must hold 320 bytes. Success is 0 here, the opposite of
// sysIOGetIOTrans.
int sysTrigGetMsg(void* buffer) {
    if (intContext()) {
        logMsg("Do not call sysTrigGetMsg from interrupt context!\n", 0, 0, 0, 0, 0, 0);
        return 1;
    }
    if (buffer == nullptr || sysTrigDataMsgQ == nullptr) {
        printf("NULL pointer is invalid in sysTrigGetMsg %08x %08x\n",
               static_cast<unsigned>(reinterpret_cast<uintptr_t>(buffer)),
               static_cast<unsigned>(reinterpret_cast<uintptr_t>(sysTrigDataMsgQ)));
        return 1;
    }
    ssize_t n = msgQReceive(sysTrigDataMsgQ, static_cast<char*>(buffer), TRIG_MSG_BYTES, WAIT_FOREVER);
    return n == TRIG_MSG_BYTES ? 0 : 1;
}

int sysTrigNumInQueue() { return sysTrigDataMsgQ != nullptr ? msgQNumMsgs(sysTrigDataMsgQ) : 0; }
