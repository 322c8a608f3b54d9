/*
 * Uploads files to an FTP server, either directly or through a small event queue worked by one
 * thread. A posted file becomes an event; the thread sends it and removes it from the drive, or
 * puts it on a retry list that is worked again after a good upload or a keep-alive. A watchdog
 * timer queues the keep-alive events, and the thread rearms it after handling one. m_sendLock
 * serialises uploads with the disconnect and m_retryLock guards the retry list, while the C entry
 * points share one service object under gEntryLock. FtpServiceInstall plugs these entries into the
 * image saver, the command code and the shell.
 */
#include "images/ftp_service.h"

#include <logLib.h>
#include <msgQLib.h>
#include <semLib.h>
#include <stdio.h>
#include <sys/stat.h>
#include <taskLib.h>
#include <wdLib.h>

#include <vx/shell.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>

#include "board/net_drive.h"
#include "commands/kcmd_apply.h"
#include "images/ftp_dir.h"
#include "images/image_saver.h"
#include "runtime/clock.h"
#include "runtime/debug_log.h"

FTP_SERVICE_COUNTERS g_FtpServiceCounters;
uint8_t g_FtpServiceDebug = 0;

namespace {

FtpService* ftpServiceHandler = nullptr;
uint8_t ftpServiceConnected = 0;
// Serialises the entries that use the handler with its replacement; the connection
// query reads the flag without it, so the reader never waits for an upload.
SEM_ID gEntryLock = nullptr;

// Staging drives outlive the service that made them (they are removed only by
// DeleteSavePath), so a later service finds its drive again.
constexpr int kSaveDrives = 10;
// The index is the number in the drive's name, so slot 0 is "/ftpd0".
JovRAMDrive* gSaveDrives[kSaveDrives];

// A refused upload (the server answers, but will not take the file) is retried in this
// many rounds before it leaves the retry list; the file stays on the drive.
constexpr int kRefusedRounds = 3;

void trace(const char* format, ...) __attribute__((format(printf, 1, 2)));
void trace(const char* format, ...) {
    if (!g_FtpServiceDebug) return;
    va_list ap;
    va_start(ap, format);
    DebugWndMsgV(DBG_NO_REPEAT_CHECK, format, ap);
    va_end(ap);
}

// Truncates to the destination size with a terminator and turns null into an empty text.
void copyText(char* dst, size_t size, const char* src) {
    std::snprintf(dst, size, "%s", src ? src : "");
}

bool fileExists(const char* path) {
    struct stat st;
    return stat(path, &st) == 0;
}

// Removes an uploaded file from the drive, counting a failure.
void removeUploaded(const char* path) {
    // A failed removal is only counted and reported. The upload itself stays a success, so the
    // file is not sent again.
    if (std::remove(path) != 0) {
        ++g_FtpServiceCounters.failedToRemoveFile;
        std::perror("FtpService - Failed file delete");
    }
}

class EntryLock {
public:
    EntryLock() {
        if (!gEntryLock) {   // made at the install; an entry called before it makes it here
            // The second test under taskLock keeps two tasks from each making a mutex. If creation
            // fails, the entries run without a lock.
            taskLock();
            if (!gEntryLock) gEntryLock = semMCreate(SEM_Q_PRIORITY | SEM_INVERSION_SAFE | SEM_DELETE_SAFE);
            taskUnlock();
        }
        if (gEntryLock) semTake(gEntryLock, WAIT_FOREVER);
    }
    ~EntryLock() {
        if (gEntryLock) semGive(gEntryLock);
    }
};

}  // namespace

// One failed upload. The list owns the entry, not the file it names; refusals counts the rounds in
// which the server answered but the upload failed.
struct FtpService::Retry {
    char fileName[256];
    char sourceFile[256];
    int refusals;
    Retry* next;
};

// ---- the class -------------------------------------------------------------------------

