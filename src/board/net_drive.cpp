#include "board/net_drive.h"

#include <taskLib.h>

#include <vx/shell.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "ftp/ftplib.h"
#include "settings/boot_params.h"

namespace {

char gUser[64];
char gPassword[64];
int gPort = 21;

FTPDIR_NAME_CALLBACK gNameCallback;
FTPDIR_DONE_CALLBACK gDoneCallback;

}  // namespace

void Register_FTPDir_Callback(FTPDIR_NAME_CALLBACK callback) { gNameCallback = callback; }
void Register_Raise_FTPDir_Callback(FTPDIR_RAISE_CALLBACK) {}
void Register_Done_FTPDir_Callback(FTPDIR_DONE_CALLBACK callback) { gDoneCallback = callback; }

int NetDriveAccountSet(const char* user, const char* password, int port) {
    if (user) std::snprintf(gUser, sizeof gUser, "%s", user);
    if (password) std::snprintf(gPassword, sizeof gPassword, "%s", password);
    gPort = port > 0 && port <= 65535 ? port : 21;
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
    while ((n = ftp.RawRead(line, sizeof line - 1, h)) > 0) {
        line[n] = 0;
        while (n > 0 && (line[n - 1] == '\n' || line[n - 1] == '\r')) line[--n] = 0;
        if (n > 0) ftp_add_to_list(list, line);
    }
    bool complete = ftp.RawClose(h) == 1 && n == 0;
    ftp.Quit();
    if (!complete) {
        lstFree(list);
        std::free(list);
        return -1;
    }
    ftp_print_list(list);
    if (gDoneCallback) gDoneCallback();
    return 0;
}

int NetDriveShellRegister() {
    static const VxShellCommand kCommands[] = {
        VX_SHELL_COMMAND(NetDriveAccountSet),
        VX_SHELL_COMMAND(ftp_list_folder),
    };
    static bool done = false;
    if (done) return 0;
    done = true;
    return vxShellRegister(kCommands, NELEMENTS(kCommands)) == OK ? 0 : -1;
}
