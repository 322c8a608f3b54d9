// The PROFINET stack's board port: the Ethernet adapter interface (ENIC_*) over the
// attachment to the default interface's network driver, the frame filter that gives
// the stack its frames and the IP stack the rest, frame statistics, the MAC address,
// the fixed link, IP suite changes handed to the reader's network configuration, and
// the identify blink of the status LEDs.
//
// The filter runs on the network task; sends run on the stack's tasks; Bsp_SetIpAddr
// with a save blocks its caller (a stack task, never the process task) until the
// parameter save has finished.
#pragma once

#include <cstdint>

#include "fieldbus/pnio/pnio_stack.h"
#include "net/end.h"

// The attachment to the network driver.
struct PNIO_END_PKT_DEV {
    uint32_t one;
    uint32_t maxFrameLength;
    int (*filter)(M_BLK_ID frame);
    PNIO_END_PKT_DEV* self;
    int (*transmit)(PNIO_END_PKT_DEV* device, const uint8_t* data, uint32_t length);
    void* cookie;
};
extern PNIO_END_PKT_DEV pnioEndPktDev;
extern PNIO_END_PKT_DEV* pPnioEndPktDev;
extern END_OBJ* pEmacDrvCtrl;
extern int pnioEndDebug, pnioEndDebugRx, pnioEndDebugTx;
extern uint32_t g_EnableDCPFilterPrint;   // 0 at start
extern uint32_t g_DebugProcessPNIOFrame;  // 1 at start: frames for the stack signal it
extern volatile uint32_t gReadSaveComplete;
// The longest wait of a saving IP suite change for its parameter save (ticks).
extern uint32_t gPnioSaveWaitTicks;

// Statistics record: sent unicast, sent multicast, bytes sent, received unicast,
// received multicast, bytes received.
struct PNIO_STATISTICS {
    uint32_t TxUnicast, TxMulticast, TxBytes, RxUnicast, RxMulticast, RxBytes;
};

// ---- network attachment ----------------------------------------------------------------------------------
uint32_t BspAdapt_Open();
// 0, or -1 when the driver cannot be bound.
int pnioEndPktDevInit(PNIO_END_PKT_DEV* device, int (*filter)(M_BLK_ID), const char* name, int unit);
BOOL pnioEndInt(void* cookie, long type, M_BLK_ID frame, void* linkHeader, void* spare);
int Bsp_Recv_Filter(M_BLK_ID frame);
int pnioEndTx(PNIO_END_PKT_DEV* device, const uint8_t* data, uint32_t length);
STATUS pnioMultiAdd(END_OBJ* end, const uint8_t* address);
STATUS pnioMultiDel(END_OBJ* end, const uint8_t* address);

// ---- adapter interface (the rest is in pnio_stack.h) ----------------------------------------------------------
uint32_t ENIC_GetSendStatus();
void ENIC_SendDat_Conf();
// 0: the frame is the stack's (kept or dropped), 1: it goes to the IP stack.
uint32_t ENIC_RecDataX(const uint8_t* data, uint32_t length, uint32_t port);
uint32_t ENIC_RecData(const uint8_t* data, uint32_t length, uint32_t port);
uint32_t ENIC_GetIpAddr();
uint32_t ENIC_GetSubnetMask();
uint32_t ENIC_GetDefaultRouterAddr();
uint32_t ENIC_GetStats(uint32_t port, PNIO_STATISTICS* record);
uint32_t ENIC_ReinitTransmitUnit();
uint32_t EDD_LL_INTERRUPT_RX();
uint32_t EDD_LL_INTERRUPT_TX();
void EDD_LL_RX_HANG_WORKAROUND();
uint32_t Enic_LinkChangeInd(uint32_t mode);
// Adapter counters (tests, dumps).
struct ENIC_STATE {
    uint32_t setup, enabled, rxBufferCount, sendConfirmations, pendingSends, produced, consumed;
};
ENIC_STATE ENIC_GetState();

// ---- board services -------------------------------------------------------------------------------------------
void gRamPara_SaveCompleted(int value);
uint32_t Bsp_SndDatReq(const uint8_t* data, uint32_t length);
uint32_t Bsp_SendData(void* handle, const uint8_t* data, uint32_t length, uint32_t port);
uint32_t Bsp_GetMacAddr(uint8_t* address);
uint32_t Bsp_GetPortMacAddr(uint8_t* address, uint32_t port);
uint32_t Bsp_MC_Enable(const uint8_t* address);
uint32_t Bsp_MC_Disable(const uint8_t* address);
uint32_t Bsp_GetPDevLinkMode(uint32_t port, uint32_t* mode, uint32_t* second);
uint32_t Bsp_SetPDevLinkMode(uint32_t port, uint32_t mode);
void Bsp_StatisticRecFrame(uint32_t port, uint32_t length, const uint8_t* frame);
void Bsp_StatisticSendFrame(uint32_t port, uint32_t length, const uint8_t* frame);
uint32_t Bsp_GetStatisticData(uint32_t port, PNIO_STATISTICS* record);
void Bsp_ResetStatisticData(uint32_t port);
uint32_t Bsp_ReinitTransmitUnit();

// IP suite (network byte order). save 0: the boot parameters in RAM; not 0: after the
// start-up through the parameter save; 0 with an address and 1 then switch the
// interface to its configuration. Returns 1.
uint32_t Bsp_SetIpAddr(uint32_t ipAddr, uint32_t subnetMask, uint32_t defaultRouter, uint32_t save);
// DHCP in use: the interface's address and mask, the address as router; otherwise the
// boot parameters' static values. Returns 1.
uint32_t Bsp_GetIpAddr(uint32_t* ipAddr, uint32_t* subnetMask, uint32_t* defaultRouter);
// Shell: the interface and default route to a new suite (dotted texts). 1, 0 when the
// mask cannot be set.
uint32_t ifChangeIpSuite(const char* address, const char* mask, const char* router);
uint32_t Bsp_SetCameraName(const char* name, uint32_t length, uint32_t save);

// ---- LEDs -------------------------------------------------------------------------------------------------------
extern uint8_t gPnioLed[3];   // the stack's LEDs 0, 1, 2 (kept, shown nowhere)
extern uint16_t IdentTimerID;
extern uint32_t led_state;
void BspLed_Open();
// Toggles the five status LEDs every 500 ms / frequency (at least one 100 ms step);
// a frequency of 0 blinks as 1 Hz.
void BspLed_StartLedBlink(uint32_t frequency);
void BspLed_StopLedBlink();
void BspLed_IdentTimerCbf(uint16_t timerId, uint32_t userValue);

uint32_t RestoreTraceBuf();
uint32_t FlashTraceBuf();