FtpService::FtpService(bool keepAlive, int32_t intervalSeconds, int32_t sendAttempts)
    : m_keepAliveEnabled(keepAlive ? 1 : 0), m_sendLock(CSEMA_MUTEX_INV), m_retryLock(CSEMA_MUTEX_INV) {
    // An interval of 0 or less keeps the default, as does an attempt count of 0. A negative count
    // is stored and means no further passes after the first try in SendFile.
    if (intervalSeconds > 0) m_keepAliveInterval = intervalSeconds;
    if (sendAttempts != 0) m_sendAttempts = sendAttempts;
    // The queue comes before the thread, which reads its id as soon as it runs. Its two places are
    // what makes a waiting post block when the thread falls behind.
    m_eventQueue.m_queueId = msgQCreate(2, sizeof(SFtpEvent), MSG_Q_FIFO);
    if (m_eventQueue.m_queueId) m_eventQueue.m_capacity = 2;
    else DebugWndMsg(DBG_ERROR, "FtpService::FtpService - Failed to create event queue\n");
    m_eventThread = new JovThread;
    if (m_eventThread->Create("tFtpServiceEvent", EventThreadCallback, this, 94) != 0) {
        DebugWndMsg(DBG_ERROR, "FtpService::FtpService Failed to create event thread\n");
        delete m_eventThread;
        m_eventThread = nullptr;
    }
    // Starts a timer only if there is a connection; otherwise InitiateConnection starts it later.
    if (m_keepAliveEnabled) StartKeepAlive();
    // The counters are global, so a new service starts them from zero.
    FtpServiceResetCounters();
}

FtpService::~FtpService() {
    trace("FtpService::~FtpService\n");
    // The thread is stopped first and joined: it may be in an upload, which ends by
    // itself (every wait of the client is bounded), and nothing it uses may go before.
    m_stopping = 1;
    StopKeepAlive();
    if (m_eventThread) {
        SFtpEvent quit{};
        quit.command = FTP_EVT_QUIT;
        // The quit event queues behind uploads already waiting. The thread takes those off without
        // sending them, because m_stopping is set, and their files stay on the drive.
        if (m_eventQueue.m_queueId) m_eventQueue.Send(&quit, -1);
        while (m_eventThread->WaitForClose(10000) == JOV_E_THREAD_TIMEOUT)
            DebugWndMsg(DBG_WARN, "FtpService::~FtpService - waiting for tFtpServiceEvent\n");
        m_eventThread->Close();
        delete m_eventThread;
        m_eventThread = nullptr;
    }
    // Only after the join can the connection be closed without the thread still using it.
    if (m_connected) Disconnect();
    clearTexts();
    while (m_retryHead) {
        // Only the list entries are released here; the files they name are left on the drive.
        Retry* r = m_retryHead;
        m_retryHead = r->next;
        delete r;
    }
}

void FtpService::clearTexts() {
    std::memset(m_host, 0, sizeof m_host);
    std::memset(m_user, 0, sizeof m_user);
    std::memset(m_password, 0, sizeof m_password);
    std::memset(m_directory, 0, sizeof m_directory);
}

// Returns 1 when logged in and in the directory, 3 when the connect failed, 4 for the login, 6
// when the directory could not be made and 5 when it was made but not entered. An empty directory
// text skips that step.
int FtpService::InitiateConnection(const char* host, const char* user, const char* password, const char* directory) {
    trace("FtpService::InitiateConnection\n");
    copyText(m_host, sizeof m_host, host);
    copyText(m_user, sizeof m_user, user);
    copyText(m_password, sizeof m_password, password);
    copyText(m_directory, sizeof m_directory, directory);
    // The failure returns leave m_connected as it was. When a reconnect from SendFile fails, the
    // flag therefore stays set and later keep-alives go on working the retry list.
    if (!Connect(m_host)) return 3;
    if (!Login(m_user, m_password)) {
        Quit();
        return 4;
    }
    // A connection that could not enter its directory is not left logged in.
    if (m_directory[0] && !Chdir(m_directory)) {
        if (!Mkdir(m_directory)) {
            Quit();
            return 6;
        }
        if (!Chdir(m_directory)) {
            Quit();
            return 5;
        }
    }
    // The flag is set before the timer is started, because StartKeepAlive does nothing without a
    // connection.
    m_connected = 1;
    if (m_keepAliveEnabled && !m_keepAliveRunning) StartKeepAlive();
    return 1;
}

int FtpService::Disconnect() {
    trace("FtpService::Disconnect\n");
    // SendFile holds the same lock for its whole run, so a disconnect waits for an upload in
    // progress.
    CsemLocker lock(&m_sendLock);
    if (m_connected) {
        Quit();
        m_connected = 0;
    }
    if (m_keepAliveEnabled && m_keepAliveRunning) StopKeepAlive();
    // The login texts are wiped, so a later connection has to supply them again.
    clearTexts();
    return 1;
}

