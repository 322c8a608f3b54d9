// Ethernet host ports: TCP command servers 1 and 2 (ports 4 and 5, K127, defaults 2001
// and 2003) and the setup tool's UDP port (port 7, 30717), each shifted by the board's
// --port-offset.
//
// How it works. "t_ethRx" (53) owns the sockets: it selects on them, accepts clients
// (one per server; a new one replaces the old) and hands received bytes to the port
// receivers. Senders of any task queue their output in the record's transmit queue
// under the port's permission; only "t_ethTx" (56) drains the queues into the sockets,
// without blocking, so a client that stops reading holds up no other port. A sender
// waits for room at most ETH_SEND_WAIT_TICKS; a client whose queue stays full that
// long is dropped. A socket that fails for good is closed and created again by
// "t_ethRx".
#pragma once

#include <netinet/in.h>

#include <cstdint>

#include "runtime/app_timers.h"
#include "runtime/event_flags.h"
#include "runtime/nucleus.h"

constexpr int ETH_MAX_PORTS = 4;
constexpr uint32_t ETH_PIPE_SIZE = 130000;
constexpr uint32_t ETH_MTU = 1460;
constexpr uint16_t ETH_UDP_PORT_NUMBER = 30717;
constexpr UNSIGNED ETH_SEND_WAIT_TICKS = 2000;
// How long a sender waits for room in a full queue (ETH_SEND_WAIT_TICKS; tests shorten it).
extern UNSIGNED gEthSendWaitTicks;
constexpr int ETH_SOCK_SNDBUF = 65536;   // kernel send buffer of a client socket

// A bounded byte queue between senders and "t_ethTx".
struct ETH_TX_QUEUE {
    uint8_t* data;        // ETH_PIPE_SIZE bytes
    uint32_t head;        // first queued byte
    uint32_t count;
};

struct ETH_PORT_REC {
    int32_t portId;       // host port 4, 5 or 7
    int32_t kind;         // 0 TCP server, 1 UDP
    ETH_TX_QUEUE txPipe;
    uint32_t txOffset;
    uint32_t txPending;
    uint32_t mtu;
    uint8_t* txBuf;
    uint8_t txData[ETH_MTU];
    uint32_t txEventBit;
    uint32_t rxEventBit;
    int32_t sock;         // client (TCP) or the socket (UDP); -1 none
    int32_t listenSock;   // TCP; -1 none
    sockaddr_in localAddr;
    sockaddr_in peerAddr;
    uint8_t dropClient;   // the client stopped reading: "t_ethRx" closes it
    uint32_t client;      // counts TCP clients: a send that waited knows its client left
    // The socket a host call of "t_ethRx" [0] or "t_ethTx" [1] is inside (-1 none), and
    // sockets closed meanwhile, which close when no call is inside them any more: a
    // descriptor number must never be reused under a call still to be made on it.
    int32_t callSock[2];
    int32_t closeLater[2];
};

extern ETH_PORT_REC gEthPort[ETH_MAX_PORTS];
extern int gNumEthPorts;
extern uint32_t gEthTaskErr;
extern int ALreadyUp;
// Non-zero: UDP replies go to the broadcast address of the requester's network (the
// limited broadcast, or the loopback network's broadcast for a requester on loopback).
extern int32_t UDP_broardcast_on_respone;

extern NU_EVENT_GROUP_OBJ event_Eth_Tx;   // "ev_EthTx"
extern NU_EVENT_GROUP_OBJ event_Eth_Rx;   // "ev_EthRx" (never used)
extern NU_TASK_OBJ task_Eth_Tx;           // "t_ethTx"
extern NU_TASK_OBJ task_Eth_Rx;           // "t_ethRx"
// apptmr_ip_arp ("tmr_ip_arp") is one of the application timer records (app_timers.h).

// The Ethernet start-up group: records for ports 4, 5 (TCP) and 7 (UDP), "s_TCPSer1",
// "s_TCPSer2", "s_UDP1", "ev_EthTx", "ev_EthRx", the suspended tasks and "tmr_ip_arp".
// 0, or the first failing status with "Failed Eth OS %d.\r\n" in error.
STATUS InitEthTask_OS(char* error);

// Maintenance restart of the Ethernet host ports (target shell): the tasks are
// deleted, the records rebuilt with fresh sockets, and the tasks started again.
void InitEthPort();

// The next record: 0, or -14 when four are in use (or the queue cannot be allocated).
STATUS Eth_Port_Create(int port, int kind);
STATUS Eth_Port_RebuildFromReInit(int port, int kind);
void SpinUpEthenetPorts();
// Queues data for port 4, 5 or 7. Bytes queued; 0 when dropped (no record, no client,
// a client dropped for not reading).
int Eth_Send(uint8_t port, const void* data, int length, int wait);
// The client a reply is for. A task that answers a frame of a TCP port binds itself to
// the port's client of that moment; its sends to the port are dropped once that client
// has gone, so no part of the reply reaches the next client. Counts compare in the low
// 16 bits (ETH_CLIENT_MASK), which a query carries through its queue.
constexpr uint32_t ETH_CLIENT_MASK = 0xFFFF;
uint32_t Eth_ClientOf(uint8_t port);               // 0 for a port without a record
void Eth_BindReplyClient(uint8_t port, uint32_t client);
void Eth_UnbindReplyClient();
uint32_t Eth_ReplyClient(uint8_t port);            // the calling task's binding, else the port's
int Eth_ReplyClientGone(uint8_t port);             // 1: the bound client has left
ETH_PORT_REC* GetEthPortForSocket(int sock);
ETH_PORT_REC* GetEthPortForSys(int port);
void Eth_Clear_Port_Pipe(int port);
void Eth_Clear_All_Rx_Pipes();
void Eth_Clear_All_Tx_Pipes();
void Eth_Clear_All_Pipes();
void ReInitEthModuleCData();
// Error reaction by the error's meaning: keeps the socket for the call errors, closes
// and forgets it otherwise. 1 when the socket was closed.
int HandleSocketError(int sock, int err);
// Creates every socket a record lacks; 1 when all exist.
int CreateSockets();
// The listening port of a record's kind and host port, with the board's port offset.
uint16_t EthListenPort(int port);

void entry_eth_Rx_Task(UNSIGNED argc, void* argv);
void entry_eth_Tx_Task(UNSIGNED argc, void* argv);
void entry_ip_arp(UNSIGNED id);
int do_duplicat_arp();
int do_gutu_arp();
