/*
 * Routes calls to the decoding engine through a table of function pointers that is filled by name
 * and read by slot number. Reset names the slots and installs take and give; the other functions
 * arrive through InitCall. A wrapper whose slot is still empty does nothing, or returns 0, false
 * or an empty text, so callers need no check of their own. Separately from the table, DecoderTake
 * and DecoderGive guard work shared with the engine by one mutex. The free functions at the end
 * apply the wrappers to the user slot.
 */
#include "reader/decoder_api.h"

#include <vxWorks.h>

#include <taskLib.h>

#include <cstdio>
#include <new>
#include <cstring>

#include "runtime/csema.h"
#include "vx/shell.h"

namespace {

// The entry names in table order; the index of each is its slot in m_entries.
enum Slot {
    // The order must match kEntryNames line by line, because wrappers fetch by this number while
    // InitCall stores by name. The five decode events must also stay together in this order, as
    // DecodeEvent computes their slots from the event kind.
    E_Take, E_Give, E_ExitCheck, E_GetPartNumber, E_SetConfigurationIndex, E_SetConfiguration,
    E_GetConfiguration, E_SetNamedAttribute, E_GetNamedAttribute, E_IsOptimized,
    E_SetOptimizingStatus, E_SetOptimization, E_GetOptimization, E_IsTrained,
    E_SetTrainingStatus, E_SetTraining, E_GetTraining, E_ProcessStart, E_ProcessEnd,
    E_SetSymbologyField, E_GetSymbologyField, E_MergeSymbologyConfiguration, E_SetPostal,
    E_PreProcess, E_SetDiscriminate, E_DecodeImage, E_GetTimingReport, E_GenericDecodeEvent,
    E_Code128DecodeEvent, E_Code39DecodeEvent, E_I2of5DecodeEvent, E_UPCDecodeEvent,
    E_DumpState, E_Count
};

// A name added here needs its enumerator at the same position. The static_assert in the
// constructor compares only the number of entries, so two swapped names would still compile and
// send calls to the wrong function.
const char* const kEntryNames[E_Count] = {
    "Take", "Give", "ExitCheck", "GetPartNumber", "SetConfigurationIndex", "SetConfiguration",
    "GetConfiguration", "SetNamedAttribute", "GetNamedAttribute", "IsOptimized",
    "SetOptimizingStatus", "SetOptimization", "GetOptimization", "IsTrained",
    "SetTrainingStatus", "SetTraining", "GetTraining", "ProcessStart", "ProcessEnd",
    "SetSymbologyField", "GetSymbologyField", "MergeSymbologyConfiguration", "SetPostal",
    "PreProcess", "SetDiscriminate", "DecodeImage", "GetTimingReport", "GenericDecodeEvent",
    "Code128DecodeEvent", "Code39DecodeEvent", "I2of5DecodeEvent", "UPCDecodeEvent",
    "DumpState",
};

const char* tf(bool b) { return b ? "true" : "false"; }
// A text for the debug lines and for callers that read what they get.
const char* txt(const char* s) { return s ? s : ""; }
// Keeps the low 32 bits, enough for the eight hex digits of the debug lines.
unsigned addr32(const void* p) { return static_cast<unsigned>(reinterpret_cast<uintptr_t>(p)); }

}  // namespace

// One flag for every decoderAPI object, which is why ToggleDebug can be called without an
// instance.
uint8_t decoderAPI::m_debug = 0;

decoderAPI::decoderAPI() {
    static_assert(static_cast<int>(NUM_ENTRIES) == static_cast<int>(E_Count), "one entry per name");
    // With both pointers null the object is usable at once: the slots have their names and the
    // wrappers fall back to their defaults until functions are installed.
    Reset(nullptr, nullptr);
}

decoderAPI::~decoderAPI() {}

