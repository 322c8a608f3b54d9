// Runs the real `reader` executable for system tests: a temporary state folder, a
// port offset and a shell port that are free on this machine (tests run in
// parallel), the console on pipes, and a clean stop.
//
//   ReaderProcess reader;                        // started
//   ASSERT_TRUE(reader.waitForConsole("-> "));
//   reader.sendConsole("i\n");
//   EXPECT_TRUE(reader.waitForConsole("value = 0 = 0x0"));
//
// Waits take a deadline and return whether the condition came true in time.
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace systest {

// The path of the reader executable under test.
std::string readerBinary();

// Runs the reader to its end with these arguments (nothing else added); for options
// that make it exit at once, such as --help.
struct RunResult {
    int exitCode = -1;   // -1 when it did not end in time (it is then killed)
    std::string out;
    std::string err;
};
RunResult runReader(const std::vector<std::string>& args, int timeoutMs = 10000);

// A folder under the test temp directory, removed with everything in it at the end.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

// A grey card (a one-pixel image, centred and surrounded by its own grey) written into
// dir: a reader that looks at it reads nothing, so no symbol reaches the hosts between
// the replies a test looks at. Returns its path for --scene.
std::string greyCardScene(const TempDir& dir);

class ReaderProcess {
public:
    // Starts the reader with --state, --port-offset and --shell-port filled in, plus
    // `extraArgs`.
    explicit ReaderProcess(const std::vector<std::string>& extraArgs = {});
    // The same, after `prepare` has filled the state folder (its path given; the SD card
    // is its "sd0" folder) as a reader's card would be before power-on.
    ReaderProcess(const std::function<void(const std::string& stateDir)>& prepare,
                  const std::vector<std::string>& extraArgs = {});
    // Stops it (SIGTERM, then SIGKILL after a deadline) and removes its state folder.
    ~ReaderProcess();
    ReaderProcess(const ReaderProcess&) = delete;
    ReaderProcess& operator=(const ReaderProcess&) = delete;

    // The test's folder; the reader's state folder is its "state" (the SD card is
    // "state/sd0").
    const std::string& stateDir() const { return state_.path(); }
    pid_t pid() const { return pid_; }
    // The hardware model it was started with ("--model"), or 1, the flash's default.
    int model() const { return model_; }
    int portOffset() const { return portOffset_; }
    int shellPort() const { return shellPort_; }
    bool running();

    // Everything the console printed so far (standard output and error, in order of
    // arrival).
    std::string console();
    // Waits until the console, from `from` on, contains `text`; returns the position
    // just after it (for the next wait), or std::string::npos on time-out.
    size_t waitForConsole(const std::string& text, size_t from = 0, int timeoutMs = 10000);
    void sendConsole(const std::string& text);

    // One call through the shell port: connects, waits for the prompt, sends the line
    // and returns what the shell printed before its next prompt ("" on time-out).
    std::string shellPortCall(const std::string& line, int timeoutMs = 10000);
    // Changes what the camera sees to the image or folder at `path` (the board's hwScene
    // shell command); true when the reader loaded it.
    bool setScene(const std::string& path);

    // Stops the reader; its exit code (128 + signal when it died of one).
    int stop(int timeoutMs = 10000);
    // Sends the signal at once (SIGKILL: the power is cut) and reaps the process; the
    // state folder stays as the reader left it.
    int killNow(int signal);
    // Starts the reader again on the same state folder, as after a power cycle (stopping
    // it first when it still runs), with new free ports and an empty console.
    void restart();

private:
    void start();
    void collect(int fd);

    std::vector<std::string> extraArgs_;
    TempDir state_;
    int portOffset_ = 0;
    int shellPort_ = 0;
    int model_ = 1;
    pid_t pid_ = -1;
    int stdinFd_ = -1;
    int exitCode_ = -1;
    std::thread outThread_, errThread_;
    std::mutex lock_;
    std::condition_variable changed_;
    std::string console_;
};

}  // namespace systest
