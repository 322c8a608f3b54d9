// The standard K handler and the echo and listing texts, also the replies of the
// all-commands queries and the browser UI's command channel.
#pragma once

#include <cstdint>

#include "commands/kcmd_table.h"

void StdCmdHndl(uint16_t row, uint8_t mode);
void EchoCMDData(K_CMD_FIELD* fields, uint8_t count, uint16_t row);
void EchoCMDDataBaseOne(K_CMD_FIELD* fields, uint8_t count, uint16_t row);
void ListCMDText(K_CMD_FIELD* fields, uint8_t count, uint16_t row);
void ListCMDRanges(K_CMD_FIELD* fields, uint8_t count, uint16_t row);
// Appends bytes in echo form: hex pairs in a hex echo, control bytes as "^" and the
// byte plus 64 unless K701 is "Hex" or the setup tool runs the reader.
void StuffnOutputCMDStringLen(const uint8_t* text, uint16_t length);
void CMDSendPreamble();
void CMDSendPostamble();
void NullKCmdHndlr(uint16_t row);
void ReadOnlyCmdHndl(uint16_t row, uint8_t mode);
void InsertCmdHndl(uint16_t row, uint8_t mode);
void RedirectedHndl(K_CMD_FIELD* fields, uint16_t count, uint16_t row, uint8_t mode);
// The framing the multi-entry echo of a database row uses for each entry it sends
// itself: 3 for a single query, 0 inside an all-commands reply.
extern uint8_t gbKCmdEchoFraming;
// Address of field f of database entry (1-based) of a row.
void* KFieldStorage(const K_CMD_FIELD& field, const K_CMD_FIELD& index, uint16_t entry);