// Drops every installed function, not just take and give, so the rest of the table must be
// installed again afterwards. The names have to be in place before InitCall runs, since it finds a
// slot by comparing them.
void decoderAPI::Reset(ZQ_TAKE_FN take, ZQ_GIVE_FN give) {
    for (int i = 0; i < NUM_ENTRIES; ++i) m_entries[i] = Entry{nullptr, nullptr};
    for (int i = 0; i < NUM_ENTRIES; ++i) m_entries[i].name = kEntryNames[i];
    InitCall(reinterpret_cast<void*>(take), "Take");
    InitCall(reinterpret_cast<void*>(give), "Give");
}

// Returns 1 when the name is in the table and 0 when it is unknown or null, in which case nothing
// changes. Installing again replaces the earlier function, and a null function empties the slot.
// The pointer's type is not checked: it must have the signature that the matching wrapper casts
// to.
int decoderAPI::InitCall(void* function, const char* name) {
    if (!name) return 0;
    for (Entry& e : m_entries) {
        if (e.name && std::strcmp(e.name, name) == 0) {
            e.function = function;
            return 1;
        }
    }
    return 0;
}

// Null is returned both for an unknown name and for a known one with nothing installed.
void* decoderAPI::RetrieveCall(const char* name) {
    if (!name) return nullptr;
    for (const Entry& e : m_entries)
        if (e.name && std::strcmp(e.name, name) == 0) return e.function;
    return nullptr;
}

int decoderAPI::ExitCheck() {
    auto f = reinterpret_cast<ZQ_EXITCHECK_FN>(Fn(E_ExitCheck));
    int r = f ? f() : 0;
    if (m_debug) printf("\r\nZQ::ExitCheck = %d", r);
    return r;
}

void decoderAPI::Take() {
    auto f = reinterpret_cast<ZQ_TAKE_FN>(Fn(E_Take));
    // Printed before the call, so the line appears even if the engine's take has to wait.
    if (m_debug) printf("\r\nZQ::Take");
    if (f) f();
}

void decoderAPI::Give() {
    auto f = reinterpret_cast<ZQ_GIVE_FN>(Fn(E_Give));
    if (m_debug) printf("\r\nZQ::Give");
    if (f) f();
}

const char* decoderAPI::GetPartNumber() {
    auto f = reinterpret_cast<ZQ_GETPARTNUMBER_FN>(Fn(E_GetPartNumber));
    if (m_debug) printf("\r\ndecoderAPI::GetPartNumber\r\n");
    // A null from the engine becomes an empty text, so callers can read the result without testing
    // it. The other text getters do the same.
    return f ? txt(f()) : "";
}

void decoderAPI::SetConfigurationIndex(uint32_t slot) {
    auto f = reinterpret_cast<ZQ_SETCONFIGURATIONINDEX_FN>(Fn(E_SetConfigurationIndex));
    if (m_debug) printf("\r\nZQ::SetConfigurationIndex %d", static_cast<int>(slot));
    if (f) f(slot);
}

// The result is the engine's own, or 0 when no function is installed.
int decoderAPI::SetConfiguration(uint32_t slot, const char* xml) {
    auto f = reinterpret_cast<ZQ_SETCONFIGURATION_FN>(Fn(E_SetConfiguration));
    if (m_debug) printf("\r\nZQ::SetConfiguration index = %d\r\n%s\r\n", static_cast<int>(slot), txt(xml));
    return f ? f(slot, xml) : 0;
}

// Hands on the engine's pointer without copying the text. zqProcessImage passes it straight to
// SetConfiguration to copy the user slot into the work slot.
const char* decoderAPI::GetConfiguration(uint32_t slot) {
    auto f = reinterpret_cast<ZQ_GETCONFIGURATION_FN>(Fn(E_GetConfiguration));
    if (m_debug)
        printf("\r\nZQ::GetConfiguration index = %d\r\n%s\r\n", static_cast<int>(slot), f ? txt(f(slot)) : "");
    return f ? txt(f(slot)) : "";
}

int decoderAPI::SetNamedAttribute(uint32_t slot, const char* name, const char* value) {
    auto f = reinterpret_cast<ZQ_SETNAMEDATTRIBUTE_FN>(Fn(E_SetNamedAttribute));
    if (m_debug)
        printf("\r\nZQ::SetNamedAttribute index = %d %s = %s", static_cast<int>(slot), txt(name), txt(value));
    return f ? f(slot, name, value) : 0;
}

