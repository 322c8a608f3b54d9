/*
 * Runs the browser's HTTP side on top of the web kit. Start_MongooseServer publishes the object
 * and then lets InitServer create the kit server, set its options, register the REST handlers and
 * start the polling task. From then on the kit calls BeginRequestHandler with events: it first
 * settles the login, then offers the request to the handlers by prefix, and leaves the rest to the
 * kit as files. The global object pointer is how events find the handler table, so it has to be
 * set before polling starts. Small shell and text helpers follow at the end.
 */
#include "hostports/web_server.h"

#include <stdio.h>
#include <taskLib.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include <vx/shell.h>

#include "board/net_drive.h"
#include "hostports/image_server.h"
#include "hostports/rest_file.h"
#include "hostports/rest_image.h"
#include "hostports/web_sockets.h"
#include "runtime/debug_log.h"
#include "settings/boot_params.h"
#include "settings/password_store.h"

MongooseWebServer* g_MongooseWebServer;
char RootDir[259];
NU_SEMAPHORE_OBJ syncSem;
int serverDelay = 1;
INT_TIME_UNIT g_Web_Start;
INT_TIME_UNIT g_Web_Stop;
int MGDebugEnabled;
const char kWebUserFolder[] = "user";

namespace {

constexpr int kHttpPriority = 57;

void* runserver(void* arg) {
    auto* server = static_cast<mg_server*>(arg);
    // serverDelay, in milliseconds, is read again on each round, so a changed value works without
    // a restart.
    for (;;) mg_poll_server(server, serverDelay);
    return nullptr;
}

void registerShell() {
    static const VxShellCommand kCommands[] = {
        VX_SHELL_COMMAND(MGServer_Debug),        VX_SHELL_COMMAND(Get_WebServer),
        VX_SHELL_COMMAND(StopServer),            VX_SHELL_COMMAND(CloseMongooseHTTPServer),
        VX_SHELL_COMMAND(WS_OpenFTP),            VX_SHELL_COMMAND(WS_CloseFTP),
        VX_SHELL_COMMAND(Close_WebSocketData),
    };
    vxShellRegister(kCommands, NELEMENTS(kCommands));
}

}  // namespace

void MongooseWebServer::InitServer(uint32_t port) {
    server = mg_create_server(const_cast<char*>("srvMong"), BeginRequestHandler, 0);
    if (!server) {
        printf("Web server: the server could not be created\n");
        return;
    }
    // The option call gives null on success, else an error text. A port that cannot be opened is
    // only reported; the handlers and the task are still set up.
    const char* error = mg_set_option(server, "listening_port", itos(port));
    if (error) printf("Web server: HTTP port %u not served (%s)\n", static_cast<unsigned>(port), error);
    else printf("Web server: http://127.0.0.1:%d/\n", mg_get_listening_port(server));
    SetHttpRootDirs();
    // Handlers and semaphore must exist before the task starts, since its first request uses both.
    // RegisterHandlerCallback appends without taking syncSem, so adding a handler while the task
    // runs could move the vector under a search.
    RegisterHandlerCallback(RestGetImageAPI, "/api/v1/image");
    RegisterHandlerCallback(Rest_File, "/api/v1/file");
    NU_Create_Binary_Semaphore(&syncSem, "syncSem", 1, NU_FIFO);
    mg_start_thread(runserver, server, "p_Mongoose", kHttpPriority);
}

void MongooseWebServer::SetHttpRootDirs() {
    char current[64];
    BPM_GetWebRootDirectory(current);
    snprintf(RootDir, sizeof RootDir, "%s", current);
    mg_set_option(server, "document_root", RootDir);
    mg_set_option(server, "dav_root", "/sd0:0");
    // The value is read back from the kit, so root holds what the kit really serves; a null answer
    // becomes an empty string.
    const char* now = mg_get_option(server, "document_root");
    root = now ? now : "";
}

int MongooseWebServer::RegisterHandlerCallback(WEB_HANDLER handler, const char* prefix) {
    handlers.push_back({handler, prefix ? prefix : ""});
    return 0;
}

int MongooseWebServer::MyBeginRequestHandler(mg_server*, mg_connection* conn) {
    SEM_Obtain(&syncSem, NU_SUSPEND);
    // The first match in registration order wins. "/api/v1/image/x" reaches the image handler
    // because only its beginning is compared; a shorter prefix such as "/api" registered earlier
    // would take that request instead.
    for (const Handler& h : handlers) {
        if (mg_match_prefix(h.prefix.c_str(), static_cast<int>(h.prefix.size()), conn->uri) > 0) {
            JovGetClockWrapper(&g_Web_Start);
            // The handler's result is ignored: once a prefix matches, the request counts as
            // answered, so the handler itself must have sent a reply, errors included.
            h.handler(conn);
            SEM_Release(&syncSem);
            return 1;
        }
    }
    SEM_Release(&syncSem);
    return 0;
}

void Start_MongooseServer() {
    if (g_MongooseWebServer) return;
    auto* s = new MongooseWebServer;
    // Published before InitServer, because BeginRequestHandler turns events away while this
    // pointer is null.
    g_MongooseWebServer = s;
    s->stopped = 0;
    registerShell();
    InstallImageServerServices();
    s->InitServer(BPM_GetWebServerPort());
}

int WebAccountConfigured() {
    char name[80], password[80];
    // An account needs both a successful read (0) and a non-empty name; a read that yields an
    // empty name counts as no account.
    return BPM_GetUserAccountInfo(name, password) == 0 && name[0] != 0;
}