// Returns 1 for a stored file and 2 otherwise. After the first try it makes up to m_sendAttempts
// further passes, so 3 attempts mean at most 4 transfers, each failure being counted. The lock is
// held throughout, including reconnects.
int FtpService::SendFile(const char* remoteName, const char* sourcePath) {
    CsemLocker lock(&m_sendLock);
    trace("FtpService::SendFile\n");
    ++g_FtpServiceCounters.numSendFiles;
    if (!m_connected || !remoteName || !sourcePath) return 2;
    INT_TIME_UNIT start;
    JovGetClock(start);
    if (Put(sourcePath, remoteName, ftplib::image, 0)) {
        INT_TIME_UNIT elapsed;
        JovElapsedTime(elapsed, start);
        g_FtpServiceCounters.putTime = ConvertToMsecf(elapsed) / 1000.0;
        ++g_FtpServiceCounters.successfulFtps;
        uint32_t now = JovTick();
        // Uploads 250 ticks apart give 1000 / 250 = 4 per second. The test avoids a division by
        // zero for two within the same tick.
        if (now != m_lastSendTick) g_FtpServiceCounters.sendRate = 1000.0f / static_cast<float>(now - m_lastSendTick);
        m_lastSendTick = now;
        return 1;
    }
    ++g_FtpServiceCounters.failedFtps;
    // A stopping service ends the passes early, so the destructor's wait for the thread does not
    // last through all of them.
    for (int pass = 0; pass < m_sendAttempts && !m_stopping; ++pass) {
        if (TestForConnection() != 1) {
            char host[sizeof m_host], user[sizeof m_user], password[sizeof m_password], directory[sizeof m_directory];
            // InitiateConnection copies its arguments into the members. Passing the members
            // themselves would make snprintf copy a buffer onto itself, which is undefined, so
            // local copies are used.
            std::memcpy(host, m_host, sizeof host);
            std::memcpy(user, m_user, sizeof user);
            std::memcpy(password, m_password, sizeof password);
            std::memcpy(directory, m_directory, sizeof directory);
            int r = InitiateConnection(host, user, password, directory);
            std::memset(password, 0, sizeof password);
            // A failed reconnect uses up this pass.
            if (r != 1) continue;
        }
        if (Put(sourcePath, remoteName, ftplib::image, 0)) {
            ++g_FtpServiceCounters.successfulFtps;
            return 1;
        }
        ++g_FtpServiceCounters.failedFtps;
        DebugWndMsg(0x10004, "Ftp Error: %s", LastResponse());
    }
    return 2;
}

int FtpService::SendFile(void*, const char*, const char*, bool) {
    trace("FtpService::SendFile buffer\n");
    return 2;
}

// The rate options add up the time between posts, refused ones included, and admit one when the
// sum reaches the period. With 500 and posts at ticks 1000, 1300 and 1600, the first is admitted,
// the second has 300 and is refused, the third has 600 and is admitted. The sum then restarts at
// 0, and the extra 100 is not carried over.
bool FtpService::admitted(EFtpServicePostOptions option) {
    int32_t period = 0;
    switch (option) {
    case FTP_POST_QUEUE_EMPTY: return OkToSend() == 1;
    case FTP_POST_EVERY_1000MS: period = 1000; break;
    case FTP_POST_EVERY_500MS: period = 500; break;
    case FTP_POST_EVERY_250MS: period = 250; break;
    case FTP_POST_ALWAYS: return true;
    default: return false;
    }
    uint32_t now = JovTick();
    // A last tick of 0 stands for no post so far.
    if (m_lastPostTick == 0) {
        m_lastPostTick = now;
        return true;
    }
    m_rateAccumulator += static_cast<int32_t>(now - m_lastPostTick);
    m_lastPostTick = now;
    if (m_rateAccumulator < period) return false;
    m_rateAccumulator = 0;
    return true;
}

