// The K-command query server. Queries are not answered in the command task: the parser
// and the handlers queue each on "q_SrvRq" and post process request 2; the process
// task then runs KCmdServer, which builds each reply with the row's handler in an echo
// or listing mode and sends it to the port that asked. The all-commands queries answer
// a header with the number of replies that follow, then one reply per command.
#pragma once

#include <cstdint>

#include "runtime/queues.h"

extern NU_QUEUE_OBJ que_ServReq;   // "q_SrvRq": 42 three-word messages

// Query types.
enum : uint8_t { KQ_ECHO = 1, KQ_NAMES = 2, KQ_RANGES = 3, KQ_HEX_ECHO = 7 };
// Handler tokens carried in word 2 of a query (a pointer does not fit a word here).
enum : uint32_t { KQH_NONE = 0, KQH_ROW = 1, KQH_MASTER_LABEL = 2 };

// Creates "q_SrvRq". 0, or the creation status.
int InitKCmdServer_OS();
// Queues a query and posts process request 2 (SuspendProcessReq (2, 0, 0)); a full
// queue drops it and sets error state 4 on the command being run (the status byte
// reports it).
void SendToServerQue3(uint16_t row, uint8_t port, uint8_t type, uint16_t entry, uint32_t handler);
// Drains the queue (process request 2).
void KCmdServer();
// The replies' count header of an all-commands query of that type.
int KCmdAllCommandsCount(uint8_t type);
// Whether the reader has the colour sensor; installed by the acquisition layer (null:
// no colour sensor).
extern int (*gKCmdSensorIsColor)();
