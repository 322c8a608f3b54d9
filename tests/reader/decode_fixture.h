// Test doubles for the decode unit's tests: an engine that stores its functions into
// zqInterface through InitCall, as a loaded engine does, keeps attribute values per
// configuration slot (seeded from the built-in default configuration), and reports the
// symbols a test gives it through Label, gbPreQualLabelBuffer, gZQReport and
// ip_PostDecode; and an SD card volume with the console log in a file.
#pragma once

#include "vx_test.h"

#include <vx/io.h>
#include <ioLib.h>
#include <logLib.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "reader/decode_pass.h"
#include "reader/decoder_api.h"
#include "reader/decoder_params.h"
#include "reader/image_task.h"
#include "reader/frame_grabber.h"
#include "reader/read_cycle_records.h"
#include "runtime/app_init.h"
#include "runtime/event_flags.h"
#include "runtime/rtos_objects.h"

namespace decodetest {

namespace fs = std::filesystem;

// Everything but the data has a default, so a test can write {"ONE"} for a Code 128 symbol.
struct Symbol {
    std::string data;
    uint8_t symbology = ZQ_SYM_CODE128;
    uint8_t aim = 'C';
    uint8_t modifier = 0;   // 0: the engine gives none
};

// The window as the engine received it, plus the slot that was current at that moment.
struct DecodeCall {
    int32_t stride, top, left, width, height;
    uint32_t slot;
};

// All state is open, so a test sets up the answers beforehand and reads the recorded calls
// afterwards. The object is used through a bare pointer and must live as long as anything can
// still call the interface.
struct FakeEngine {
    std::map<std::string, std::string> attr[3];
    // Hex and caret output apply to these attributes alone; others come back as stored in each
    // mode.
    std::set<std::string> textAttrs{"customFeatures.commandString", "composite.separator", "upc.separator",
                                    "code128.EANRecSep"};
    std::string config[3];
    uint32_t symbols[3] = {0, 0, 0};
    uint32_t current = 0;
    bool optimized = false, trained = false, optimizing = false, training = false;
    std::string optimization = "<vGridOptimization/>", trainingXml = "<vGridTraining/>";
    std::string lastOptimizationSet, lastTrainingSet;
    int setConfigCalls = 0, setOptimizationCalls = 0, setTrainingCalls = 0, preProcessCalls = 0;
    int discriminateCalls = 0;
    std::vector<DecodeCall> decodes;
    const uint8_t* lastPixels = nullptr;
    // Copied during the decode, so it can still be examined after the image's buffer has been
    // reused.
    std::vector<uint8_t> seen;                    // the rows the last decode could read
    std::vector<Symbol> perImage;                 // reported by every DecodeImage
    std::function<void()> duringDecode;           // runs after the symbols
    std::function<void(size_t)> afterSymbol;      // runs after symbol n was posted
    // values the engine refuses, by attribute
    std::map<std::string, std::string> refuse{{"customFeatures.commandString", "REFUSED"}};
    // Holds the text behind the pointer returned by getConfiguration, which stays usable until the
    // next such call.
    std::string text;   // the engine's returned text of the last call
    std::string attrText;
    // Runs on across images and is not reset between decodes; the first symbol gets 1.
    uint32_t decodeSeq = 0;
    std::vector<std::pair<uint32_t, std::string>> postal;
};

// Not owned. The functions in fn use it without a check, so an engine must be installed before
// they are called.
inline FakeEngine* gEngine;

// Numbers above 2 mean the current slot. This also keeps the index inside the three-element
// arrays.
inline uint32_t slotOf(uint32_t slot) { return slot > 2 ? gEngine->current : slot; }

// Flattens the XML into "element.attribute" keys: <preProcessing skew="0"/> gives
// preProcessing.skew = 0. Nesting is ignored, and where an element name repeats, the last value
// stays.
inline void seedFromConfiguration(std::map<std::string, std::string>& attrs, const std::string& xml) {
    // Attributes must be separated by a single space and have double-quoted values. A tag written
    // otherwise does not match and adds no keys.
    std::regex element("<([A-Za-z0-9]+)((?: [A-Za-z0-9]+=\"[^\"]*\")*)\\s*/?>");
    std::regex attribute("([A-Za-z0-9]+)=\"([^\"]*)\"");
    for (auto e = std::sregex_iterator(xml.begin(), xml.end(), element); e != std::sregex_iterator(); ++e) {
        // The attribute iterator below points into list, so the text needs a named copy that
        // outlives the inner loop.
        std::string name = (*e)[1], list = (*e)[2];
        for (auto a = std::sregex_iterator(list.begin(), list.end(), attribute); a != std::sregex_iterator(); ++a)
            attrs[name + "." + (*a)[1].str()] = (*a)[2];
    }
}

namespace fn {
inline const char* getPartNumber() { return "FAKE-ENGINE-1"; }
inline void setConfigurationIndex(uint32_t slot) {
    // A number above 2 leaves the current slot as it is.
    if (slot <= 2) gEngine->current = slot;
}
inline int setConfiguration(uint32_t slot, const char* xml) {
    // Counts attempts, including those that fail below.
    ++gEngine->setConfigCalls;
    std::string s = xml ? xml : "";
    size_t b = s.find("<vGridConfig"), e = s.find("</vGridConfig>");
    // Without both tags, or with a null text, the call fails and the slot keeps its former
    // configuration and attributes.
    if (b == std::string::npos || e == std::string::npos) return 0;
    // Keeps the part from the opening tag through the closing tag, whose length is 14. With the
    // tags found at 5 and 40, that is 40 + 14 - 5 = 49 characters.
    gEngine->config[slotOf(slot)] = s.substr(b, e + 14 - b);
    // Attributes missing from the new text must disappear, since setNamedAttribute accepts only
    // names that are present.
    gEngine->attr[slotOf(slot)].clear();
    seedFromConfiguration(gEngine->attr[slotOf(slot)], gEngine->config[slotOf(slot)]);
    return 1;
}
inline const char* getConfiguration(uint32_t slot) {
    // This is the text last set; values changed later through setNamedAttribute do not show up in
    // it.
    gEngine->text = gEngine->config[slotOf(slot)];
    return gEngine->text.c_str();
}
inline int setNamedAttribute(uint32_t slot, const char* name, const char* value) {
    auto& a = gEngine->attr[slotOf(slot)];
    auto it = a.find(name ? name : "");
    // Only names seeded from a configuration can be set. A slot that has had none refuses every
    // name.
    if (it == a.end()) return 0;
    auto r = gEngine->refuse.find(it->first);
    if (r != gEngine->refuse.end() && r->second == value) return 0;
    it->second = value ? value : "";
    return 1;
}
inline const char* getNamedAttribute(uint32_t slot, const char* name, int mode) {
    auto& a = gEngine->attr[slotOf(slot)];
    auto it = a.find(name ? name : "");
    // One buffer serves all calls, so a result must be copied before the next attribute is read.
    // An unknown name gives an empty string, not null.
    gEngine->attrText.clear();
    if (it == a.end()) return gEngine->attrText.c_str();
    bool isText = gEngine->textAttrs.count(it->first) != 0;
    // Taken as unsigned, so that a byte such as 0xE9 prints as E9 and is not sign-extended.
    for (unsigned char c : it->second) {
        char b[4];
        if (isText && mode == ZQ_ATTR_HEX) {
            // The bytes 0x41 0x1D become 411D; two digits and the terminator fit the four-byte
            // buffer.
            snprintf(b, sizeof b, "%02X", c);
            gEngine->attrText += b;
        } else if (isText && mode == ZQ_ATTR_CARET && c < 0x20) {
            // A control byte becomes a caret and the character 64 places higher: 0x1D (29) gives
            // 93, written ^].
            gEngine->attrText += '^';
            gEngine->attrText += static_cast<char>(c + 64);
        } else {
            gEngine->attrText += static_cast<char>(c);
        }
    }
    return gEngine->attrText.c_str();
}
inline bool isOptimized() { return gEngine->optimized; }
inline void setOptimizingStatus(bool on) { gEngine->optimizing = on; }
inline int setOptimization(const char* xml, uint32_t) {
    ++gEngine->setOptimizationCalls;
    // The text is kept even if it is not accepted, so a test can see what was offered. Success
    // depends on the opening tag alone, and the optimized flag is not touched.
    gEngine->lastOptimizationSet = xml ? xml : "";
    return gEngine->lastOptimizationSet.find("<vGridOptimization") != std::string::npos;
}
inline const char* getOptimization(uint32_t) { return gEngine->optimization.c_str(); }
inline bool isTrained() { return gEngine->trained; }
inline void setTrainingStatus(bool on) { gEngine->training = on; }
inline int setTraining(const char* xml, uint32_t) {
    ++gEngine->setTrainingCalls;
    // Works as setOptimization does: recorded first, then judged by its opening tag.
    gEngine->lastTrainingSet = xml ? xml : "";
    return gEngine->lastTrainingSet.find("<vGridTraining") != std::string::npos;
}
inline const char* getTraining(uint32_t) { return gEngine->trainingXml.c_str(); }
inline void setSymbologyField(uint32_t slot, uint32_t bits) { gEngine->symbols[slotOf(slot)] = bits; }
inline uint32_t getSymbologyField(uint32_t slot) { return gEngine->symbols[slotOf(slot)]; }
inline void setPostal(uint32_t slot, uint32_t type, bool a, bool b, bool c) {
    // The type and the three flags are packed into one string for easy comparison: type 2 with
    // true, false, true is stored as 2101.
    gEngine->postal.push_back({slot, std::to_string(type) + (a ? "1" : "0") + (b ? "1" : "0") + (c ? "1" : "0")});
}
inline void preProcess(uint8_t*, int32_t, int32_t, int32_t, int32_t, int32_t) { ++gEngine->preProcessCalls; }
inline void setDiscriminate() { ++gEngine->discriminateCalls; }
inline void decodeImage(uint8_t* pixels, int32_t stride, int32_t top, int32_t left, int32_t width, int32_t height) {
    // Recorded before the exit check, so a decode that is broken off still counts.
    gEngine->decodes.push_back({stride, top, left, width, height, gEngine->current});
    gEngine->lastPixels = pixels;
    // Copies from the start of the image, not of the window, through the window's last row. With
    // stride 640, top 150 and height 330 that is 640 x 480 bytes, all of which must exist in the
    // caller's buffer.
    if (pixels) gEngine->seen.assign(pixels, pixels + static_cast<size_t>(stride) * (top + height));
    for (size_t i = 0; i < gEngine->perImage.size(); i++) {
        const Symbol& s = gEngine->perImage[i];
        // Asked before each symbol. An exit drops the remaining symbols and also skips
        // duringDecode.
        if (zqInterface.ExitCheck()) return;
        // The report text is shared, so it is extended under the decoder lock, which is given back
        // before ip_PostDecode runs.
        zqInterface.Take();
        gZQReport += "<decode data=\"" + s.data + "\"/>";
        zqInterface.Give();
        // Data longer than the label buffer is cut there, and the length agrees with the cut text.
        // The report above still gets the whole string.
        size_t n = s.data.size() < sizeof gbPreQualLabelBuffer ? s.data.size() : sizeof gbPreQualLabelBuffer;
        memcpy(gbPreQualLabelBuffer, s.data.data(), n);
        // The label points into the shared buffer, which the next symbol overwrites. Everything in
        // it has to be set before the ip_PostDecode call.
        Label.pData = gbPreQualLabelBuffer;
        Label.length = static_cast<uint32_t>(n);
        Label.symbology = s.symbology;
        Label.aimId = s.aim;
        Label.aimModifier = s.modifier;
        Label.decodeSeq = ++gEngine->decodeSeq;
        ip_PostDecode();
        if (gEngine->afterSymbol) gEngine->afterSymbol(i);
    }
    // Runs once per completed decode, even if no symbols were configured.
    if (gEngine->duringDecode) gEngine->duringDecode();
}
inline const char* getTimingReport() { return "<zqTime total=\"1\"/>"; }
inline const char* dumpState() { return "fake engine state"; }
}  // namespace fn

// Loads the double as the loader loads an engine: the interface emptied with the
// decoder lock, the exit check, then every entry the engine fills.
inline void installFakeEngine(FakeEngine* engine) {
    // Must come first, because setConfiguration below already works through this pointer.
    gEngine = engine;
    // Emptying the interface has to precede the InitCall lines, or it would drop their entries.
    zqInterface.Reset(DecoderTake, DecoderGive);
    zqInterface.InitCall(reinterpret_cast<void*>(exitCurrentIPLoop), "ExitCheck");
    struct E { void* f; const char* name; };
    const E entries[] = {
        {reinterpret_cast<void*>(fn::getPartNumber), "GetPartNumber"},
        {reinterpret_cast<void*>(fn::setConfigurationIndex), "SetConfigurationIndex"},
        {reinterpret_cast<void*>(fn::setConfiguration), "SetConfiguration"},
        {reinterpret_cast<void*>(fn::getConfiguration), "GetConfiguration"},
        {reinterpret_cast<void*>(fn::setNamedAttribute), "SetNamedAttribute"},
        {reinterpret_cast<void*>(fn::getNamedAttribute), "GetNamedAttribute"},
        {reinterpret_cast<void*>(fn::isOptimized), "IsOptimized"},
        {reinterpret_cast<void*>(fn::setOptimizingStatus), "SetOptimizingStatus"},
        {reinterpret_cast<void*>(fn::setOptimization), "SetOptimization"},
        {reinterpret_cast<void*>(fn::getOptimization), "GetOptimization"},
        {reinterpret_cast<void*>(fn::isTrained), "IsTrained"},
        {reinterpret_cast<void*>(fn::setTrainingStatus), "SetTrainingStatus"},
        {reinterpret_cast<void*>(fn::setTraining), "SetTraining"},
        {reinterpret_cast<void*>(fn::getTraining), "GetTraining"},
        {reinterpret_cast<void*>(fn::setSymbologyField), "SetSymbologyField"},
        {reinterpret_cast<void*>(fn::getSymbologyField), "GetSymbologyField"},
        {reinterpret_cast<void*>(fn::setPostal), "SetPostal"},
        {reinterpret_cast<void*>(fn::preProcess), "PreProcess"},
        {reinterpret_cast<void*>(fn::setDiscriminate), "SetDiscriminate"},
        {reinterpret_cast<void*>(fn::decodeImage), "DecodeImage"},
        {reinterpret_cast<void*>(fn::getTimingReport), "GetTimingReport"},
        {reinterpret_cast<void*>(fn::dumpState), "DumpState"},
    };
    for (const E& e : entries) zqInterface.InitCall(e.f, e.name);
    // Seeds slot 0 alone. The other slots have no attributes until the code under test gives them
    // a configuration.
    fn::setConfiguration(0, kDefaultDecoderConfiguration);
    engine->attr[0]["customFeatures.commandString"] = " ";
    // The seeding call above counted itself; tests start from zero.
    engine->setConfigCalls = 0;
}

inline void removeFakeEngine() {
    // The entries go first, then the pointer they use. The engine itself is not touched, as it is
    // often a local of a test body that has already ended.
    zqInterface.Reset(nullptr, nullptr);
    gEngine = nullptr;
}

// The objects start-up creates for the grabber, the reader and image processing, the
// engine, and "t_ip" resumed as the reader's start does (call from the test's task).
// The card's module choice decides what "t_ip" loads first: DecodeTest writes "none",
// so that the double installed here stays the engine.
inline void startImageTask(FakeEngine* engine) {
    ioDefPathSet("/sd0:0");   // as the board's start-up sets it
    char error[128] = "";
    // A failed step returns from this function with the text left in error, and the image task is
    // then not resumed.
    ASSERT_EQ(Initialize_Application_Synchronization(error), 0) << error;
    ASSERT_EQ(InitFrameGrabber_OS(error), 0) << error;
    ASSERT_EQ(NU_Create_Event_Group(&event_reader, "ev_rdr"), 0);
    ASSERT_EQ(InitIP_OS(error), 0) << error;
    installFakeEngine(engine);
    // Last on purpose: once it runs, the task may use any of the objects and the engine set up
    // above.
    TASK_Resume(&task_ip);
}

// What the grabber does with a captured frame.
inline void handOver(stImageInfo* image) {
    // The lock is held over both steps, so that queue and semaphore change together for tasks that
    // take it.
    TaskLockVariable_Take();
    // The message is the pointer, not the image, so the image must stay alive until it has been
    // processed.
    qSend(&que_ImageFull, &image, NU_PTR_WORDS);
    // Released after the message is queued, so that a task woken by it finds the image there.
    SEM_Release(&sem_ipImage);
    TaskLockVariable_Give();
}

// The next image the image task finished, or null.
inline stImageInfo* processedImage() {
    stImageInfo* image = nullptr;
    // The timeout of 0 means no waiting: null says that nothing is finished yet, and callers have
    // to poll.
    return qReceive(&que_ImageRecord, &image, NU_PTR_WORDS, nullptr, 0) ? image : nullptr;
}

// The kernel, an SD card folder mounted as "/sd0:0" and the console log in a file.
class DecodeTest : public vxtest::KernelTest {
protected:
    fs::path root_;
    int logFd_ = -1;

