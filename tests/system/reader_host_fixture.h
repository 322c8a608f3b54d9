// A reader looking at a scene, with a host on TCP server 1: the fixture of the system
// tests that read symbols. boot() starts the reader on a scene (its card prepared
// first), waits for the end of its start, connects TCP 2001 and sends the settings
// behind a fixed exposure; configure() sends more and waits for their answer.
#pragma once

#include "host_client.h"
#include "reader_process.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace systest {

// A fixed exposure that reads the paper scene well (the auto-photometry of the boot-time
// mode leaves a far shorter one); the host's trigger and output setup follows it.
constexpr const char* kFixedExposure = "<K541,5000,33>";
constexpr const char* kSerialTrigger = "<K200,4>";
constexpr const char* kTrigger = "< >";
// A 30 s cycle time-out: a cycle that reads its symbols ends at the read, however slowly
// a loaded host decodes.
constexpr const char* kLongCycle = "<K220,0,3000>";

inline void kNoPrepare(const std::string&) {}

class ReaderHostTest : public ::testing::Test {
protected:
    TempDir sceneDir;
    TempDir greyCardDir;   // apart from sceneDir, which a test may hand over as a scene folder
    std::unique_ptr<ReaderProcess> reader;
    std::vector<std::string> readerArgs;   // more options for the reader that boot() starts
    int tcp = -1;
    std::string scene_;

    void TearDown() override { disconnect(); }
    void disconnect() {
        if (tcp >= 0) ::close(tcp);
        tcp = -1;
    }

    // Boots a reader (its card prepared by `prepare` first), connects TCP 2001, sends
    // `settings` and then puts `scenePath` in front of the camera. Until the settings
    // are answered the camera sees a grey card: the boot-time continuous mode never sees
    // the symbols, so none of its cycles can report one into the exchanges that follow.
    // A test of continuous reading itself looks at its scene from the start.
    enum class Scene { AfterSettings, FromBoot };
    void boot(const std::string& scenePath, const std::string& settings,
              const std::function<void(const std::string&)>& prepare = kNoPrepare,
              Scene when = Scene::AfterSettings) {
        ASSERT_FALSE(scenePath.empty()) << "no scene";
        disconnect();
        reader.reset();
        std::string first = when == Scene::FromBoot ? scenePath : greyCardScene(greyCardDir);
        std::vector<std::string> args{"--scene", first};
        args.insert(args.end(), readerArgs.begin(), readerArgs.end());
        reader = std::make_unique<ReaderProcess>(prepare, args);
        ASSERT_NE(reader->waitForConsole("COMPLETE\r\n"), std::string::npos) << console();
        tcp = connectTcp(2001 + reader->portOffset());
        ASSERT_GE(tcp, 0) << console();
        ASSERT_NO_FATAL_FAILURE(configure(settings));
        // A cycle of the boot-time mode may still report: its output is read away until
        // no cycle runs. Continuous reading never stops, and its results are what such a
        // test reads.
        if (!continuousReading(settings)) {
            ASSERT_TRUE(waitIdle()) << console();
        }
        scene_ = scenePath;
        if (when == Scene::AfterSettings) {
            ASSERT_TRUE(reader->setScene(scenePath)) << console();
        }
    }
    static bool continuousReading(const std::string& settings) {
        for (const char* mode : {"<K200,0", "<K200,1", "<K200,6"}) {
            size_t at = settings.rfind(mode);
            if (at != std::string::npos && (settings[at + 7] == '>' || settings[at + 7] == ',')) return true;
        }
        return false;
    }
    // Waits until the status byte shows no read cycle running (bit 0x20); what the
    // cycles sent before it is read away with the status replies.
    bool waitIdle(int timeoutMs = 20000) {
        Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
        while (msLeft(deadline) > 0) {
            if (!sendAll(tcp, "<?>")) return false;
            std::string got = readUntil(
                tcp,
                [](const std::string& g) {
                    size_t at = g.rfind("<?/");
                    return at != std::string::npos && g.find('>', at) != std::string::npos;
                },
                msLeft(deadline));
            size_t at = got.rfind("<?/");
            unsigned status = 0;
            if (at == std::string::npos || std::sscanf(got.c_str() + at, "<?/%2x>", &status) != 1) continue;
            if (!(status & 0x20)) return true;
            ::usleep(50000);   // poll again
        }
        return false;
    }
    // The settings, then the fixed exposure. The reader takes commands once it has
    // started, when the boot-time mode (continuous reading with automatic exposure) is
    // already running: until its cycle has ended its photometry may still set the
    // exposure, so the exposure is set until it reads back. In the automatic mode the
    // reader keeps setting it itself.
    void configure(const std::string& settings) {
        ASSERT_TRUE(sendAll(tcp, settings));
        bool automatic = settings.find("<K200,6>") != std::string::npos;
        // The reply, to the end of its line (whatever framing the settings chose).
        auto answered = [](const std::string& g) {
            size_t at = g.find("<K541,");
            return at != std::string::npos && g.find('\n', at) != std::string::npos;
        };
        Clock::time_point deadline = Clock::now() + std::chrono::seconds(20);
        for (;;) {
            ASSERT_TRUE(sendAll(tcp, std::string(kFixedExposure) + "<K541?>"));
            std::string got = readUntil(tcp, answered, 10000);
            ASSERT_TRUE(answered(got)) << got << console();
            if (automatic || got.find("<K541,5000,33>") != std::string::npos) return;
            ASSERT_LT(Clock::now(), deadline) << got << console();
        }
    }
    // A restarted reader looks at the scene of its command line (the grey card) again:
    // this puts the test's scene back.
    void sceneAgain() { ASSERT_TRUE(reader->setScene(scene_)) << console(); }
    // The end of the console, for failure messages.
    std::string console() {
        std::string all = reader ? reader->console() : "";
        return "\nconsole (end): " + (all.size() > 1500 ? all.substr(all.size() - 1500) : all);
    }
    // One triggered cycle: what arrives up to and including `end`.
    std::string triggeredRead(const std::string& end, int timeoutMs = 10000) {
        if (!sendAll(tcp, kTrigger)) return "(send failed)";
        return readUntil(tcp, end, timeoutMs);
    }
};

}  // namespace systest
