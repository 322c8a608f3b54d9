// The FTP export service: sends saved images and cycle reports to the FTP server of the
// image-storage settings.
//
// How it works. One FtpService object (an ftplib client) is kept by the C entry points
// below, which are the only way in. Its event thread "tFtpServiceEvent" (priority 94)
// takes events from a queue of two: uploads posted by the image saver, and the
// keep-alive (NOOP or PWD) that a one-shot watchdog asks for while the queue is idle and
// that the thread re-arms after each. A synchronous send (FtpServiceSendFile) runs on the
// caller's task; the send lock serialises it with the thread's uploads and with
// Disconnect, and the client's command lock serialises every FTP command.
//
// Files. A posted file is removed from the RAM drive only after it was uploaded. An
// upload that fails (after the reconnect-and-retry passes of SendFile) stays on the
// drive and on the service's retry list, which the event thread works through, oldest
// first, after every event once the server answers again, so a server that goes away
// and comes back loses nothing. A listed file that has left the drive meanwhile (the
// store's limit or a clean-up removed it) is dropped from the list. A post that is not
// admitted, or that finds the service unconnected, leaves the file where it is.
#pragma once

#include <cstdint>

#include "ftp/ftplib.h"
#include "runtime/cmsgq.h"
#include "runtime/csema.h"
#include "runtime/jov_thread.h"
#include "runtime/ram_drives.h"

enum EFtpServiceKeepAliveType : int32_t { FTP_KEEPALIVE_NOOP = 0, FTP_KEEPALIVE_PWD = 1 };

// Admission rule of PostFile.
enum EFtpServicePostOptions : int32_t {
    FTP_POST_QUEUE_EMPTY = 1,   // only when the event queue is empty
    FTP_POST_EVERY_1000MS = 2,  // at most one post per period
    FTP_POST_EVERY_500MS = 3,
    FTP_POST_EVERY_250MS = 4,
    FTP_POST_ALWAYS = 5,
};

// PostFile results.
constexpr int FTP_POST_QUEUED = 1;
constexpr int FTP_POST_REFUSED = 2;        // not queued (queue refused, or not connected)
constexpr int FTP_POST_NOT_ADMITTED = 8;

struct SFtpEvent {
    uint32_t command;        // 0 keep-alive by NOOP, 1 keep-alive by PWD, 2 upload, 3 quit
    char fileName[256];      // remote name (command 2)
    char sourceFile[256];    // local path (command 2)
    void* buffer;            // null for a file upload
};
enum : uint32_t { FTP_EVT_NOOP = 0, FTP_EVT_PWD = 1, FTP_EVT_UPLOAD = 2, FTP_EVT_QUIT = 3 };

struct FTP_SERVICE_COUNTERS {
    int32_t failedToCopyFile;
    int32_t failedToRemoveFile;   // local files that could not be deleted after an upload
    int32_t numSendFiles;         // SendFile calls (string form)
    int32_t numPostFiles;         // PostFile calls (either form)
    int32_t successfulFtps;       // uploads that succeeded
    int32_t failedFtps;           // upload attempts that failed
    float sendRate;               // uploads per second between the last two first-attempt successes
    double putTime;               // seconds of the last first-attempt upload
};
extern FTP_SERVICE_COUNTERS g_FtpServiceCounters;
// Non-zero: one trace line per operation on the log.
extern uint8_t g_FtpServiceDebug;
// Failed uploads the retry list keeps at most (later failures stay on the drive only).
constexpr int kFtpRetryListMax = 1024;

class FtpService : public ftplib {
public:
    // Keep-alive on or off, its interval (0: 50 s) and the retry passes of SendFile (0: 2).
    FtpService(bool keepAlive, int32_t intervalSeconds, int32_t sendAttempts);
    ~FtpService() override;

