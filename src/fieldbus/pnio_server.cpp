// PNIOServer: the object through which the reader owns the PROFINET device.
#include <cstdio>

#include "board/startup.h"
#include "fieldbus/pnio_app.h"
#include "web/mongoose.h"
#include "settings/boot_params.h"

// Keeps the single server object and offers plain functions around it. The pointer also serves as
// the running flag: the slot functions reach the device only while it is set, and a second start
// is turned away. InitPNIOServer creates the object if the boot parameters allow it, and
// Destroy_PNIOServer stops the stack before deleting it.
PNIOServer* g_PNIOServer;

// The modules exist before Create starts the server task.
PNIOServer::PNIOServer(bool) { pnio_CreateModules(); }

PNIOServer::~PNIOServer() = default;

int PNIOServer::Create() { return static_cast<int>(vxw_mainstart("tPNIOServer", 20)); }

int InitPNIOServer() {
    // The services and the shutdown hook are installed even when PROFINET is disabled.
    pnioInstallServices();
    gPnioServerShutdown = Destroy_PNIOServer;
    if (!BPM_GetPNIOEnabled()) return 0;
    if (g_PNIOServer) {
        printf("InitPNIOServer -- PNIO Server is already active\n");
        return 0;
    }
    g_PNIOServer = new PNIOServer(true);
    g_PNIOServer->Create();
    printf("InitPNIOServer -- PNIO Server is active\n");
    return 0;
}

PNIOServer* GetPNIOServer() {
    // Asking for the server can start it. The result is still null when the boot parameters
    // disable PROFINET.
    if (!g_PNIOServer) InitPNIOServer();
    return g_PNIOServer;
}

// Deletes the object only; stopping the stack is the part of Destroy_PNIOServer.
void ClosePNIOServer() {
    if (!g_PNIOServer) return;
    delete g_PNIOServer;
    g_PNIOServer = nullptr;
}

void Destroy_PNIOServer() {
    if (!g_PNIOServer) return;
    pnio_destroy();
    ClosePNIOServer();
}

int PNIOServer_ReadSlot(uint32_t slot, uint32_t subslot, uint8_t* buffer, uint32_t length) {
    // Without a server the buffer stays untouched and the result is still 1.
    if (g_PNIOServer) pnio_ReadFromSlot(slot, subslot, buffer, length);
    return 1;
}

int PNIOServer_WriteSlot(uint32_t slot, uint32_t subslot, const uint8_t* data, uint32_t length) {
    if (g_PNIOServer) pnio_WriteToSlot(slot, subslot, data, length);
    return 1;
}

uint32_t PNIOServerGetTotalIOModules() { return GetTotalIOModules(); }

uint32_t PNIOServerGetIOModule(int index, uint32_t* slot, uint32_t* subslot, uint32_t* moduleId, uint32_t* submoduleId) {
    return GetIOModule(index, slot, subslot, moduleId, submoduleId);
}

void* PNIOServerGetSlotList() { return nullptr; }
void* PNIOServerGetSubslotList() { return nullptr; }

// The comparison maps any non-zero value to 1; a bare cast would turn 256 into 0.
void Set_MongooseDymanicPacketSizing(int on) { g_MongooseDynamicPacketSizeEnabled = static_cast<uint8_t>(on != 0); }

int PNIOStackStart() {
    // The stack starts once, with the server; a second start would open the device twice.
    if (g_PNIOServer) {
        printf("PNIOStackStart -- PNIO stack is already running\n");
        return 0;
    }
    if (!GetPNIOServer()) {
        printf("PNIOStackStart -- PROFINET is disabled in the boot parameters\n");
        return -1;
    }
    return 0;
}
