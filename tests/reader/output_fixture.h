// The reader's result side under test: a kernel, an SD card volume with its Config
// folder, the settings at their defaults, the cycle records filled by hand the way the
// read cycle fills them, and the host ports replaced by recorders (the WebSocket
// command channel stands for every broadcast port, the data channel for port 12).
#pragma once

#include "vx_test.h"

#include <vx/io.h>
#include <logLib.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "hostports/port_setup.h"
#include "hostports/transmit.h"
#include "reader/output_services.h"
#include "reader/read_cycle.h"
#include "reader/read_cycle_records.h"
#include "reader/result_output.h"
#include "settings/ram_para.h"

namespace outputtest {

namespace fs = std::filesystem;

inline std::string gBroadcast;   // what the hosts received on the broadcast ports
inline std::string gDataChannel; // what went to the WebSocket data channel

// Returns the full length, as a port does that took every byte. Data is appended, so several sends
// in one test appear joined in sending order.
inline int recordBroadcast(int length, const uint8_t* data, uint8_t) {
    gBroadcast.append(reinterpret_cast<const char*>(data), static_cast<size_t>(length));
    return length;
}
inline int recordDataChannel(int length, const uint8_t* data, uint8_t) {
    gDataChannel.append(reinterpret_cast<const char*>(data), static_cast<size_t>(length));
    return length;
}

// The defaults let a test name just the data, as in {"ABC"}, and still get a consistent symbology
// number and AIM letter.
struct Sym {
    std::string data;
    uint8_t symbology = 3;   // Code 128
    uint8_t aim = 'C';
    bool qualified = true;
};

// Gives each test a running kernel, its own temporary card and the reader's globals in a known
// state. Tests fill records and masters through the helpers, so nothing carries over from the test
// before.
class OutputTest : public vxtest::KernelTest {
protected:
    fs::path root_;
    // Stays -1 when no log is open, which TearDown checks before closing it.
    int logFd_ = -1;

    void SetUp() override {
        vxtest::KernelTest::SetUp();
        // mkdtemp writes the chosen name into this array, so it cannot be a string literal.
        char tmpl[] = "/tmp/outputXXXXXX";
        root_ = mkdtemp(tmpl);
        fs::create_directories(root_ / "sd0" / "Config");
        ASSERT_EQ(vxIoMountVolume("/sd0:0", (root_ / "sd0").c_str()), 0);
        logFd_ = open((root_ / "console.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (logFd_ >= 0) logFdSet(logFd_);

        // The defaults go in first; the trigger mode below is set on top of them and would be lost
        // in the reverse order.
        RamParaLoadDefaults(&gRamPara);
        RamParaDefaultUnnamedFields(&gRamPara);
        gRamPara.triggerMode = 3;   // external edge: a triggered mode
        gReadCycleInfo = stReadCycleInfo{};
        gReadCycleParam = stReadCycleParam{};
        gReaderStatistic = stReaderStatistic{};
        gFormatedDataLength = 0;
        clearRecords();
        gBroadcast.clear();
        gDataChannel.clear();
        // With one port allowed, each broadcast message is recorded once instead of once per port.
        bMainPortAllowed = bUSBPortAllowed = bEthPortAllowed = 0;
        bWebSocketAllowed = 1;
        gHostTxServices.wsKcmd = recordBroadcast;
        gHostTxServices.wsData = recordDataChannel;
        gReaderOutputServices = ReaderOutputServices{};
    }

    void TearDown() override {
        // The kernel goes down first, while the recorders, log and card are still there; the
        // directory is deleted last, after the volumes are released.
        vxtest::KernelTest::TearDown();
        gHostTxServices = HOST_TX_SERVICES{};
        if (logFd_ >= 0) close(logFd_);
        vxIoReset();
        fs::remove_all(root_);
    }

    void run(const std::function<void()>& body) { runTask(100, body); }

    // The write pointer must return to the buffer start together with the count. Label order
    // entries become -1 because 0 is a valid record index. The counters in gReadCycleInfo are not
    // touched.
    static void clearRecords() {
        std::memset(gReadCycleRecA, 0, sizeof gReadCycleRecA);
        gwNumLabelInReadCycle = 0;
        gpbNextQualLabelPos = gbQualLabelBuffer;
        for (stLabelOrder& o : LabelOrderA) o.index = -1;
    }

    // One record as the read cycle saves it (data in gbQualLabelBuffer).
    static stReadCycleRec& addRecord(const Sym& s) {
        stReadCycleRec& r = gReadCycleRecA[gwNumLabelInReadCycle++];
        std::memset(&r, 0, sizeof r);
        // Texts are packed without terminators: "GOOD" takes bytes 0 to 3 and "BAD" bytes 4 to 6.
        // Readers must go by sym.length.
        std::memcpy(gpbNextQualLabelPos, s.data.data(), s.data.size());
        r.sym.pData = reinterpret_cast<char*>(gpbNextQualLabelPos);
        r.sym.length = static_cast<uint32_t>(s.data.size());
        gpbNextQualLabelPos += s.data.size();
        r.sym.symbology = s.symbology;
        r.sym.aimId = s.aim;
        r.sym.aimModifier = '0';
        r.sym.filterIndex = -1;
        r.sym.dbIndex = 10;
        r.sym.imageId = 1;
        r.readCount = 1;
        r.qualified = s.qualified ? 1 : 0;
        r.history[0].decodeSeq = 1;
        r.history[0].qualifying = 1;
        if (s.qualified) ++gReadCycleInfo.wGoodCount;
        return r;
    }

    static void setMasters(const std::vector<std::string>& masters) {
        // Sizing the database comes first, because it settles the slot size used for the offsets
        // below. Each text must fit its slot.
        SetMasterLabelDatabaseSize(&gRamPara, static_cast<unsigned>(masters.size()));
        for (size_t k = 0; k < masters.size(); ++k) {
            std::memcpy(gRamPara.masterLabelPool + k * gRamPara.masterLabelSlotSize, masters[k].data(),
                        masters[k].size());
            gRamPara.masterLabelLength[k] = static_cast<uint16_t>(masters[k].size());
        }
    }

    static std::string master(int k) {
        return std::string(reinterpret_cast<const char*>(gRamPara.masterLabelPool + k * gRamPara.masterLabelSlotSize),
                           gRamPara.masterLabelLength[k]);
    }

    // strncpy fills all 64 bytes, padding with zeros, so the field must be at least that large and
    // the text shorter than 64 to stay terminated.
    static void setText(char* field, const char* text) { std::strncpy(field, text, 64); }

    static std::string outputBuffer() {
        return std::string(reinterpret_cast<const char*>(gbFormatedDataBuf), gFormatedDataLength);
    }

    // Names a file by its host path, so a test can look at the card without going through the
    // mounted volume.
    fs::path cardPath(const char* name) const { return root_ / "sd0" / "Config" / name; }
};

}  // namespace outputtest
