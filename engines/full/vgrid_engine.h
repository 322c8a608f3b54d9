// The full decoding engine's decoder object: the three configuration slots, the
// optimizing and training state, the timing of a pass, and the decode pass itself.
//
// How a pass works. DecodeImage scans the window for busy regions (symbol_locator.h),
// and gives each region a first look: the region stretched to the full grey range and
// handed to zxing-cpp, restricted to the current slot's symbologies, in the polarity
// its ground suggests (with the CPU released: the decode touches no shared state).
// Regions still unread then get the further tries (bars from averaged scan lines, the
// other polarity, the region enlarged or at half scale, symbol_reader.h) while one
// budget for the pass lasts. The slot's own rules (length ranges, check digits,
// start/stop characters, add-ons) apply to each read, and each symbol is reported
// through Label, gZQReport and ip_PostDecode. The pass stops when "Number of Labels"
// symbols are found and the cycle's good read is latched, or when ExitCheck says so.
//
// Concurrency: the configuration calls come from the command and process tasks while a
// pass may run on "t_ip". The board has one CPU and engine code runs only while its
// task holds it, so a pass takes a copy of its slot at the start and works on that;
// nothing shared is touched while the CPU is released.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine_config.h"
#include "symbol_locator.h"

class decoderInterface;

namespace vgrid {

// What the optimizing and training passes keep of their symbol.
struct HeldSymbol {
    bool held = false;
    uint8_t symbology = 0;
    uint8_t aimId = 0;
    uint8_t aimModifier = 0;
    uint32_t length = 0;
    int32_t angle = 0;
    int32_t contrast = 0;
    int32_t ppeTenths = 0;
    int32_t corners[8] = {};
};

class Engine {
public:
    explicit Engine(decoderInterface* api);

    const char* GetPartNumber() const { return partNumber_.c_str(); }
    void SetConfigurationIndex(uint32_t slot);
    int SetConfiguration(uint32_t slot, const char* xml);
    const char* GetConfiguration(uint32_t slot);
    int SetNamedAttribute(uint32_t slot, const char* name, const char* value);
    const char* GetNamedAttribute(uint32_t slot, const char* name, int mode);
    bool IsOptimized() const { return optimized_.held; }
    void SetOptimizingStatus(bool on) { optimizing_ = on; }
    int SetOptimization(const char* xml);
    const char* GetOptimization();
    bool IsTrained() const { return trained_.held; }
    void SetTrainingStatus(bool on) { training_ = on; }
    int SetTraining(const char* xml);
    const char* GetTraining();
    void ProcessStart();
    void ProcessEnd();
    void SetSymbologyField(uint32_t slot, uint32_t bits);
    uint32_t GetSymbologyField(uint32_t slot);
    void MergeSymbologyConfiguration(int32_t dest, int32_t source);
    void SetPostal(uint32_t slot, uint32_t type, bool postnet, bool planet, bool intelligentMail);
    void PreProcess(uint8_t* pixels, int32_t stride, int32_t top, int32_t left, int32_t width, int32_t height);
    void SetDiscriminate() { discriminate_ = true; }
    void DecodeImage(uint8_t* pixels, int32_t stride, int32_t top, int32_t left, int32_t width, int32_t height);
    const char* GetTimingReport();
    const char* DumpState();

    ConfigTree& Slot(uint32_t slot) { return slots_[Resolve(slot)]; }
    uint32_t CurrentSlot() const { return current_; }

private:
    struct Pass;
    uint32_t Resolve(uint32_t slot) const { return slot > 2 ? current_ : slot; }
    uint32_t ElapsedUs() const;
    void Report(Pass& pass, const void* result, const double* corners, bool reverse, uint32_t decodeUs);
    std::string HeldXml(const char* root, const char* locate, const char* score, const char* data,
                        const HeldSymbol& held, int seed) const;
    int LoadHeld(const char* xml, const char* root, const char* data, int seed, HeldSymbol& held);

    decoderInterface* api_;
    void (*take_)();
    void (*give_)();
    std::string partNumber_;
    ConfigTree slots_[kSlots];
    uint32_t current_ = 0;
    bool optimizing_ = false, training_ = false, discriminate_ = false;
    HeldSymbol optimized_, trained_;
    uint32_t decodeSeq_ = 0;
    // Pass timing, microseconds from ProcessStart.
    bool passOpen_ = false;
    uint64_t passStartUs_ = 0;
    uint32_t totalUs_ = 0, preProcessUs_ = 0, searchUs_ = 0, linearUs_ = 0, matrixUs_ = 0;
    uint32_t lastFound_ = 0;
    SymbolLocator locator_;
    // Texts handed out, one per kind of call.
    std::string configText_, attrText_, optText_, trainText_, timingText_, dumpText_;
};

}  // namespace vgrid
