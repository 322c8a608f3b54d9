// The bridges between the web side and the command path, installed at start-up: the
// WebSocket command text into host port 9, the hand-over of encoded images to the REST
// image reply, the queued web image request with its defaults, and a REST command
// handler that the HTTP server does not register.
#pragma once

#include <cstdint>

struct mg_connection;

extern int (*ptr_WS_Callback)(const char* text, int length);
extern int (*ptr_WS_bkgndsrv_callback)(uint32_t scale, uint32_t format, uint32_t decimate, uint32_t operation,
                                       uint32_t compressed, uint32_t imageId, uint32_t quality);
extern int EchoWexCmds;
extern uint32_t BKSrv_Quality;
extern int32_t BKSrv_Priority;
extern uint32_t BKSrv_Scale;

// Installs WS_Callback_Recieve and Register_BkgndSrv, and the web shell commands.
void Reg_WSCallback();
int WS_Callback_Recieve(const char* text, int length);
// Feeds a WebSocket command message into port 9: "<" starts a frame, ">" ends it and
// sets bit 0x400 of "ev_com"; the frame state lasts across messages. Bytes outside a
// frame go to the serial trigger when the undelimited serial trigger is on, else are
// dropped. Returns the length.
int Send_WebCommand_To_CmdPrc(const char* text, int length);
int webTask_WebSocketKCmdEvent(int argument);
int TransmitRestImageBlock(uint32_t length, uint8_t* data, uint8_t port, uint8_t freeIt);
int Register_BkgndSrv(uint32_t scale, uint32_t format, uint32_t decimate, uint32_t operation, uint32_t compressed,
                      uint32_t imageId, uint32_t quality);
int BKSrv_SetQuality(int quality);    // 1..100, else unchanged
int BKSrv_SetPrority(int priority);
int BKSrv_SetScale(int scale);
int RestCommand(mg_connection* conn);