int FtpService::PostFile(const char* remoteName, const char* sourcePath, EFtpServicePostOptions option) {
    ++g_FtpServiceCounters.numPostFiles;
    trace("FtpService::PostFile rate:%d\n", static_cast<int>(option));
    // Whatever happens here, a file that is not queued stays where it is.
    if (!admitted(option)) return FTP_POST_NOT_ADMITTED;
    // Names above 255 characters are refused, since copyText would shorten them and the upload
    // would then use a different path. With the terminator, 255 just fits the 256-byte fields of
    // Retry.
    if (!m_connected || !remoteName || !sourcePath || std::strlen(remoteName) > 255 || std::strlen(sourcePath) > 255)
        return FTP_POST_REFUSED;
    // Zero initialisation leaves the buffer null, which is how EventProcessor recognises an upload
    // from a file.
    SFtpEvent e{};
    e.command = FTP_EVT_UPLOAD;
    copyText(e.fileName, sizeof e.fileName, remoteName);
    copyText(e.sourceFile, sizeof e.sourceFile, sourcePath);
    return m_eventQueue.Send(&e, -1) == JOV_S_OK ? FTP_POST_QUEUED : FTP_POST_REFUSED;
}

int FtpService::PostFile(void* buffer, const char* remoteName, const char* sourcePath, EFtpServicePostOptions option) {
    ++g_FtpServiceCounters.numPostFiles;
    trace("FtpService::PostFile rate:%d\n", static_cast<int>(option));
    if (!admitted(option) || !m_connected) return FTP_POST_NOT_ADMITTED;
    SFtpEvent e{};
    e.command = FTP_EVT_UPLOAD;
    copyText(e.fileName, sizeof e.fileName, remoteName);
    copyText(e.sourceFile, sizeof e.sourceFile, sourcePath);
    e.buffer = buffer;
    // The wait follows the option: none for a post that wants an empty queue, -1 for one that must
    // go in, and 100 for the rate options.
    int32_t wait = option == FTP_POST_QUEUE_EMPTY ? 0 : option == FTP_POST_ALWAYS ? -1 : 100;
    return m_eventQueue.Send(&e, wait) == JOV_S_OK ? FTP_POST_QUEUED : FTP_POST_REFUSED;
}

// Returns 2 while events are waiting, else 1. An upload the thread is already working on has left
// the queue and does not count.
int FtpService::OkToSend() {
    if (!m_eventQueue.m_queueId) return 1;
    return msgQNumMsgs(m_eventQueue.m_queueId) > 0 ? 2 : 1;
}

// Asks the server for its working directory, so an answer (1) proves that the control connection
// is alive; 2 means it is not.
int FtpService::TestForConnection() {
    char answer[255];
    return Pwd(answer, sizeof answer) ? 1 : 2;
}

// ---- keep-alive --------------------------------------------------------------------------

int FtpService::StartKeepAlive() {
    if (!m_connected) return 1;
    // Tasks are locked so that the timer and its running flag change together. A timer that
    // already exists is kept.
    taskLock();
    if (!m_keepAliveTimer) {
        WDOG_ID wd = wdCreate();
        if (!wd) {
            trace("FtpService::StartKeepAlive - Failed to create keep alive timer\n");
        } else {
            m_keepAliveTimer = wd;
            // A watchdog fires once per start, so each round has to rearm it. The interval is
            // turned into ticks at 1,000 per second: 30 seconds give 30,000.
            wdStart(wd, m_keepAliveInterval * 1000, reinterpret_cast<FUNCPTR>(VxKeepAliveTimerCallback),
                    reinterpret_cast<_Vx_usr_arg_t>(this));
        }
    }
    m_keepAliveRunning = 1;
    taskUnlock();
    return 1;
}

// The pointer is cleared before the timer is deleted, so neither RestartWatchdog nor the callback
// can start a deleted timer.
int FtpService::StopKeepAlive() {
    taskLock();
    WDOG_ID wd = static_cast<WDOG_ID>(m_keepAliveTimer);
    m_keepAliveTimer = nullptr;
    m_keepAliveRunning = 0;
    if (wd) {
        wdCancel(wd);
        wdDelete(wd);
    }
    taskUnlock();
    return 1;
}

int FtpService::RestartWatchdog() {
    taskLock();
    int r = 1;
    // A null timer means that the keep-alive was stopped while its event was still queued, and
    // then nothing is rearmed.
    if (m_keepAliveTimer)
        r = wdStart(static_cast<WDOG_ID>(m_keepAliveTimer), m_keepAliveInterval * 1000,
                    reinterpret_cast<FUNCPTR>(VxKeepAliveTimerCallback), reinterpret_cast<_Vx_usr_arg_t>(this));
    taskUnlock();
    return r;
}

