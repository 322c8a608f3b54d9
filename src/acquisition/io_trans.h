// IO transitions: every change of a digital input or output that passes the input
// chain, every write of the field outputs and every change of a software IO register
// is one IO_TRANS record. Interest is kept per point and direction; interesting records
// go, by value and without waiting, to up to ten client queues of 128 records each.
// Delivery is off until g_EnableIOTransitions is set. Posting may run at interrupt level.
//
// Also here: 2,048 software IO registers with change hooks, and a queue of 320-byte
// trigger data messages.
#pragma once

#include <cstdint>

#include <msgQLib.h>

// The IO snapshot belonging to a transition. The stamp of the current latch is raw
// (tick count, timestamp count); copies carry seconds and microseconds since start.
struct LATCH_INFO {
    int32_t PhysicalIO;   // field-IO bits: 0x01 input 1, 0x20 input 2, 0x40 trigger, 0x02/0x04/0x08 outputs
    int32_t SensorIO;     // PhysicalIO & 0x40
    int32_t secs;
    int32_t usecs;
    int32_t count;        // pairs in use; 0 in this system
    int32_t pairs[32][2];
};

enum : uint16_t { IOTYPE_PHYSICAL = 1, IOTYPE_SWIO = 2, IOTYPE_SENSOR = 3, IOTYPE_LAST = 11 };
enum : int32_t { IOTRANS_LOW_TO_HIGH = 0, IOTRANS_HIGH_TO_LOW = 1, IOTRANS_REPORT = 2 };

struct IO_TRANS {
    uint16_t point;       // 0xFFFF: a report of several inputs
    uint16_t type;
    int32_t trans;
    int32_t data;
    uint8_t reserved[16];
    LATCH_INFO latch;
};

// Argument of the enable and disable calls. Direction 0 low-to-high, 1 high-to-low, 2 both.
struct IO_EVENT {
    uint16_t point;
    uint16_t type;
    int32_t trans;
};

struct IO_TRANS_ENTRY {
    uint8_t hiToLo;
    uint8_t loToHi;
    uint16_t hiToLoCount;
    uint16_t loToHiCount;
};

constexpr int IO_TRANS_CLIENTS = 10;
constexpr int IO_TRANS_QUEUE_MSGS = 128;
constexpr int NUM_SWIO_REGS = 2048;
constexpr int TRIG_MSG_BYTES = 320;
constexpr int TRIG_MSG_COUNT = 100;

extern MSG_Q_ID sysIOTransMsgQClient[IO_TRANS_CLIENTS];
extern int g_EnableIOTransitions, g_DebugIOTransitions;
extern int g_EnableSWIOTransitions, g_DebugSWIO;
extern MSG_Q_ID sysTrigDataMsgQ;
extern uint16_t (*FieldIOGet)();
extern int (*SensorsGet)();

typedef void (*SWIO_HOOK)(long argument, IO_TRANS* record);

// Clears the client slots, sets the latch fillers, clears the registers. 1.
int sysIOInit();
// A client queue in the first free slot; null when all ten are taken.
MSG_Q_ID AllocIOTransMsgQ();
void FreeIOTransMsgQ(MSG_Q_ID queue);
// 1; 0 for an invalid type (and, for disable, a point beyond the type's table).
int sysIOEventEnable(IO_EVENT* event);
int sysIOEventDisable(IO_EVENT* event);
// 1 when either direction is of interest; 0 (with a message) for a bad type or point.
int sysIOEventIsEnabled(IO_EVENT* event);
// 0, or the error of the last send (-1 when no client queue exists).
int sysIOPostIOTrans(IO_TRANS* record);
// Fills the latch part from the fillers, then posts.
int sysIOPutIOTrans(IO_TRANS* record);
// Task context only. 1 for a record; 0 after running a {routine, argument} request, or
// on error.
int sysIOGetIOTrans(MSG_Q_ID queue, IO_TRANS* record);

void sysSoftwareIOInit();
int sysSoftwareIOIsValid(int index);
int sysSoftwareIOGet(int index, uint32_t* value);          // 0 or -1
int sysSoftwareIOSet(int index, uint32_t value);           // 0 or -1
int sysSoftwareIORangeGet(int first, int last, uint32_t* values);   // 0, -1 bad first, -2 bad last
int sysSoftwareIORangeSet(int first, int last, const uint32_t* values);
int sysSoftwareIntConnect(SWIO_HOOK hook, long argument, int index, SWIO_HOOK* oldHook, long* oldArgument);
int sysSoftwareIOEnable(IO_EVENT* event);
int sysSoftwareIODisable(IO_EVENT* event);
int sysDumpSWIO(int first, int count);

int sysTrigMsgQInit();
int sysTrigPutMsg(const void* message);   // 0, or -1 (no queue or full)
int sysTrigGetMsg(void* buffer);          // 0 for a full message, else 1
int sysTrigNumInQueue();
