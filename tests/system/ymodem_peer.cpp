/*
 * Runs lrzsz's sb and rb as child processes with a terminal as standard input and output, and can
 * place a second pseudo-terminal between them and the reader. An Lrzsz object owns one child: it
 * is started by send() or receive(), collected by wait(), and killed by the destructor if still
 * running. A Relay copies bytes both ways on its own thread, passing what lrzsz sends through a
 * filter. Its received text is shared with the test under a lock.
 */
#include "ymodem_peer.h"

#include "reader_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <thread>

namespace systest {
namespace {

// Without raw mode the terminal would echo, translate line ends and act on control bytes, which
// would ruin binary packets.
void makeRaw(int fd) {
    termios t{};
    if (::tcgetattr(fd, &t) != 0) return;
    ::cfmakeraw(&t);
    ::tcsetattr(fd, TCSANOW, &t);
}

// posix_spawn, so that a program linked with the firmware's wrapped file calls (a
// benchmark) starts lrzsz in the right folder all the same.
pid_t spawn(const std::string& tty, const std::string& dir, const char* program, const char* arg) {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, tty.c_str(), O_RDWR | O_NOCTTY, 0);
    // The actions run in this order in the child, so descriptor 0 must be open before it is copied
    // to 1. The folder change comes last and does not affect how the terminal's path is resolved.
    posix_spawn_file_actions_adddup2(&fa, 0, 1);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addchdir_np(&fa, dir.c_str());
    // For rb the argument is null and simply ends the list early.
    char* argv[] = {const_cast<char*>(program), const_cast<char*>("--ymodem"), const_cast<char*>(arg), nullptr};
    pid_t pid = -1;
    int rc = posix_spawnp(&pid, program, &fa, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&fa);
    return rc == 0 ? pid : -1;
}

}  // namespace

std::string serialPortPath(const ReaderProcess& reader) {
    std::string path;
    std::ifstream(reader.stateDir() + "/state/" + (reader.model() == 1 ? "tyCo1.path" : "tyCo0.path")) >> path;
    return path;
}

bool haveLrzsz() { return ::access("/usr/bin/sb", X_OK) == 0 && ::access("/usr/bin/rb", X_OK) == 0; }

Lrzsz Lrzsz::send(const std::string& tty, const std::string& file) {
    // "/tmp/a/app.bin" splits into folder "/tmp/a" and name "app.bin". A bare name runs in the
    // current folder.
    size_t slash = file.rfind('/');
    std::string dir = slash == std::string::npos ? "." : file.substr(0, slash);
    std::string name = slash == std::string::npos ? file : file.substr(slash + 1);
    Lrzsz p;
    p.pid_ = spawn(tty, dir, "sb", name.c_str());
    return p;
}

Lrzsz Lrzsz::receive(const std::string& tty, const std::string& folder) {
    Lrzsz p;
    p.pid_ = spawn(tty, folder, "rb", nullptr);
    return p;
}

// The source gives up the pid, or its destructor would kill the child that now belongs to the new
// object.
Lrzsz::Lrzsz(Lrzsz&& other) noexcept : pid_(other.pid_), exit_(other.exit_) { other.pid_ = -1; }

Lrzsz::~Lrzsz() { kill(); }

int Lrzsz::wait(int timeoutMs) {
    // Once the child is collected, later calls repeat its code. A child that never started gives
    // -2.
    if (pid_ < 0) return exit_;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        int status = 0;
        pid_t r = ::waitpid(pid_, &status, WNOHANG);
        if (r == pid_) {
            pid_ = -1;
            // Death by a signal is reported the shell's way, so SIGTERM (15) gives 143.
            exit_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            return exit_;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            kill();
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

void Lrzsz::kill() {
    if (pid_ < 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
    exit_ = -1;
}

// The thread starts last because run() uses the descriptors set up before it.
Relay::Relay(int readerLine, Filter toReader) : line_(readerLine), filter_(std::move(toReader)) {
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY);
    if (master_ >= 0 && ::grantpt(master_) == 0 && ::unlockpt(master_) == 0) {
        path_ = ::ptsname(master_);
        // Held open so that lrzsz closing its side loses nothing it wrote last.
        slave_ = ::open(path_.c_str(), O_RDWR | O_NOCTTY);
        if (slave_ >= 0) makeRaw(slave_);
    }
    if (::pipe(stopPipe_) != 0) stopPipe_[0] = stopPipe_[1] = -1;
    thread_ = std::thread([this] { run(); });
}

Relay::~Relay() {
    // The byte wakes poll at once. The join comes before the closing, so the thread never touches
    // a closed descriptor; line_ stays open because the caller owns it.
    if (stopPipe_[1] >= 0) (void)!::write(stopPipe_[1], "x", 1);
    if (thread_.joinable()) thread_.join();
    for (int fd : {master_, slave_, stopPipe_[0], stopPipe_[1]})
        if (fd >= 0) ::close(fd);
}

std::string Relay::fromReader() {
    std::lock_guard<std::mutex> l(lock_);
    return fromReader_;
}

void Relay::inject(const std::string& bytes) { (void)!::write(line_, bytes.data(), bytes.size()); }

void Relay::run() {
    size_t relayed = 0;
    bool forward = true;
    for (;;) {
        // Rebuilt on each pass with revents at zero, so an interrupted poll shows nothing as
        // ready.
        pollfd p[3] = {{master_, POLLIN, 0}, {line_, POLLIN, 0}, {stopPipe_[0], POLLIN, 0}};
        if (::poll(p, 3, 1000) < 0 && errno != EINTR) return;
        if (p[2].revents) return;
        char buf[4096];
        if (p[0].revents & POLLIN) {
            ssize_t n = ::read(master_, buf, sizeof buf);
            // After the filter has returned false the bytes are still read and dropped, so lrzsz
            // does not block on a full terminal.
            if (n > 0 && forward) {
                std::string chunk(buf, static_cast<size_t>(n));
                size_t at = relayed;
                // Counted before the filter runs, so offsets follow what lrzsz sent even if the
                // filter changes a chunk's length: after a first chunk of 1024 bytes the next is
                // at 1024.
                relayed += chunk.size();
                forward = filter_ ? filter_(chunk, at) : true;
                if (forward && !chunk.empty()) (void)!::write(line_, chunk.data(), chunk.size());
            }
        }
        if (p[1].revents & POLLIN) {
            ssize_t n = ::read(line_, buf, sizeof buf);
            if (n > 0) {
                {
                    std::lock_guard<std::mutex> l(lock_);
                    fromReader_.append(buf, static_cast<size_t>(n));
                }
                (void)!::write(master_, buf, static_cast<size_t>(n));
            }
        }
    }
}

}  // namespace systest
