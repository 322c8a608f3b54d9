/*
 * Runs the reader binary as a child process for the tests, either once to its end with its output
 * captured, or as a long-lived process with its own state folder and port offset. In the
 * long-lived case two threads gather stdout and stderr into one console text, which waiting tests
 * search under a shared lock and condition variable. Commands go in through the child's stdin or
 * through a TCP shell on loopback. Stopping ends the child, which closes its pipe ends and so lets
 * the gathering threads finish; they must be joined before another start.
 */
#include "reader_process.h"

#include "free_ports.h"

#include <vx/board_options.h>

#include <gtest/gtest.h>

#include <fstream>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <fstream>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace systest {
namespace {

// fork + exec with the three standard descriptors given; the child's others close.
pid_t spawn(const std::vector<std::string>& args, int in, int out, int err) {
    // The argument array is complete before the fork: the test process has other threads, so the
    // child may only make async-signal-safe calls until exec. The pointers refer into binary and
    // copy, which outlive the call. A failed exec shows up as exit code 127.
    std::vector<char*> argv;
    std::string binary = readerBinary();
    argv.push_back(binary.data());
    std::vector<std::string> copy = args;
    for (std::string& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(in, 0);
        ::dup2(out, 1);
        ::dup2(err, 2);
        ::closefrom(3);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    return pid;
}

// A death by signal is reported the way a shell does it: SIGTERM (15) gives 143 and SIGKILL (9)
// gives 137, so -1 stays free to mean that there is no exit code.
int exitCodeOf(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

// Waits for the child until the deadline; -1 if it is still running.
int waitUntil(pid_t pid, Clock::time_point deadline) {
    for (;;) {
        int status = 0;
        pid_t r = ::waitpid(pid, &status, WNOHANG);
        if (r == pid) return exitCodeOf(status);
        if (r < 0 && errno != EINTR) return -1;
        // Tested after waitpid, so even a deadline already past gets one look at the child.
        if (Clock::now() >= deadline) return -1;
        ::poll(nullptr, 0, 5);
    }
}

std::string drain(int fd) {
    std::string text;
    char buf[4096];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) != 0;) {
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) break;
        text.append(buf, static_cast<size_t>(n));
    }
    return text;
}

}  // namespace

std::string readerBinary() { return READER_BINARY; }

RunResult runReader(const std::vector<std::string>& args, int timeoutMs) {
    RunResult r;
    int out[2], err[2];
    // Close-on-exec keeps these pipe ends out of any other child started meanwhile; a stray write
    // end there would hold back the end of file that drain() waits for. The copies dup2 makes for
    // this child do not carry the flag.
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) return r;
    int devNull = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    pid_t pid = spawn(args, devNull, out[1], err[1]);
    ::close(devNull);
    ::close(out[1]);
    ::close(err[1]);
    // Both pipes are read at once: a child that fills one pipe while only the other is being read
    // would block for good.
    std::thread errReader([&] { r.err = drain(err[0]); });
    r.out = drain(out[0]);
    errReader.join();
    ::close(out[0]);
    ::close(err[0]);
    r.exitCode = waitUntil(pid, Clock::now() + std::chrono::milliseconds(timeoutMs));
    if (r.exitCode < 0) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }
    return r;
}

std::string greyCardScene(const TempDir& dir) {
    std::string path = dir.path() + "/grey.pgm";
    // A binary PGM of a single pixel, 0x80 = 128 of 255. The temporary stream is closed at the end
    // of the statement, so the file is complete before its path is returned.
    std::ofstream(path, std::ios::binary) << "P5\n1 1\n255\n" << '\x80';
    return path;
}

TempDir::TempDir() {
    std::string pattern = ::testing::TempDir() + "reader_XXXXXX";
    // mkdtemp replaces the X characters in place, so pattern holds the real folder name
    // afterwards.
    if (::mkdtemp(pattern.data()) == nullptr) ADD_FAILURE() << "mkdtemp: " << std::strerror(errno);
    path_ = pattern;
}

TempDir::~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
}

ReaderProcess::ReaderProcess(const std::vector<std::string>& extraArgs)
    : ReaderProcess([](const std::string&) {}, extraArgs) {}

ReaderProcess::ReaderProcess(const std::function<void(const std::string& stateDir)>& prepare,
                             const std::vector<std::string>& extraArgs)
    : extraArgs_(extraArgs) {
    // Runs before the child exists, so what it writes is there from the first moment of the start.
    // Only the parent folder has been made by now; prepare creates the state folder itself if it
    // needs it.
    prepare(state_.path() + "/state");
    start();
}

void ReaderProcess::start() {
    portOffset_ = vxtest::freePortOffset();
    if (portOffset_ < 0) ADD_FAILURE() << "no free port offset";
    shellPort_ = vxtest::kTestShellPort + portOffset_;
    // Back to "not ended": running() takes a value of 0 or more as an exit already collected.
    exitCode_ = -1;
    std::vector<std::string> args = {"--state", state_.path() + "/state", "--port-offset", std::to_string(portOffset_),
                                     "--shell-port", std::to_string(shellPort_)};
    args.insert(args.end(), extraArgs_.begin(), extraArgs_.end());
    for (size_t i = 0; i + 1 < extraArgs_.size(); ++i)
        if (extraArgs_[i] == "--model") model_ = std::atoi(extraArgs_[i + 1].c_str());
    int in[2], out[2], err[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "pipe: " << std::strerror(errno);
        return;
    }
    pid_ = spawn(args, in[0], out[1], err[1]);
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    stdinFd_ = in[1];
    outThread_ = std::thread([this, fd = out[0]] { collect(fd); });
    errThread_ = std::thread([this, fd = err[0]] { collect(fd); });
}