// The text belongs to the engine and is not copied here. The getDecoderParameter service makes
// copies for callers that need to hold several answers at once.
const char* decoderAPI::GetNamedAttribute(uint32_t slot, const char* name, int mode) {
    auto f = reinterpret_cast<ZQ_GETNAMEDATTRIBUTE_FN>(Fn(E_GetNamedAttribute));
    if (m_debug)
        printf("\r\nZQ::GetNamedAttribute index = %d mode = %d %s = %s", static_cast<int>(slot), mode,
               txt(name), f ? txt(f(slot, name, mode)) : "");
    return f ? txt(f(slot, name, mode)) : "";
}

bool decoderAPI::IsOptimized() {
    auto f = reinterpret_cast<ZQ_ISOPTIMIZED_FN>(Fn(E_IsOptimized));
    if (m_debug) printf("\r\nZQ::IsOptimized = %s", tf(f ? f() : false));
    return f ? f() : false;
}

void decoderAPI::SetOptimizingStatus(bool on) {
    auto f = reinterpret_cast<ZQ_SETOPTIMIZINGSTATUS_FN>(Fn(E_SetOptimizingStatus));
    if (m_debug) printf("\r\nZQ::SetOptimizingStatus = %s", tf(on));
    if (f) f(on);
}

int decoderAPI::SetOptimization(uint32_t slot, const char* xml) {
    auto f = reinterpret_cast<ZQ_SETOPTIMIZATION_FN>(Fn(E_SetOptimization));
    if (m_debug) printf("\r\nZQ::SetOptimization index = %d\r\n%s\r\n", static_cast<int>(slot), txt(xml));
    // The engine's function takes the text first and the slot second, the reverse of this wrapper
    // and of SetConfiguration.
    return f ? f(xml, slot) : 0;
}

const char* decoderAPI::GetOptimization(uint32_t slot) {
    auto f = reinterpret_cast<ZQ_GETOPTIMIZATION_FN>(Fn(E_GetOptimization));
    if (m_debug)
        printf("\r\nZQ::GetOptimization index = %d\r\n%s\r\n", static_cast<int>(slot), f ? txt(f(slot)) : "");
    return f ? txt(f(slot)) : "";
}

bool decoderAPI::IsTrained() {
    auto f = reinterpret_cast<ZQ_ISTRAINED_FN>(Fn(E_IsTrained));
    if (m_debug) printf("\r\nZQ::IsTrained = %s", tf(f ? f() : false));
    return f ? f() : false;
}

void decoderAPI::SetTrainingStatus(bool on) {
    auto f = reinterpret_cast<ZQ_SETTRAININGSTATUS_FN>(Fn(E_SetTrainingStatus));
    if (m_debug) printf("\r\nZQ::SetTrainingStatus = %s", tf(on));
    if (f) f(on);
}

int decoderAPI::SetTraining(uint32_t slot, const char* xml) {
    auto f = reinterpret_cast<ZQ_SETTRAINING_FN>(Fn(E_SetTraining));
    if (m_debug) printf("\r\nZQ::SetTraining index = %d\r\n%s\r\n", static_cast<int>(slot), txt(xml));
    // Text first and slot second here too, as for SetOptimization.
    return f ? f(xml, slot) : 0;
}

const char* decoderAPI::GetTraining(uint32_t slot) {
    auto f = reinterpret_cast<ZQ_GETTRAINING_FN>(Fn(E_GetTraining));
    if (m_debug)
        printf("\r\nZQ::GetTraining index = %d\r\n%s\r\n", static_cast<int>(slot), f ? txt(f(slot)) : "");
    return f ? txt(f(slot)) : "";
}

// The record is passed as an untyped pointer, so the compiler cannot check that it is an image
// record. zqProcessImage calls this ahead of the other engine calls of a pass.
void decoderAPI::ProcessStart(void* imageRecord) {
    auto f = reinterpret_cast<ZQ_PROCESSSTART_FN>(Fn(E_ProcessStart));
    if (m_debug) printf("\r\nZQ::ProcessStart 0x%08X", addr32(imageRecord));
    if (f) f(imageRecord);
}

