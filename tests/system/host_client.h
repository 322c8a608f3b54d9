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
#include <cstdio>
#include <functional>
#include <string>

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

// An outside program (a peer, a checker) run by the shell, standard error with its
// output: shellStart starts it, shellFinish collects its output and exit code (-1 when
// it did not exit normally), shellRun does both.
struct ShellResult {
    int exitCode = -1;
    std::string out;
};
FILE* shellStart(const std::string& command);
ShellResult shellFinish(FILE* running);
ShellResult shellRun(const std::string& command);

}  // namespace systest
