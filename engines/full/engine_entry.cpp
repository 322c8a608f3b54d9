// The module's one exported entry and the functions it stores into the application's
// interface table. The table holds plain functions, so each forwards to the single
// decoder object.
#include <memory>

#include "reader/decoder_api.h"
#include "vgrid_engine.h"

namespace {

// The single engine behind the whole table, owned here. It is null until InitDecoderInterface has
// returned 0, and the forwarders below dereference it without a check, so a table function may be
// called only after a successful initialisation.
std::unique_ptr<vgrid::Engine> gEngine;

const char* VgGetPartNumber() { return gEngine->GetPartNumber(); }
void VgSetConfigurationIndex(uint32_t slot) { gEngine->SetConfigurationIndex(slot); }
int VgSetConfiguration(uint32_t slot, const char* xml) { return gEngine->SetConfiguration(slot, xml); }
const char* VgGetConfiguration(uint32_t slot) { return gEngine->GetConfiguration(slot); }
int VgSetNamedAttribute(uint32_t slot, const char* name, const char* value) {
    return gEngine->SetNamedAttribute(slot, name, value);
}
const char* VgGetNamedAttribute(uint32_t slot, const char* name, int mode) {
    return gEngine->GetNamedAttribute(slot, name, mode);
}
bool VgIsOptimized() { return gEngine->IsOptimized(); }
void VgSetOptimizingStatus(bool on) { gEngine->SetOptimizingStatus(on); }
// The second argument only fills out the function's signature; it is dropped, and the engine
// receives the text alone. VgGetOptimization, VgSetTraining and VgGetTraining drop their slot-like
// argument in the same way.
int VgSetOptimization(const char* xml, uint32_t) { return gEngine->SetOptimization(xml); }
const char* VgGetOptimization(uint32_t) { return gEngine->GetOptimization(); }
bool VgIsTrained() { return gEngine->IsTrained(); }
void VgSetTrainingStatus(bool on) { gEngine->SetTrainingStatus(on); }
int VgSetTraining(const char* xml, uint32_t) { return gEngine->SetTraining(xml); }
const char* VgGetTraining(uint32_t) { return gEngine->GetTraining(); }
void VgProcessStart(void*) { gEngine->ProcessStart(); }
void VgProcessEnd() { gEngine->ProcessEnd(); }
void VgSetSymbologyField(uint32_t slot, uint32_t bits) { gEngine->SetSymbologyField(slot, bits); }
uint32_t VgGetSymbologyField(uint32_t slot) { return gEngine->GetSymbologyField(slot); }
void VgMergeSymbologyConfiguration(int32_t dest, int32_t source) { gEngine->MergeSymbologyConfiguration(dest, source); }
void VgSetPostal(uint32_t slot, uint32_t type, bool postnet, bool planet, bool intelligentMail) {
    gEngine->SetPostal(slot, type, postnet, planet, intelligentMail);
}
// The order is top before left, then width before height, here and in VgDecodeImage. All of them
// are int32_t, so a swapped pair would compile without a word.
void VgPreProcess(uint8_t* pixels, int32_t stride, int32_t top, int32_t left, int32_t width, int32_t height) {
    gEngine->PreProcess(pixels, stride, top, left, width, height);
}
void VgSetDiscriminate() { gEngine->SetDiscriminate(); }
void VgDecodeImage(uint8_t* pixels, int32_t stride, int32_t top, int32_t left, int32_t width, int32_t height) {
    gEngine->DecodeImage(pixels, stride, top, left, width, height);
}
const char* VgGetTimingReport() { return gEngine->GetTimingReport(); }
const char* VgDumpState() { return gEngine->DumpState(); }

// A template, so that functions of any signature can be stored. The cast to void* erases that
// signature: whoever calls through the table must use exactly the parameter and return types of
// the function above, and the compiler can't check it.
template <typename F>
void Store(decoderInterface* api, F function, const char* name) {
    api->InitCall(reinterpret_cast<void*>(function), name);
}

}  // namespace

// Returns 0 once the table is filled, -1 for a null table or when the engine can't be allocated.
// The old engine is destroyed before anything else, so a repeated call starts afresh, and a call
// with null just releases the engine and leaves none behind.
extern "C" __attribute__((visibility("default"))) int InitDecoderInterface(decoderInterface* api) {
    gEngine.reset();
    if (!api) return -1;
    // The nothrow form gives null when memory for the object runs out, which the next line turns
    // into -1.
    gEngine.reset(new (std::nothrow) vgrid::Engine(api));
    if (!gEngine) return -1;
    // Storing starts only when the engine exists, so a stored function has an object to forward
    // to. Each name must stay paired with its own function, as Store accepts any combination.
    Store(api, &VgGetPartNumber, "GetPartNumber");
    Store(api, &VgSetConfigurationIndex, "SetConfigurationIndex");
    Store(api, &VgSetConfiguration, "SetConfiguration");
    Store(api, &VgGetConfiguration, "GetConfiguration");
    Store(api, &VgSetNamedAttribute, "SetNamedAttribute");
    Store(api, &VgGetNamedAttribute, "GetNamedAttribute");
    Store(api, &VgIsOptimized, "IsOptimized");
    Store(api, &VgSetOptimizingStatus, "SetOptimizingStatus");
    Store(api, &VgSetOptimization, "SetOptimization");
    Store(api, &VgGetOptimization, "GetOptimization");
    Store(api, &VgIsTrained, "IsTrained");
    Store(api, &VgSetTrainingStatus, "SetTrainingStatus");
    Store(api, &VgSetTraining, "SetTraining");
    Store(api, &VgGetTraining, "GetTraining");
    Store(api, &VgProcessStart, "ProcessStart");
    Store(api, &VgProcessEnd, "ProcessEnd");
    Store(api, &VgSetSymbologyField, "SetSymbologyField");
    Store(api, &VgGetSymbologyField, "GetSymbologyField");
    Store(api, &VgMergeSymbologyConfiguration, "MergeSymbologyConfiguration");
    Store(api, &VgSetPostal, "SetPostal");
    Store(api, &VgPreProcess, "PreProcess");
    Store(api, &VgSetDiscriminate, "SetDiscriminate");
    Store(api, &VgDecodeImage, "DecodeImage");
    Store(api, &VgGetTimingReport, "GetTimingReport");
    Store(api, &VgDumpState, "DumpState");
    return 0;
}