void decoderAPI::ProcessEnd() {
    auto f = reinterpret_cast<ZQ_PROCESSEND_FN>(Fn(E_ProcessEnd));
    if (m_debug) printf("\r\nZQ::ProcessEnd");
    if (f) f();
}

void decoderAPI::SetSymbologyField(uint32_t slot, uint32_t bits) {
    auto f = reinterpret_cast<ZQ_SETSYMBOLOGYFIELD_FN>(Fn(E_SetSymbologyField));
    if (m_debug)
        printf("\r\nZQ::SetSymbologyField index = %d bitField = %08X", static_cast<int>(slot), bits);
    if (f) f(slot, bits);
}

uint32_t decoderAPI::GetSymbologyField(uint32_t slot) {
    auto f = reinterpret_cast<ZQ_GETSYMBOLOGYFIELD_FN>(Fn(E_GetSymbologyField));
    if (m_debug)
        printf("\r\nZQ::GetSymbologyField index = %d bitField = %08X", static_cast<int>(slot),
               f ? f(slot) : 0u);
    return f ? f(slot) : 0;
}

// The slots are signed here, unlike in the other calls, and the destination comes first.
void decoderAPI::MergeSymbologyConfiguration(int32_t destSlot, int32_t sourceSlot) {
    auto f = reinterpret_cast<ZQ_MERGESYMBOLOGYCONFIGURATION_FN>(Fn(E_MergeSymbologyConfiguration));
    if (m_debug) printf("\r\nZQ::MergeSymbologyConfiguration dest = %d source = %d", destSlot, sourceSlot);
    if (f) f(destSlot, sourceSlot);
}

void decoderAPI::SetPostal(uint32_t slot, uint32_t postalType, bool postnet, bool planet,
                           bool intelligentMail) {
    auto f = reinterpret_cast<ZQ_SETPOSTAL_FN>(Fn(E_SetPostal));
    if (m_debug)
        printf("\r\nZQ::SetPostal index = %d type = %d postnet %s planet %s intelligent %s",
               static_cast<int>(slot), static_cast<int>(postalType), tf(postnet), tf(planet),
               tf(intelligentMail));
    if (f) f(slot, postalType, postnet, planet, intelligentMail);
}

// The row comes before the column but the width before the height. All are int32_t, so a swapped
// pair would compile without complaint; zqProcessImage passes the window as wr, wc, ww, wh.
void decoderAPI::PreProcess(uint8_t* pixels, int32_t stride, int32_t top, int32_t left, int32_t width,
                            int32_t height) {
    auto f = reinterpret_cast<ZQ_PREPROCESS_FN>(Fn(E_PreProcess));
    if (m_debug)
        printf("\r\nZQ::PreProcess pixels = 0x%08X stride = %d top = %d left = %d width = %d height = %d",
               addr32(pixels), stride, top, left, width, height);
    if (f) f(pixels, stride, top, left, width, height);
}

void decoderAPI::SetDiscriminate() {
    auto f = reinterpret_cast<ZQ_SETDISCRIMINATE_FN>(Fn(E_SetDiscriminate));
    if (m_debug) printf("\r\nZQ::SetDiscriminate");
    if (f) f();
}

// Has the same argument order as PreProcess. The window is not checked here, so the caller must
// keep it inside the pixel buffer; zqProcessImage also skips the call for an empty window or null
// pixels.
void decoderAPI::DecodeImage(uint8_t* pixels, int32_t stride, int32_t top, int32_t left, int32_t width,
                             int32_t height) {
    auto f = reinterpret_cast<ZQ_DECODEIMAGE_FN>(Fn(E_DecodeImage));
    if (m_debug)
        printf("\r\nZQ::DecodeImage pixels = 0x%08X stride = %d top = %d left = %d width = %d height = %d",
               addr32(pixels), stride, top, left, width, height);
    if (f) f(pixels, stride, top, left, width, height);
}