int FtpService::SetKeepAliveType(EFtpServiceKeepAliveType type) {
    m_keepAliveType = type;
    return 1;
}

// Stopping and starting makes the new interval count at once instead of after the running one. A
// value of 0 or less keeps the old interval but still restarts the timer.
int FtpService::SetKeepAliveInterval(int32_t seconds) {
    if (seconds > 0) m_keepAliveInterval = seconds;
    StopKeepAlive();
    StartKeepAlive();
    return 1;
}

// VxWorks runs watchdog routines in interrupt context, so nothing here may block: messages go
// through logMsg and the send does not wait.
void FtpService::VxKeepAliveTimerCallback(FtpService* self) {
    if (!self) {
        logMsg("FtpService - VxKeepAliveTimerCallback ptr bad\n");
        return;
    }
    // With events already waiting no keep-alive is added; the timer is only rearmed for another
    // interval.
    if (self->OkToSend() == 2) {
        if (self->m_keepAliveTimer)
            wdStart(static_cast<WDOG_ID>(self->m_keepAliveTimer), self->m_keepAliveInterval * 1000,
                    reinterpret_cast<FUNCPTR>(VxKeepAliveTimerCallback), reinterpret_cast<_Vx_usr_arg_t>(self));
        return;
    }
    SFtpEvent e{};
    // The timer is not rearmed after queueing. EventProcessor does that once the command is done,
    // so a slow server does not let keep-alive events pile up.
    e.command = self->m_keepAliveType == FTP_KEEPALIVE_NOOP ? FTP_EVT_NOOP : FTP_EVT_PWD;
    if (self->m_eventQueue.Send(&e, 0) != JOV_S_OK) logMsg("FtpService - VXKeepAliveTimerCallback failed msg q send");
}

// ---- staging drive ---------------------------------------------------------------------

bool FtpService::CreateSavePath(int drive, char* pathOut, uint32_t size) {
    if (drive < 0 || drive >= kSaveDrives) return false;
    char name[16];
    std::snprintf(name, sizeof name, "/ftpd%d", drive);
    // An existing drive object is used again, so a drive made under an earlier service is found
    // under the same name.
    if (!gSaveDrives[drive]) gSaveDrives[drive] = new JovRAMDrive(name, 128);
    m_savePathDrive = gSaveDrives[drive];
    if (m_savePathDrive->CreateDrive(size, 0) != 0) return false;
    // The caller's buffer needs 7 bytes: "/ftpd9" and its terminator.
    if (pathOut) std::strcpy(pathOut, name);
    return true;
}

int FtpService::DeleteSavePath() {
    if (!m_savePathDrive) return 1;
    m_savePathDrive->DestroyDrive();
    // The slot is emptied before the object is deleted, so that a later CreateSavePath makes a new
    // drive instead of using a dangling pointer.
    for (JovRAMDrive*& d : gSaveDrives)
        if (d == m_savePathDrive) d = nullptr;
    delete m_savePathDrive;
    m_savePathDrive = nullptr;
    return 1;
}

// ---- the event thread ------------------------------------------------------------------

uint32_t FtpService::EventThreadCallback(void* self) {
    if (self) static_cast<FtpService*>(self)->EventProcessor();
    return 0;
}

int FtpService::RetryListLength() {
    CsemLocker lock(&m_retryLock);
    return m_retryCount;
}

// The source file is removed only after a successful send; on false it is still there for a later
// try.
bool FtpService::upload(const char* remoteName, const char* sourcePath) {
    if (SendFile(remoteName, sourcePath) != 1) return false;
    removeUploaded(sourcePath);
    return true;
}