    void SetUp() override {
        vxtest::KernelTest::SetUp();
        // mkdtemp writes the final name into this array, so it cannot be a string constant.
        char tmpl[] = "/tmp/decodeXXXXXX";
        root_ = mkdtemp(tmpl);
        fs::create_directories(root_ / "sd0" / "Config");
        fs::create_directories(root_ / "sd0" / "Firmware" / "Modules");
        std::ofstream(root_ / "sd0" / "Firmware" / "Modules" / "loadDecoder") << "none";
        ASSERT_EQ(vxIoMountVolume("/sd0:0", (root_ / "sd0").c_str()), 0);
        // The log lies beside the sd0 folder, not in it, so it does not appear on the mounted
        // card.
        logFd_ = open((root_ / "console.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (logFd_ >= 0) logFdSet(logFd_);
    }

    void TearDown() override {
        removeFakeEngine();
        // The kernel goes down while the log descriptor is still open, so that output during
        // shutdown has somewhere to go. The folder is removed last.
        vxtest::KernelTest::TearDown();
        if (logFd_ >= 0) close(logFd_);
        vxIoReset();
        fs::remove_all(root_);
    }

    // Reads the file through its own handle from the beginning, so it can be called repeatedly
    // while logging goes on. A file that cannot be opened gives an empty string.
    std::string consoleLog() {
        std::string s;
        FILE* f = fopen((root_ / "console.log").c_str(), "rb");
        if (!f) return s;
        char b[4096];
        size_t n;
        while ((n = fread(b, 1, sizeof b, f)) > 0) s.append(b, n);
        fclose(f);
        return s;
    }

    void run(const std::function<void()>& body) { runTask(100, body); }
};

}  // namespace decodetest
