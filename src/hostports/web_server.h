// The HTTP server of the browser UI. One kit server ("srvMong", HTTP only) listens on
// the boot parameters' HTTP port; requests whose path begins with a registered prefix
// go to a REST handler ("/api/v1/image", "/api/v1/file"), every other request is served
// by the kit as a static file from the web root. Its task "p_Mongoose" (57) polls the
// server and runs the handlers, one at a time under syncSem.
//
// Authorisation: with a user account in the boot parameters every request must carry
// Basic credentials of that account, else the kit answers 401. Without an account,
// requests pass; the REST file API then lets them change only the web root's user
// folder.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <web/mongoose.h>

#include "hostports/http_header.h"
#include "runtime/clock.h"
#include "runtime/nucleus.h"

typedef int (*WEB_HANDLER)(mg_connection* conn);

class MongooseWebServer {
public:
    struct Handler {
        WEB_HANDLER handler;
        std::string prefix;
    };

    uint32_t stopped = 0;
    mg_server* server = nullptr;
    std::vector<Handler> handlers;
    std::string root;
    uint32_t running = 1;

    void InitServer(uint32_t port);
    void SetHttpRootDirs();
    int RegisterHandlerCallback(WEB_HANDLER handler, const char* prefix);
    int MyBeginRequestHandler(mg_server* srv, mg_connection* conn);
    static MongooseWebServer* GetServer();   // the object, null until started
};

extern MongooseWebServer* g_MongooseWebServer;
extern char RootDir[259];
extern NU_SEMAPHORE_OBJ syncSem;
extern int serverDelay;
extern INT_TIME_UNIT g_Web_Start;
extern INT_TIME_UNIT g_Web_Stop;
extern int MGDebugEnabled;
// The web root's folder that requests without a login may change ("user").
extern const char kWebUserFolder[];

// Starts the server once (a second call leaves it alone). Port 0 in the boot
// parameters reads as 80.
void Start_MongooseServer();
int BeginRequestHandler(mg_connection* conn, mg_event event);

// A reply without body for a status of the header table.
void ReplyWithStatus(mg_connection* conn, HTTP_HEADER status);
void ReplyWithErrorStatus(mg_connection* conn);   // 404
int Send_WebResponse(mg_connection* conn, const void* data, int length);

// 1 when the boot parameters hold a user account (a non-empty user name).
int WebAccountConfigured();
// 1 when the request carries the account's credentials.
int WebRequestAuthenticated(mg_connection* conn);

long Get_WebTimeInSeconds();
long Get_WebTimeInuSeconds();

// Shell helpers.
int MGServer_Debug(int level);
mg_server* Get_WebServer();
int StopServer();
int CloseMongooseHTTPServer();
// The web side's network drive: "/ftpMount" pointed at the web FTP host of the boot
// parameters (the drive's port and account, board/net_drive.h) and made the current
// directory. The result of the directory change (0 or -1); -1 with "WS_OpenFTP: no web
// FTP host configured" when the boot parameters name none. WS_CloseFTP does nothing: 0.
int WS_OpenFTP();
int WS_CloseFTP();

// Text helpers.
const char* itos(uint32_t n);
void ByteToChar(const uint8_t* src, char* dst, int n);
int stoi(const char* text);
long stol(const char* text);
double stod(const char* text, int* flag = nullptr);
