/*
 * Keeps one FTP account and port and uses them for a mounted remote drive and for folder listings.
 * sysTffsConnect parses the host text and passes it to NetDriveMount, which points the host name
 * at the address, creates the device and hands over port and account; sysTffsDisconnect undoes
 * this. ftp_list_folder does not need the mounted drive: it opens its own session, collects the
 * names and passes them to the registered callbacks. Both read the account when they connect, so
 * NetDriveAccountSet has to come first.
 */
#include "board/net_drive.h"

#include <taskLib.h>

#include <vx/shell.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <arpa/inet.h>
#include <ioLib.h>

#include <cerrno>
#include <climits>
#include <string>

#include "board/flash_fs.h"
#include "ftp/ftplib.h"
#include "net/net.h"
#include "net/net_drv.h"
#include "settings/boot_params.h"

namespace {

// NetDriveAccountGet writes with the same size of 64 as a plain number, so the two change
// together.
char gUser[64];
char gPassword[64];
int gPort = 21;

FTPDIR_NAME_CALLBACK gNameCallback;
FTPDIR_DONE_CALLBACK gDoneCallback;

constexpr const char* kDrive = NET_DRIVE;
constexpr const char* kDriveHost = "ftpHost";

}  // namespace

int ftpConnectInit;

void Register_FTPDir_Callback(FTPDIR_NAME_CALLBACK callback) { gNameCallback = callback; }
void Register_Raise_FTPDir_Callback(FTPDIR_RAISE_CALLBACK) {}
void Register_Done_FTPDir_Callback(FTPDIR_DONE_CALLBACK callback) { gDoneCallback = callback; }

int NetDriveAccountSet(const char* user, const char* password, int port) {
    if (user) std::snprintf(gUser, sizeof gUser, "%s", user);
    if (password) std::snprintf(gPassword, sizeof gPassword, "%s", password);
    // A port outside 1 to 65535 falls back to 21; 0 and 70000 both do.
    gPort = port > 0 && port <= 65535 ? port : 21;
    return 0;
}

void NetDriveAccountGet(char* user, char* password, int* port) {
    if (user) std::snprintf(user, 64, "%s", gUser);
    if (password) std::snprintf(password, 64, "%s", gPassword);
    if (port) *port = gPort;
}

int NetDriveSplitHost(const char* text, char* address, int* port, int defaultPort) {
    if (!text || !address || !port) return -1;
    char copy[40];
    // Refused, not cut: a shortened port could still parse, as a different number.
    if (std::strlen(text) >= sizeof copy) return -1;
    std::snprintf(copy, sizeof copy, "%s", text);
    int p = defaultPort > 0 ? defaultPort : gPort;
    if (char* colon = std::strchr(copy, ':')) {
        *colon = 0;
        char* end = nullptr;
        long v = std::strtol(colon + 1, &end, 10);
        // An empty port, trailing characters and values out of range are refused: ":", ":21x" and
        // ":70000" all give -1. The outputs are still untouched here.
        if (end == colon + 1 || *end || v < 1 || v > 65535) return -1;
        p = static_cast<int>(v);
    }
    in_addr a;
    if (inet_pton(AF_INET, copy, &a) != 1) return -1;
    inet_ntop(AF_INET, &a, address, 16);
    *port = p;
    return 0;
}

void NetDriveHostSet(const char* name, const char* address) {
    // A name may have several entries, so lookup and delete repeat until none is found. A failed
    // delete ends the loop, which would otherwise keep finding the same entry.
    for (std::string old = hostGetByName(name); !old.empty(); old = hostGetByName(name))
        if (hostDelete(name, old.c_str()) != 0) break;
    if (address) hostAdd(name, address);
}

int NetDriveMount(const char* address, int port) {
    // The host name has one address: the drive goes where this connect says.
    NetDriveHostSet(kDriveHost, address);
    // Made once; a drive that is there already (EEXIST) is the one made before.
    if (netDevCreate(kDrive, kDriveHost, NET_DRV_FTP) != OK && errno != EEXIST) {
        std::printf("Cannot create the network drive %s\n", kDrive);
        return -1;
    }
    // Set as soon as the device exists, so sysTffsDisconnect removes it even if setting the
    // account below fails.
    ftpConnectInit = 1;
    netDevPortSet(kDrive, port);
    return remCurIdSet(gUser, gPassword) == OK ? 0 : -1;
}