ReaderProcess::~ReaderProcess() {
    // Must come before the joins, since the collecting threads leave their loops only once the
    // child's pipe ends are closed.
    stop();
    if (outThread_.joinable()) outThread_.join();
    if (errThread_.joinable()) errThread_.join();
}

int ReaderProcess::killNow(int signal) {
    if (pid_ < 0) return exitCode_;
    ::kill(pid_, signal);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    exitCode_ = exitCodeOf(status);
    pid_ = -1;
    return exitCode_;
}

void ReaderProcess::restart() {
    stop();
    // Joined before the console is cleared, so no late output of the old process lands in the new
    // text, and because assigning to a joinable std::thread terminates the program. Console
    // offsets and port numbers taken earlier no longer hold after a restart.
    if (outThread_.joinable()) outThread_.join();
    if (errThread_.joinable()) errThread_.join();
    {
        std::lock_guard<std::mutex> l(lock_);
        console_.clear();
    }
    start();
}

void ReaderProcess::collect(int fd) {
    char buf[4096];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) != 0;) {
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) break;
        // Locked only after the read returns, so a silent child never keeps console() or a waiter
        // out.
        std::lock_guard<std::mutex> l(lock_);
        console_.append(buf, static_cast<size_t>(n));
        changed_.notify_all();
    }
    ::close(fd);
}

bool ReaderProcess::running() {
    if (pid_ < 0 || exitCode_ >= 0) return false;
    int status = 0;
    // Collects the exit status as a side effect; storing it keeps later calls from waiting for the
    // same child again.
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        exitCode_ = exitCodeOf(status);
        return false;
    }
    return true;
}

std::string ReaderProcess::console() {
    std::lock_guard<std::mutex> l(lock_);
    return console_;
}

size_t ReaderProcess::waitForConsole(const std::string& text, size_t from, int timeoutMs) {
    std::unique_lock<std::mutex> l(lock_);
    size_t at = std::string::npos;
    changed_.wait_until(l, Clock::now() + std::chrono::milliseconds(timeoutMs), [&] {
        at = console_.find(text, std::min(from, console_.size()));
        return at != std::string::npos;
    });
    // The offset just past the match, ready to be the next search's start: "COMPLETE\r\n" found at
    // 100 gives 110. Text already present counts, so a caller expecting a new occurrence passes
    // the console size taken before its action.
    return at == std::string::npos ? at : at + text.size();
}

void ReaderProcess::sendConsole(const std::string& text) {
    if (stdinFd_ >= 0 && ::write(stdinFd_, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
        ADD_FAILURE() << "console write: " << std::strerror(errno);
}

std::string ReaderProcess::shellPortCall(const std::string& line, int timeoutMs) {
    Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(shellPort_));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int fd = -1;
    // One deadline covers connecting, the first prompt and the reply. A child that has ended stops
    // the retries early.
    while (Clock::now() < deadline && running()) {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) break;
        ::close(fd);
        fd = -1;
        ::poll(nullptr, 0, 10);   // the reader is still coming up
    }
    if (fd < 0) return "";

    std::string got;
    auto readUntil = [&](size_t from, const std::string& text) -> size_t {
        for (;;) {
            // Searches the accumulated text again after each receive, so a prompt split over two
            // of them is still found.
            size_t at = got.find(text, from);
            if (at != std::string::npos) return at;
            int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count());
            pollfd p{fd, POLLIN, 0};
            if (left <= 0 || ::poll(&p, 1, left) <= 0) return std::string::npos;
            char buf[4096];
            ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0) return std::string::npos;
            got.append(buf, static_cast<size_t>(n));
        }
    };
    std::string reply;
    size_t prompt = readUntil(0, "-> ");
    if (prompt != std::string::npos) {
        std::string sent = line + "\n";
        ::send(fd, sent.data(), sent.size(), MSG_NOSIGNAL);
        // The reply is what lies between two prompts: with "-> value = 0 = 0x0\n-> " start is 3
        // and next is 19, leaving the value line with its newline. Without a second prompt in time
        // the result is empty.
        size_t start = prompt + 3;
        size_t next = readUntil(start, "-> ");
        if (next != std::string::npos) reply = got.substr(start, next - start);
    }
    ::close(fd);
    return reply;
}

bool ReaderProcess::setScene(const std::string& path) {
    return shellPortCall("hwScene \"" + path + "\"").find("value = 0 = 0x0") != std::string::npos;
}

int ReaderProcess::stop(int timeoutMs) {
    if (stdinFd_ >= 0) {
        ::close(stdinFd_);
        stdinFd_ = -1;
    }
    if (pid_ < 0) return exitCode_;
    if (running()) {
        ::kill(pid_, SIGTERM);
        exitCode_ = waitUntil(pid_, Clock::now() + std::chrono::milliseconds(timeoutMs));
        if (exitCode_ < 0) {
            ADD_FAILURE() << "the reader did not stop on SIGTERM";
            ::kill(pid_, SIGKILL);
            int status = 0;
            ::waitpid(pid_, &status, 0);
            exitCode_ = exitCodeOf(status);
        }
    }
    // Later calls just return the stored exit code. The collecting threads are not joined here and
    // may still be adding the last output.
    pid_ = -1;
    return exitCode_;
}

}  // namespace systest