// ReportCloseZQReport appends this text just before the closing pass tag, so it has to be XML that
// fits inside that element. An empty result leaves the element valid.
const char* decoderAPI::GetTimingReport() {
    auto f = reinterpret_cast<ZQ_GETTIMINGREPORT_FN>(Fn(E_GetTimingReport));
    if (m_debug) printf("\r\nZQ::GetTimingReport\r\n%s\r\n", f ? txt(f()) : "");
    return f ? txt(f()) : "";
}

int decoderAPI::DecodeEvent(int kind, const char* text) {
    if (m_debug) printf("\r\nZQ::DecodeEvent enAPI = %d %s", kind, txt(text));
    ZQ_DECODEEVENT_FN f = nullptr;
    if (kind > ZQ_EVENT_GENERIC && kind <= ZQ_EVENT_UPC)
        f = reinterpret_cast<ZQ_DECODEEVENT_FN>(Fn(E_GenericDecodeEvent + kind));
    // The generic handler takes kinds outside the range and symbologies with no handler of their
    // own. If it is missing too, the result is 0.
    if (!f) f = reinterpret_cast<ZQ_DECODEEVENT_FN>(Fn(E_GenericDecodeEvent));
    return f ? f(text) : 0;
}

// Prints no debug line of its own, unlike the other wrappers; the caller gets the text and decides
// where it goes.
const char* decoderAPI::DumpState() {
    auto f = reinterpret_cast<ZQ_DUMPSTATE_FN>(Fn(E_DumpState));
    return f ? txt(f()) : "";
}

void decoderAPI::ToggleDebug() {
    m_debug = !m_debug;
    printf(m_debug ? "Decoder Interface Debug on\r\n" : "Decoder Interface Debug off\r\n");
}

// Both are constructed at static initialisation, before any task can reach them.
Csema g_decoderAccess(CSEMA_MUTEX_INV);
decoderAPI zqInterface;

namespace {

// The board's kernel runs before static initialisation, this build's starts later, so
// a lock constructed without a kernel gets its semaphore on first use.
Csema& decoderLock() {
    if (!g_decoderAccess.Created()) {
        // The state is tested again with task switching off, because another task may have created
        // the semaphore between the first test and this point. The outer test spares later calls
        // the task lock.
        taskLock();
        if (!g_decoderAccess.Created()) {
            // The object is rebuilt in its own storage, so its address stays the same for code
            // that refers to g_decoderAccess by name. The old one must be destroyed first, and no
            // other task may run between the two steps.
            g_decoderAccess.~Csema();
            new (&g_decoderAccess) Csema(CSEMA_MUTEX_INV);
        }
        taskUnlock();
    }
    return g_decoderAccess;
}

}  // namespace

// Goes through decoderLock so that the first user, whichever it is, finds a created semaphore.
// Each take needs one give; ReportLock pairs them for a scope, early returns included.
void DecoderTake() { decoderLock().Take(-1); }
void DecoderGive() { decoderLock().Give(); }

// These helpers work on the user slot, the configuration that zqProcessImage copies for database
// entries. A change made here therefore reaches those passes as well, unless the entry overrides
// it.
int SetNamedAttribute(const char* name, const char* value) {
    return zqInterface.SetNamedAttribute(ZQ_SLOT_USER, name, value);
}

const char* GetNamedAttribute(const char* name, int mode) {
    return zqInterface.GetNamedAttribute(ZQ_SLOT_USER, name, mode);
}

void SetCurrentSymbolField(uint32_t bits) { zqInterface.SetSymbologyField(ZQ_SLOT_USER, bits); }
uint32_t GetCurrentSymbolField() { return zqInterface.GetSymbologyField(ZQ_SLOT_USER); }
bool GetTrainStatus() { return zqInterface.IsTrained(); }
bool GetOptimizeStatus() { return zqInterface.IsOptimized(); }
const char* GetDecoderPartNumber() { return zqInterface.GetPartNumber(); }

void DecoderDebug() { decoderAPI::ToggleDebug(); }