int WebRequestAuthenticated(mg_connection* conn) {
    char user[80], password[80];
    // Without an account the answer is 0, although BeginRequestHandler lets such requests pass. A
    // REST handler can thus tell a logged-in client from one that was merely let through.
    if (!WebAccountConfigured()) return 0;
    if (!mg_get_basic_auth(conn, user, sizeof user, password, sizeof password)) return 0;
    int ok = jovLoginUserVerify(user, password) == 0;
    std::memset(password, 0, sizeof password);
    return ok;
}

int BeginRequestHandler(mg_connection* conn, mg_event event) {
    MongooseWebServer* s = g_MongooseWebServer;
    if (!s || s->stopped) return MG_FALSE;
    switch (event) {
    case MG_REQUEST:
        if (conn->is_websocket) return MG_FALSE;
        if (s->MyBeginRequestHandler(s->server, conn)) return MG_TRUE;
        // No handler took the request, so the kit will serve a file. Setting the roots again here
        // makes a changed web root in the boot parameters count from this request on.
        s->SetHttpRootDirs();
        return MG_FALSE;
    case MG_AUTH:
        return !WebAccountConfigured() || WebRequestAuthenticated(conn) ? MG_TRUE : MG_FALSE;
    case MG_REPLY:
        return MG_TRUE;
    case MG_CLOSE:
        // Freeing a null pointer does nothing, so connections without a parameter block pass here
        // too; clearing the pointer prevents a second free.
        std::free(conn->connection_param);
        conn->connection_param = nullptr;
        return MG_TRUE;
    default:
        return MG_FALSE;
    }
}

void ReplyWithStatus(mg_connection* conn, HTTP_HEADER status) {
    HttpHeader h(status);
    h.AddHeader(HTTP_TEXT_PLAIN, "");
    h.AddHeader(HTTP_SERVER, "Mongoose");
    h.AddHeader(HTTP_PRAGMA, "no-cache");
    h.AddHeader(HTTP_CACHE_CONTROL, "no-cache");
    h.AddHeader(HTTP_ACCESS_CONTROL_ALLOW_ORIGIN, "*");
    // The reply ends with its header: a byte more would be taken as the start of the
    // next reply on a kept-alive connection.
    std::string text = h.GenerateHeaderString(0);
    mg_write_immediate(conn, text.data(), text.size());
}

void ReplyWithErrorStatus(mg_connection* conn) { ReplyWithStatus(conn, HTTP_404_NOT_FOUND); }

int Send_WebResponse(mg_connection* conn, const void* data, int length) {
    if (length <= 0) return 0;
    return static_cast<int>(mg_write_immediate(conn, data, static_cast<size_t>(length)));
}

// This and the next function return the two parts of the stop time stamp itself, not the time
// elapsed since g_Web_Start.
long Get_WebTimeInSeconds() { return static_cast<long>(g_Web_Stop.seconds); }
long Get_WebTimeInuSeconds() { return static_cast<long>(g_Web_Stop.useconds); }

int MGServer_Debug(int level) {
    MGDebugEnabled = level;
    return level;
}
MongooseWebServer* MongooseWebServer::GetServer() { return g_MongooseWebServer; }
mg_server* Get_WebServer() { return g_MongooseWebServer ? g_MongooseWebServer->server : nullptr; }
int StopServer() {
    if (g_MongooseWebServer) g_MongooseWebServer->running = 0;
    return 0;
}
int CloseMongooseHTTPServer() {
    MongooseWebServer* s = g_MongooseWebServer;
    g_MongooseWebServer = nullptr;   // the thread polls on; its events now see no server
    delete s;
    return 0;
}
int WS_OpenFTP() {
    char address[16] = "";
    int port = 0;
    // The tests run left to right and depend on each other: address 0 means not configured, then
    // the text form is written to the buffer, then host and port are split within that same
    // buffer. Sixteen bytes hold the longest dotted address with its terminator.
    if (BPM_GetWebServerFTPIP() == 0 || IPToString(BPM_GetWebServerFTPIP(), address) <= 0 ||
        NetDriveSplitHost(address, address, &port) != 0) {
        printf("WS_OpenFTP: no web FTP host configured\n");
        return -1;
    }
    if (NetDriveMount(address, port) != 0) return -1;
    return chdir("/ftpMount");
}
int WS_CloseFTP() { return 0; }

const char* itos(uint32_t n) {
    // Twelve bytes hold the largest value, 4294967295, with its terminator. The buffer is shared,
    // so the text lasts only until the next call by any task; use or copy it at once.
    static char text[12];
    snprintf(text, sizeof text, "%u", static_cast<unsigned>(n));
    return text;
}

void ByteToChar(const uint8_t* src, char* dst, int n) {
    if (!src || !dst) return;
    // Zero bytes are skipped and leave the target as it was, and no terminator is added: 65, 0, 66
    // over "xyz" gives "AyB". The caller prepares the target beforehand.
    for (int i = 0; i < n; ++i)
        if (src[i]) dst[i] = static_cast<char>(src[i]);
}

int stoi(const char* text) { return text ? static_cast<int>(std::strtol(text, nullptr, 10)) : 0; }
// Reads hexadecimal, unlike stoi above: "1F" gives 31, and a leading "0x" is accepted.
long stol(const char* text) { return text ? std::strtol(text, nullptr, 16) : 0; }
double stod(const char* text, int* flag) {
    char* end = nullptr;
    double v = text ? std::strtod(text, &end) : 0;
    // The flag is only cleared, so the caller sets it to 1 first. "abc" gives 0 and clears it;
    // "1.5x" gives 1.5 and leaves it alone.
    if (flag && (!text || end == text)) *flag = 0;
    return v;
}