// Works the retry list, oldest first, until it is empty or the server is away. An
// entry the server refuses goes to the end, and leaves the list after kRefusedRounds.
void FtpService::workRetryList() {
    // Only this thread changes the list's order; the lock keeps its count true for others.
    for (int rounds = RetryListLength(); rounds > 0 && !m_stopping && m_connected; --rounds) {
        // The number of rounds was fixed at the list's length on entry, so an entry moved to the
        // end is not tried again in the same call.
        Retry* r;
        {
            CsemLocker lock(&m_retryLock);
            r = m_retryHead;
        }
        if (!r) return;
        // The lock is not held during the transfer, so RetryListLength need not wait for the
        // network. A source file that no longer exists counts as done.
        bool gone = !fileExists(r->sourceFile) || upload(r->fileName, r->sourceFile);
        bool serverAnswers = !gone && TestForConnection() == 1;
        // Only a failure with an answering server counts as a refusal, so an outage never uses up
        // the rounds. The first and second refusals move the entry to the end, the third removes
        // it.
        bool refused = serverAnswers && ++r->refusals >= kRefusedRounds;
        if (!gone && !serverAnswers) return;   // the server is away: this one first, later
        {
            CsemLocker lock(&m_retryLock);
            m_retryHead = r->next;
            // Removing the only entry empties the tail as well, which the append below relies on
            // to set the head again.
            if (!m_retryHead) m_retryTail = nullptr;
            r->next = nullptr;
            if (gone || refused) {
                --m_retryCount;
            } else {   // refused for now: to the end, the others may go through
                if (m_retryTail) m_retryTail->next = r;
                else m_retryHead = r;
                m_retryTail = r;
            }
        }
        if (refused) DebugWndMsg(DBG_WARN, "FtpService: %s refused by the server, kept in %s\n", r->fileName, r->sourceFile);
        // The delete comes after the message, which still reads the entry's names.
        if (gone || refused) delete r;
    }
}

void FtpService::EventProcessor() {
    for (;;) {
        SFtpEvent e;
        // A message of the wrong size is treated like a failed receive. The delay keeps a lasting
        // failure from spinning the thread, and a stopping service ends here even if its quit
        // event cannot be received.
        if (!m_eventQueue.m_queueId ||
            msgQReceive(m_eventQueue.m_queueId, reinterpret_cast<char*>(&e), sizeof e, WAIT_FOREVER) !=
                static_cast<ssize_t>(sizeof e)) {
            DebugWndMsg(DBG_ERROR, "FtpService::EventProcessor Queue Rcv Failed!:\n");
            if (m_stopping) return;
            taskDelay(1000);
            continue;
        }
        bool worked = false;
        switch (e.command) {
        case FTP_EVT_NOOP:
            if (m_connected && !m_stopping) SendNoop();
            RestartWatchdog();
            // Set whatever the server answered; workRetryList itself stops at the first entry if
            // the server turns out to be away.
            worked = true;
            break;
        case FTP_EVT_PWD:
            if (m_connected && !m_stopping) {
                char answer[255];
                Pwd(answer, sizeof answer);
            }
            RestartWatchdog();
            worked = true;
            break;
        case FTP_EVT_UPLOAD: {
            // The terminators are forced, so the texts can be printed and copied whatever the
            // message held.
            e.fileName[sizeof e.fileName - 1] = 0;
            e.sourceFile[sizeof e.sourceFile - 1] = 0;
            trace("FtpService::EventProcessor received Upload Cmd filename:%s sourcefile:%s\n", e.fileName,
                  e.sourceFile);
            if (m_stopping) break;   // the file stays on the drive
            // An upload from a buffer is tried once and never enters the retry list.
            if (e.buffer) {
                SendFile(e.buffer, e.fileName, e.sourceFile, true);
                break;
            }
            if (m_connected && upload(e.fileName, e.sourceFile)) {
                worked = true;
                break;
            }
            // From here on the upload has failed or there is no connection. The lock lasts to the
            // end of this case, so the limit test and the append are one step.
            CsemLocker lock(&m_retryLock);
            // At the limit the event is dropped but its file stays on the drive.
            if (m_retryCount >= kFtpRetryListMax) {
                DebugWndMsg(DBG_WARN, "FtpService: retry list full, %s kept in %s\n", e.fileName, e.sourceFile);
                break;
            }
            Retry* r = new Retry{};
            copyText(r->fileName, sizeof r->fileName, e.fileName);
            copyText(r->sourceFile, sizeof r->sourceFile, e.sourceFile);
            if (m_retryTail) m_retryTail->next = r;
            else m_retryHead = r;
            m_retryTail = r;
            ++m_retryCount;
            break;
        }
        // Returning ends the thread, which is what the destructor waits for.
        case FTP_EVT_QUIT: trace("FtpService::EventProcessor received quit cmd\n"); return;
        default: trace("FtpService::EventProcessor received unknown cmd\n"); break;
        }
        // After a keep-alive or a good upload the server answers: the files that
        // failed earlier go now.
        if (worked && !m_stopping) workRetryList();
    }
}

// ---- C entry points --------------------------------------------------------------------