    // 1 connected; 3 no control connection; 4 login refused; 5 the directory, once
    // made, could not be entered; 6 it could neither be entered nor made.
    int InitiateConnection(const char* host, const char* user, const char* password, const char* directory);
    // QUIT, the keep-alive stopped, the connection texts forgotten. 1.
    int Disconnect();
    // Uploads and waits, with the retry passes: 1 sent, 2 not. The file stays.
    int SendFile(const char* remoteName, const char* sourcePath);
    // An upload of a memory block: this class has none, 2. For derived classes.
    virtual int SendFile(void* buffer, const char* remoteName, const char* sourcePath, bool flag);
    // Queues an upload: FTP_POST_QUEUED, FTP_POST_REFUSED or FTP_POST_NOT_ADMITTED.
    int PostFile(const char* remoteName, const char* sourcePath, EFtpServicePostOptions option);
    virtual int PostFile(void* buffer, const char* remoteName, const char* sourcePath, EFtpServicePostOptions option);
    // 1 when the event queue is empty (or missing), 2 when it holds an event.
    int OkToSend();
    // PWD: 1 when the server answered positively, else 2.
    int TestForConnection();

    int StartKeepAlive();
    int StopKeepAlive();
    int RestartWatchdog();
    int SetKeepAliveType(EFtpServiceKeepAliveType type);
    int SetKeepAliveInterval(int32_t seconds);

    // The staging RAM drive "/ftpd<n>" of size bytes; its path into pathOut. False when
    // it cannot be made. DeleteSavePath removes it: 1.
    bool CreateSavePath(int drive, char* pathOut, uint32_t size);
    int DeleteSavePath();

    bool IsConnected() const { return m_connected != 0; }
    int32_t KeepAliveInterval() const { return m_keepAliveInterval; }
    int32_t SendAttempts() const { return m_sendAttempts; }
    int RetryListLength();

    static uint32_t EventThreadCallback(void* self);
    static void VxKeepAliveTimerCallback(FtpService* self);

private:
    struct Retry;
    void EventProcessor();
    bool upload(const char* remoteName, const char* sourcePath);
    void workRetryList();
    bool admitted(EFtpServicePostOptions option);
    void clearTexts();

    uint8_t m_keepAliveEnabled;
    EFtpServiceKeepAliveType m_keepAliveType = FTP_KEEPALIVE_PWD;
    int32_t m_keepAliveInterval = 50;
    int32_t m_sendAttempts = 2;
    uint8_t m_keepAliveRunning = 0;
    volatile uint8_t m_connected = 0;
    uint32_t m_lastPostTick = 0;
    JovThread* m_eventThread = nullptr;
    CmsgQ<SFtpEvent> m_eventQueue;
    Csema m_sendLock;
    int32_t m_rateAccumulator = 0;
    uint32_t m_lastSendTick = 0;
    char m_host[64] = {};
    char m_user[64] = {};
    char m_password[64] = {};
    char m_directory[256] = {};
    void* m_keepAliveTimer = nullptr;   // WDOG_ID
    JovRAMDrive* m_savePathDrive = nullptr;
    volatile uint8_t m_stopping = 0;
    Csema m_retryLock;
    Retry* m_retryHead = nullptr;
    Retry* m_retryTail = nullptr;
    int m_retryCount = 0;
};

// The C entry points. Results 0 success, 255 failure; 255 without any effect when no
// service exists.
int FtpServiceCreate(int keepAlive, int intervalSeconds, int sendAttempts);
int FtpServiceTerminate();
int FtpServiceConnectTo(const char* host, const char* user, const char* password, const char* directory,
                        uint8_t attempts);
int FtpServiceDisconnect();
int FtpServiceIsConnected();
int FtpServiceSendFile(const char* remoteName, const char* sourcePath);
// Admits every post and waits for room in the queue.
int FtpServicePostFile(const char* remoteName, const char* sourcePath);
// "/ftpd0" into buffer.
int FtpServiceCreateSavePath(char* buffer, uint32_t size);
int FtpServiceDeleteSavePath();
void FtpServiceResetCounters();
void FtpServicePrintCounters();
// The core clock's whole milliseconds times 1,000, as decimal text (wraps at 32 bits).
void FtpGetFileTime(char* out);
// The one service, or null (tests, shell).
FtpService* FtpServiceHandler();

// Installs the entries into the image saver and the K763/K764 apply hook, and the shell
// commands. Called by the image subsystem's start.
void FtpServiceInstall();