int sysTffsConnect(const char* host) {
    char address[16];
    int port;
    if (NetDriveSplitHost(host, address, &port) != 0) {
        std::printf("sysTffsConnect: %s is not a host address\n", host ? host : "");
        return -1;
    }
    return NetDriveMount(address, port);
}

int sysTffsConnectNetDrive(const char* host) { return sysTffsConnect(host); }

int NetDriveUse(const char* host) {
    if (host && host[0]) return sysTffsConnect(host);
    return ftpConnectInit ? 0 : -1;
}

int sysTffsCodeUpdateInit(const char* host) {
    if (gTffsServices.verifyFormat && gTffsServices.verifyFormat() != 0) return -1;
    return sysTffsConnect(host);
}

int sysTffsDisconnect() {
    // The clean-up below runs without a drive too, since NetDriveMount sets the host name before
    // it tries to create the device.
    if (ftpConnectInit) {
        netDevDelete(kDrive);
        ftpConnectInit = 0;
    }
    NetDriveHostSet(kDriveHost, nullptr);
    remCurIdSet("", "");
    char cwd[PATH_MAX];
    ioDefPathGet(cwd);
    if (std::strncmp(cwd, kDrive, std::strlen(kDrive)) == 0) ioDefPathSet("/sd0:0");
    return 0;
}

LIST* ftp_create_list() {
    LIST* list = static_cast<LIST*>(std::malloc(sizeof(LIST)));
    if (list) lstInit(list);
    return list;
}

int ftp_add_to_list(LIST* list, const char* name) {
    if (!list || !name) return -1;
    FTP_LIST_NODE* n = static_cast<FTP_LIST_NODE*>(std::calloc(1, sizeof(FTP_LIST_NODE)));
    if (!n) return -1;
    std::snprintf(n->name, sizeof n->name, "%s", name);
    lstAdd(list, &n->node);
    return 0;
}

void ftp_print_list(LIST* list) {
    if (!list) return;
    for (NODE* n = lstFirst(list); n; n = lstNext(n)) {
        // The cast needs node to stay the first member of FTP_LIST_NODE.
        if (gNameCallback) gNameCallback(reinterpret_cast<FTP_LIST_NODE*>(n)->name);
        taskDelay(25);
    }
    lstFree(list);
    std::free(list);
}

int ftp_list_folder(const char* path) {
    char address[16] = "";
    IPToString(BPM_GetWebServerFTPIP(), address);
    char host[32];
    std::snprintf(host, sizeof host, "%s:%d", address, gPort);
    ftplib ftp;
    if (!ftp.Connect(host)) return -1;
    if (!ftp.Login(gUser, gPassword)) {
        ftp.Quit();
        return -1;
    }
    ftphandle* h = ftp.RawOpen(path && *path ? path : nullptr, ftplib::dir, ftplib::ascii);
    if (!h) {
        ftp.Quit();
        return -1;
    }
    LIST* list = ftp_create_list();
    char line[512];
    int n;
    // One byte is kept back for the terminator: n is at most 511, so line[n] stays inside the
    // buffer.
    while ((n = ftp.RawRead(line, sizeof line - 1, h)) > 0) {
        line[n] = 0;
        while (n > 0 && (line[n - 1] == '\n' || line[n - 1] == '\r')) line[--n] = 0;
        if (n > 0) ftp_add_to_list(list, line);
    }
    // n is the result of the last RawRead, and only 0 counts as a proper end. The names wait in
    // the list until this is known, so a broken listing hands out none.
    bool complete = ftp.RawClose(h) == 1 && n == 0;
    ftp.Quit();
    if (!complete) {
        lstFree(list);
        std::free(list);
        return -1;
    }
    // The session is closed by now, so the delays between names do not hold the server's
    // connection open.
    ftp_print_list(list);
    if (gDoneCallback) gDoneCallback();
    return 0;
}

int NetDriveShellRegister() {
    static const VxShellCommand kCommands[] = {
        VX_SHELL_COMMAND(NetDriveAccountSet),
        VX_SHELL_COMMAND(ftp_list_folder),
        VX_SHELL_COMMAND(sysTffsConnect),
        VX_SHELL_COMMAND(sysTffsConnectNetDrive),
        VX_SHELL_COMMAND(sysTffsCodeUpdateInit),
        VX_SHELL_COMMAND(sysTffsDisconnect),
    };
    static bool done = false;
    if (done) return 0;
    done = true;
    return vxShellRegister(kCommands, NELEMENTS(kCommands)) == OK ? 0 : -1;
}