FtpService* FtpServiceHandler() { return ftpServiceHandler; }

// Pointer and flag are cleared before the delete, which can wait for an upload to end.
// FtpServiceIsConnected takes no lock and so reports 0 during that time.
int FtpServiceTerminate() {
    EntryLock lock;
    FtpService* s = ftpServiceHandler;
    ftpServiceHandler = nullptr;
    ftpServiceConnected = 0;
    delete s;
    return 0;
}

// Replaces a running service, whose connection and retry list are lost; the new one has to be
// connected with FtpServiceConnectTo.
int FtpServiceCreate(int keepAlive, int intervalSeconds, int sendAttempts) {
    EntryLock lock;   // a mutex: the terminate below takes it again
    FtpServiceTerminate();
    ftpServiceHandler = new (std::nothrow) FtpService(keepAlive != 0, intervalSeconds, sendAttempts);
    return ftpServiceHandler ? 0 : 255;
}

int FtpServiceDisconnect() {
    EntryLock lock;
    if (!ftpServiceHandler) return 255;
    ftpServiceHandler->Disconnect();
    ftpServiceConnected = 0;
    return 0;
}

int FtpServiceConnectTo(const char* host, const char* user, const char* password, const char* directory,
                        uint8_t attempts) {
    EntryLock lock;
    FtpService* s = ftpServiceHandler;
    if (!s) return 255;
    // The old session is closed first even if the new one then fails. With 0 attempts the call
    // therefore only disconnects and returns 255.
    s->Disconnect();
    ftpServiceConnected = 0;
    for (unsigned i = 0; i < attempts; ++i) {
        if (s->InitiateConnection(host, user, password, directory) == 1) {
            ftpServiceConnected = 1;
            return 0;
        }
    }
    return 255;
}

int FtpServiceIsConnected() { return ftpServiceConnected; }

// Holds the entry lock for the whole upload, retries included, so the other locked entries wait
// until it ends.
int FtpServiceSendFile(const char* remoteName, const char* sourcePath) {
    EntryLock lock;
    if (!ftpServiceHandler) return 255;
    return ftpServiceHandler->SendFile(remoteName, sourcePath) == 1 ? 0 : 255;
}

// With a full queue this waits while holding the entry lock. The event thread does not take that
// lock, so it can go on and free a place.
int FtpServicePostFile(const char* remoteName, const char* sourcePath) {
    EntryLock lock;
    if (!ftpServiceHandler) return 255;
    return ftpServiceHandler->PostFile(remoteName, sourcePath, FTP_POST_ALWAYS) == FTP_POST_QUEUED ? 0 : 255;
}

// Uses drive 0, so the path is "/ftpd0" and the buffer needs 7 bytes; size is the size of the
// drive, not of the buffer.
int FtpServiceCreateSavePath(char* buffer, uint32_t size) {
    EntryLock lock;
    if (!ftpServiceHandler) return 255;
    char path[16];
    if (!ftpServiceHandler->CreateSavePath(0, path, size)) return 255;
    if (buffer) std::strcpy(buffer, path);
    return 0;
}

int FtpServiceDeleteSavePath() {
    EntryLock lock;
    if (!ftpServiceHandler) return 255;
    return ftpServiceHandler->DeleteSavePath() == 1 ? 0 : 255;
}

void FtpServiceResetCounters() { std::memset(&g_FtpServiceCounters, 0, sizeof g_FtpServiceCounters); }

void FtpServicePrintCounters() {
    const FTP_SERVICE_COUNTERS& c = g_FtpServiceCounters;
    printf("\nfailedToCopyFile  :    %d\n", static_cast<int>(c.failedToCopyFile));
    printf("failedToRemoveFile:    %d\n", static_cast<int>(c.failedToRemoveFile));
    printf("num send files    :    %d\n", static_cast<int>(c.numSendFiles));
    printf("num post files    :    %d\n", static_cast<int>(c.numPostFiles));
    printf("sucessful Ftps    :    %d\n", static_cast<int>(c.successfulFtps));
    printf("failed Ftps       :    %d\n", static_cast<int>(c.failedFtps));
    printf("sendRate          :    %f ftps/sec\n", static_cast<double>(c.sendRate));
    printf("putTime           :    %f\n\n", c.putTime);
}

