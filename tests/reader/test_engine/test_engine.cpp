// A small decoding engine for the loader tests: reports one fixed Code 128 symbol per
// image through Label, gbPreQualLabelBuffer, gZQReport and ip_PostDecode, and keeps a
// configuration text per slot. Built in variants:
//   TEST_ENGINE_INIT_FAILS  registers GetPartNumber, then reports failure
//   TEST_ENGINE_NO_ENTRY    exports no InitDecoderInterface
// The test reads the counters below by name from the system symbol table.
#include <cstdint>
#include <cstring>
#include <string>

#include "reader/base64_rc4.h"
#include "reader/decode_pass.h"
#include "reader/decoder_api.h"
#include "reader/image_task.h"
#include "reader/read_cycle.h"
#include "reader/read_cycle_records.h"
#include "runtime/clock.h"
#include "settings/ram_para.h"

extern "C" {
int testEngineConfigCalls = 0;       // SetConfiguration calls
int testEngineOptimizationCalls = 0;
int testEngineTrainingCalls = 0;
int testEngineDecodeCalls = 0;
int testEngineInitCalls = 0;
// Where the engine found the application's records.
const void* testEngineCycleInfo = &gReadCycleInfo;
const void* testEngineCycleParam = &gReadCycleParam;
const void* testEngineRamPara = &gRamPara;
}

namespace {

decoderInterface* gApi = nullptr;
ZQ_TAKE_FN gTake = nullptr;
ZQ_GIVE_FN gGive = nullptr;
std::string gConfig[3];
uint32_t gCurrent = 0;
std::string gText;

const char kSymbol[] = "TEST-128";

uint32_t slotOf(uint32_t slot) { return slot > 2 ? gCurrent : slot; }

const char* getPartNumber() { return "TE-0001-A"; }
[[maybe_unused]] void setConfigurationIndex(uint32_t slot) {
    if (slot <= 2) gCurrent = slot;
}
[[maybe_unused]] int setConfiguration(uint32_t slot, const char* xml) {
    ++testEngineConfigCalls;
    gConfig[slotOf(slot)] = xml ? xml : "";
    return 1;
}
[[maybe_unused]] const char* getConfiguration(uint32_t slot) {
    gText = gConfig[slotOf(slot)];
    return gText.c_str();
}
[[maybe_unused]] int setOptimization(const char* xml, uint32_t) {
    ++testEngineOptimizationCalls;
    return xml ? 1 : 0;
}
[[maybe_unused]] int setTraining(const char* xml, uint32_t) {
    ++testEngineTrainingCalls;
    return xml ? 1 : 0;
}

// The failing variant registers only the part number.
[[maybe_unused]] void decodeImage(uint8_t*, int32_t, int32_t, int32_t, int32_t, int32_t) {
    ++testEngineDecodeCalls;
    if (gApi && gApi->ExitCheck()) return;
    if (gTake) gTake();
    gZQReport += "<decode dId=\"1\" type=\"Code128\" data=\"TEST-128\"/>";
    if (gGive) gGive();
    size_t n = std::strlen(kSymbol);
    std::memcpy(gbPreQualLabelBuffer, kSymbol, n);
    Label.pData = gbPreQualLabelBuffer;
    Label.length = static_cast<uint32_t>(n);
    Label.symbology = ZQ_SYM_CODE128;
    Label.aimId = 'C';
    Label.aimModifier = '0';
    Label.decodeSeq = static_cast<uint32_t>(testEngineDecodeCalls);
    INT_TIME_UNIT now;
    JovGetClock(now);
    glastDecodeTime = 1234;
    ip_PostDecode();
}

// The enciphered, encoded block an engine keeps in its optimization XML.
[[maybe_unused]] const char* dumpState() {
    static std::string text;
    std::string block = rc4Encode(reinterpret_cast<const unsigned char*>("block"), 5, 77);
    text = base64_encode(reinterpret_cast<const unsigned char*>(block.data()), static_cast<unsigned>(block.size()));
    text = base64_decode(text) == block ? rc4Encode(block, 77) + ":" + text : "";
    return text.c_str();
}

}  // namespace

#ifdef TEST_ENGINE_NO_ENTRY
#define ENTRY_NAME InitDecoderInterfaceMissing
#else
#define ENTRY_NAME InitDecoderInterface
#endif

extern "C" int ENTRY_NAME(decoderInterface* api) {
    ++testEngineInitCalls;
    if (!api) return -1;
    gApi = api;
    gTake = reinterpret_cast<ZQ_TAKE_FN>(api->RetrieveCall("Take"));
    gGive = reinterpret_cast<ZQ_GIVE_FN>(api->RetrieveCall("Give"));
    api->InitCall(reinterpret_cast<void*>(getPartNumber), "GetPartNumber");
#ifdef TEST_ENGINE_INIT_FAILS
    return -2;
#else
    api->InitCall(reinterpret_cast<void*>(setConfigurationIndex), "SetConfigurationIndex");
    api->InitCall(reinterpret_cast<void*>(setConfiguration), "SetConfiguration");
    api->InitCall(reinterpret_cast<void*>(getConfiguration), "GetConfiguration");
    api->InitCall(reinterpret_cast<void*>(setOptimization), "SetOptimization");
    api->InitCall(reinterpret_cast<void*>(setTraining), "SetTraining");
    api->InitCall(reinterpret_cast<void*>(decodeImage), "DecodeImage");
    api->InitCall(reinterpret_cast<void*>(dumpState), "DumpState");
    return 0;
#endif
}
