// lrzsz as the host's YMODEM program in system tests and benchmarks: `sb --ymodem` sends
// a file, `rb --ymodem` receives into a folder, on a terminal given to them as standard
// input and output.
//
//   int line = systest::openMainSerialPort(reader);   // held open across the transfer
//   systest::sendAll(line, "<dy,app.bin>");
//   systest::Lrzsz sb = systest::Lrzsz::send(systest::serialPortPath(reader), file);
//   EXPECT_EQ(sb.wait(60000), 0);
//
// A Relay puts a pseudo-terminal of its own between lrzsz and the reader's line, so a
// test can damage or cut what lrzsz sends.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace systest {

class ReaderProcess;

// The path of the reader's main serial port (its pseudo-terminal): the USB virtual
// serial port on model 1, the UART on the other models.
std::string serialPortPath(const ReaderProcess& reader);
// True when lrzsz's programs are installed.
bool haveLrzsz();

class Lrzsz {
public:
    // `sb --ymodem file` (run in the file's folder, so packet zero carries its plain name).
    static Lrzsz send(const std::string& tty, const std::string& file);
    // `rb --ymodem` in folder.
    static Lrzsz receive(const std::string& tty, const std::string& folder);
    Lrzsz(Lrzsz&& other) noexcept;
    ~Lrzsz();
    // Exit code, or -1 when it did not end in time (it is then killed).
    int wait(int timeoutMs);
    void kill();

private:
    Lrzsz() = default;
    pid_t pid_ = -1;
    int exit_ = -2;
};

// A pseudo-terminal for lrzsz whose bytes the relay copies to and from the reader's
// line. `toReader` may change each chunk lrzsz sent (offset = bytes relayed before it)
// and returns false to stop relaying in that direction.
class Relay {
public:
    using Filter = std::function<bool(std::string& chunk, size_t offset)>;
    Relay(int readerLine, Filter toReader);
    ~Relay();
    const std::string& ttyPath() const { return path_; }
    // Bytes the reader sent since the relay started.
    std::string fromReader();
    // Writes bytes to the reader directly.
    void inject(const std::string& bytes);

private:
    void run();

    int line_;
    int master_ = -1, slave_ = -1;
    int stopPipe_[2] = {-1, -1};
    std::string path_;
    Filter filter_;
    std::mutex lock_;
    std::string fromReader_;
    std::thread thread_;
};

}  // namespace systest