// Writes the clock in microseconds, cut to 32 bits. 5,000,000 ms make 5,000,000,000, which is
// written as 705032704. The text repeats about every 4,295 seconds and needs at most 11 bytes with
// its terminator.
void FtpGetFileTime(char* out) {
    if (!out) return;
    INT_TIME_UNIT now;
    JovGetClock(now);
    uint64_t ms = static_cast<uint64_t>(ConvertToMsecf(now));
    std::sprintf(out, "%u", static_cast<unsigned>(static_cast<uint32_t>(ms * 1000)));
}

// ---- start-up --------------------------------------------------------------------------

namespace {

// Like the setters below, returns the previous value, so a shell user can restore it.
int FtpServiceSetDebug(int on) {
    int was = g_FtpServiceDebug;
    g_FtpServiceDebug = on ? 1 : 0;
    return was;
}
int FtpLibSetChunkSize(int bytes) {
    int was = g_FtpLibChunkSize;
    // A size of 0 or less changes nothing, so such a call just reads the setting; the two timeout
    // setters work the same way.
    if (bytes > 0) g_FtpLibChunkSize = bytes;
    return was;
}
int FtpLibSetDelay(int ticks) {
    int was = g_FtpLibDelay;
    // 0 is a valid delay here, so only a negative argument reads without changing.
    if (ticks >= 0) g_FtpLibDelay = ticks;
    return was;
}
int FtpLibSetConnectTimeout(int seconds) {
    int was = ftplib::ftpConnectSocketTimeout;
    if (seconds > 0) ftplib::ftpConnectSocketTimeout = seconds;
    return was;
}
int FtpLibSetDataTimeout(int seconds) {
    int was = ftplib::ftpDataTimeout;
    if (seconds > 0) ftplib::ftpDataTimeout = seconds;
    return was;
}
int FtpServiceRetryListLength() { return ftpServiceHandler ? ftpServiceHandler->RetryListLength() : 0; }

}  // namespace

void FtpServiceInstall() {
    if (!gEntryLock) gEntryLock = semMCreate(SEM_Q_PRIORITY | SEM_INVERSION_SAFE | SEM_DELETE_SAFE);
    // The hooks are functions that look up the current service on each call, so they stay valid
    // when it is replaced. Without a service the connection query gives 0 and the send and post
    // entries give 255.
    IMAGE_SAVER_FTP& f = gImageSaverFtp;
    f.isConnected = FtpServiceIsConnected;
    f.sendFile = FtpServiceSendFile;
    // The entry admits every post: the saver waits for room rather than drop an image.
    f.postFile = [](const char* remote, const char* local, int, int) { return FtpServicePostFile(remote, local); };

    KCMD_APPLY_SERVICES& k = gKCmdApplyServices;
    k.ftpServiceTerminate = [] { FtpServiceTerminate(); };
    k.ftpServiceCreate = FtpServiceCreate;
    k.ftpServiceConnectTo = [](const char* host, const char* user, const char* password, const char* folder,
                               int attempts) {
        return FtpServiceConnectTo(host, user, password, folder, static_cast<uint8_t>(attempts));
    };

    static const VxShellCommand kCommands[] = {
        VX_SHELL_COMMAND(FtpServiceCreate),
        VX_SHELL_COMMAND(FtpServiceTerminate),
        VX_SHELL_COMMAND(FtpServiceConnectTo),
        VX_SHELL_COMMAND(FtpServiceDisconnect),
        VX_SHELL_COMMAND(FtpServiceIsConnected),
        VX_SHELL_COMMAND(FtpServiceSendFile),
        VX_SHELL_COMMAND(FtpServicePostFile),
        VX_SHELL_COMMAND(FtpServiceDeleteSavePath),
        VX_SHELL_COMMAND(FtpServiceResetCounters),
        VX_SHELL_COMMAND(FtpServicePrintCounters),
        VX_SHELL_COMMAND(FtpServiceSetDebug),
        VX_SHELL_COMMAND(FtpServiceRetryListLength),
        VX_SHELL_COMMAND(FtpLibSetChunkSize),
        VX_SHELL_COMMAND(FtpLibSetDelay),
        VX_SHELL_COMMAND(FtpLibSetConnectTimeout),
        VX_SHELL_COMMAND(FtpLibSetDataTimeout),
        VX_SHELL_COMMAND(Register_FTPDirCallback),
    };
    vxShellRegister(kCommands, NELEMENTS(kCommands));
    NetDriveShellRegister();
}
