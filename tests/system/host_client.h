// What a host does with the reader's ports in the system tests: connect to a TCP port,
// open the main serial port's pseudo-terminal, send, and read with a deadline.
//
//   int fd = systest::connectTcp(2001 + reader.portOffset());
//   systest::sendAll(fd, "<K100?>");
//   std::string got = systest::readUntil(fd, "<K100,");
//
// Every wait takes a deadline and returns what arrived, whether or not the condition
// came true.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

namespace systest {

class ReaderProcess;

using Clock = std::chrono::steady_clock;

// Milliseconds until the deadline, 0 once it passed.
int msLeft(Clock::time_point deadline);

// Connects to a TCP port on the loopback, retrying while the reader's servers come up;
// -1 when none accepted before the deadline.
int connectTcp(int port, int timeoutMs = 5000);

// Opens one of the reader's serial pseudo-terminals raw, by the file in its state folder
// that names it: "tyCo0.path" the UART "/tyCo/0", "tyCo1.path" the USB virtual serial
// port "/tyCo/1". -1 when it is not there.
int openSerialPty(const ReaderProcess& reader, const std::string& pathFile);
// The main serial port: the USB virtual serial port on hardware model 1 (the default),
// the UART on the others.
int openMainSerialPort(const ReaderProcess& reader);

// Sends everything; false when the peer is gone (a socket that the reader dropped fails
// the send rather than killing the test).
bool sendAll(int fd, const std::string& data);

// Reads until done(what arrived) holds or the deadline passes; returns what arrived.
std::string readUntil(int fd, const std::function<bool(const std::string&)>& done, int timeoutMs);
// Reads until what arrived contains `text`.
std::string readUntil(int fd, const std::string& text, int timeoutMs = 3000);

// Reads whatever arrives until the line has been quiet for quietMs (or totalMs passed).
std::string drain(int fd, int quietMs, int totalMs = 10000);

// An outside command run by the shell: its exit code (-1 when it did not exit) and what
// it printed on standard output and error.
struct ShellResult {
    int exitCode = -1;
    std::string out;
};
ShellResult runShell(const std::string& command);
// The same in two steps, for a program that runs while the test goes on: shellStart
// starts it, shellFinish waits for its end and collects what it printed.
FILE* shellStart(const std::string& command);
ShellResult shellFinish(FILE* running);
bool haveTool(const std::string& tool);

// tshark capturing on an interface (with a capture filter, "" for all) into a file until
// stop(). ready() is false, with tshark's reason in why(), when it cannot capture here.
class TsharkCapture {
public:
    TsharkCapture(const std::string& interface, const std::string& filter, const std::string& file);
    ~TsharkCapture();
    bool ready() const { return ready_; }
    const std::string& why() const { return why_; }
    // Lets the last frames in, ends the capture and waits for the file to be closed.
    void stop();

private:
    int pid_ = -1;
    bool ready_ = false;
    std::string why_;
};

// CRC-16 with polynomial 0x1021, initial value 0, most significant bit first, no final
// XOR: the reader's records, file footers and frames use it.
uint16_t crc16(const void* data, size_t length);
inline uint16_t crc16(const std::string& data) { return crc16(data.data(), data.size()); }

// The names of a saved-image listing ("<SaveImgRamList/a/b...>", "<SaveImgFlashList/...>"),
// in order; empty for "/Empty" or when the reply holds none.
std::vector<std::string> listed(const std::string& reply);

}  // namespace systest
