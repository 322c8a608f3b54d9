// The interface object between the application and a decoding engine: the named
// entries, the wrappers' empty results, the argument order the engine receives, the
// debug lines, the decoder lock and the shell command.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "reader/decoder_api.h"
#include "reader/decoder_loader.h"
#include "runtime/csema.h"
#include "vx/shell.h"
#include "vx_test.h"

namespace {

// Puts recording functions in the place of a decoding engine and checks what passes through a
// decoderAPI object in both directions. Most fakes append one text line to gCalls and return a
// fixed value, so a test can compare the calls received with an expected list and the wrapper's
// answer with that value. The names listed here let a test sweep the whole table after a change to
// one entry. The debug switch is static and zqInterface is shared, so whatever a test changes in
// them has to be put back. The lock tests run inside kernel tasks, because they depend on
// priorities and blocking.
const char* const kNames[] = {
    "Take", "Give", "ExitCheck", "GetPartNumber", "SetConfigurationIndex", "SetConfiguration",
    "GetConfiguration", "SetNamedAttribute", "GetNamedAttribute", "IsOptimized",
    "SetOptimizingStatus", "SetOptimization", "GetOptimization", "IsTrained",
    "SetTrainingStatus", "SetTraining", "GetTraining", "ProcessStart", "ProcessEnd",
    "SetSymbologyField", "GetSymbologyField", "MergeSymbologyConfiguration", "SetPostal",
    "PreProcess", "SetDiscriminate", "DecodeImage", "GetTimingReport", "GenericDecodeEvent",
    "Code128DecodeEvent", "Code39DecodeEvent", "I2of5DecodeEvent", "UPCDecodeEvent",
    "DumpState",
};

// What the fake engine received, as one line per call.
std::vector<std::string> gCalls;
// The tests compare the complete vector, so an extra, missing or reordered call fails as well as a
// wrong argument.
void called(const std::string& s) { gCalls.push_back(s); }
// Building a std::string from a null pointer is undefined, so a null argument is turned into text
// that shows up in the recorded line.
std::string str(const char* s) { return s ? s : "(null)"; }

// The fakes that return text hand out string literals, whose storage outlives the call, so a test
// may compare the pointer's text afterwards.
const char* fGetPartNumber() { called("GetPartNumber"); return "PN-42"; }
void fSetConfigurationIndex(uint32_t s) { called("SetConfigurationIndex " + std::to_string(s)); }
// Returns 1 so that a passed-on result differs from the 0 the wrapper gives when its entry is
// empty.
int fSetConfiguration(uint32_t s, const char* x) { called("SetConfiguration " + std::to_string(s) + " " + str(x)); return 1; }
const char* fGetConfiguration(uint32_t) { called("GetConfiguration"); return "<cfg/>"; }
int fSetNamedAttribute(uint32_t s, const char* n, const char* v) {
    called("SetNamedAttribute " + std::to_string(s) + " " + str(n) + " " + str(v));
    return 1;
}
// Answers 16 for any name and slot; what a test learns about the arguments comes from the recorded
// line, with the mode last.
const char* fGetNamedAttribute(uint32_t s, const char* n, int m) {
    called("GetNamedAttribute " + std::to_string(s) + " " + str(n) + " " + std::to_string(m));
    return "16";
}
bool fIsOptimized() { called("IsOptimized"); return true; }
void fSetOptimizingStatus(bool on) { called(std::string("SetOptimizingStatus ") + (on ? "1" : "0")); }
// Takes the text first and the slot second, the reverse of the wrapper's own order. The result 7
// differs from the 9 of fSetTraining, so two entries swapped in the table would be noticed.
int fSetOptimization(const char* x, uint32_t s) { called("SetOptimization " + str(x) + " " + std::to_string(s)); return 7; }
const char* fGetOptimization(uint32_t) { called("GetOptimization"); return "<optimizing/>"; }
bool fIsTrained() { called("IsTrained"); return true; }
void fSetTrainingStatus(bool on) { called(std::string("SetTrainingStatus ") + (on ? "1" : "0")); }
int fSetTraining(const char* x, uint32_t s) { called("SetTraining " + str(x) + " " + std::to_string(s)); return 9; }
const char* fGetTraining(uint32_t) { called("GetTraining"); return "<training/>"; }
// The pointer is left out of the record because its value changes from run to run; the debug test
// checks the address instead.
void fProcessStart(void*) { called("ProcessStart"); }
void fProcessEnd() { called("ProcessEnd"); }
// The bit field is recorded in decimal, so expected lines need the converted number: 0xFFFFEFFF
// appears as 4294963199.
void fSetSymbologyField(uint32_t s, uint32_t b) { called("SetSymbologyField " + std::to_string(s) + " " + std::to_string(b)); }
// The answer 0x2a is 42 and appears as 0000002A in the debug line, which shows both the padding
// and the upper case.
uint32_t fGetSymbologyField(uint32_t s) { called("GetSymbologyField " + std::to_string(s)); return 0x2a; }
void fMerge(int32_t d, int32_t s) { called("Merge " + std::to_string(d) + " " + std::to_string(s)); }
// std::to_string promotes each bool to an int, so true, false, true is recorded as the three
// digits 101.
void fSetPostal(uint32_t s, uint32_t t, bool a, bool b, bool c) {
    called("SetPostal " + std::to_string(s) + " " + std::to_string(t) + " " + std::to_string(a) +
           std::to_string(b) + std::to_string(c));
}
// Records stride, top, left, width and height in the order received, so giving them different
// values reveals any two that are swapped.
void fPreProcess(uint8_t*, int32_t st, int32_t t, int32_t l, int32_t w, int32_t h) {
    called("PreProcess " + std::to_string(st) + " " + std::to_string(t) + " " + std::to_string(l) + " " +
           std::to_string(w) + " " + std::to_string(h));
}
void fSetDiscriminate() { called("SetDiscriminate"); }
void fDecodeImage(uint8_t*, int32_t, int32_t, int32_t, int32_t, int32_t) { called("DecodeImage"); }
const char* fGetTimingReport() { called("GetTimingReport"); return "<zqTime total=\"5\"/>"; }
const char* fDumpState() { called("DumpState"); return "state"; }
// Returns 11 where fCode39 returns 39, so the result alone tells which of the two entries answered
// an event.
int fGeneric(const char* t) { called("Generic " + str(t)); return 11; }
int fCode39(const char* t) { called("Code39 " + str(t)); return 39; }
// Leaves no line in gCalls; a test sees this entry only through its result 3.
int fExit() { return 3; }

// Fills the table by name but leaves Take, Give and the decode event entries alone, so those stay
// as the test has them. The function has to return void because ASSERT_EQ leaves it with a plain
// return; a failure here does not stop the calling test.
void installFakeEngine(decoderAPI& api) {
    // Functions of different signatures share one table by way of void pointers. The cast hides
    // the signature from the compiler, so a fake whose parameters differ from the type its wrapper
    // calls through would still build.
    struct { void* f; const char* n; } entries[] = {
        {(void*)fGetPartNumber, "GetPartNumber"}, {(void*)fSetConfigurationIndex, "SetConfigurationIndex"},
        {(void*)fSetConfiguration, "SetConfiguration"}, {(void*)fGetConfiguration, "GetConfiguration"},
        {(void*)fSetNamedAttribute, "SetNamedAttribute"}, {(void*)fGetNamedAttribute, "GetNamedAttribute"},
        {(void*)fIsOptimized, "IsOptimized"}, {(void*)fSetOptimizingStatus, "SetOptimizingStatus"},
        {(void*)fSetOptimization, "SetOptimization"}, {(void*)fGetOptimization, "GetOptimization"},
        {(void*)fIsTrained, "IsTrained"}, {(void*)fSetTrainingStatus, "SetTrainingStatus"},
        {(void*)fSetTraining, "SetTraining"}, {(void*)fGetTraining, "GetTraining"},
        {(void*)fProcessStart, "ProcessStart"}, {(void*)fProcessEnd, "ProcessEnd"},
        {(void*)fSetSymbologyField, "SetSymbologyField"}, {(void*)fGetSymbologyField, "GetSymbologyField"},
        {(void*)fMerge, "MergeSymbologyConfiguration"}, {(void*)fSetPostal, "SetPostal"},
        {(void*)fPreProcess, "PreProcess"}, {(void*)fSetDiscriminate, "SetDiscriminate"},
        {(void*)fDecodeImage, "DecodeImage"}, {(void*)fGetTimingReport, "GetTimingReport"},
        {(void*)fDumpState, "DumpState"}, {(void*)fExit, "ExitCheck"},
    };
    for (auto& e : entries) ASSERT_EQ(api.InitCall(e.f, e.n), 1) << e.n;
}

// Runs f with standard output captured; returns what it printed.
std::string printed(const std::function<void()>& f) {
    // Text still waiting in the stdio buffer would otherwise be written after the redirection and
    // be counted as output of f.
    fflush(stdout);
    // Googletest permits one capture of standard output at a time, so f must not call printed
    // itself.
    testing::internal::CaptureStdout();
    f();
    fflush(stdout);
    return testing::internal::GetCapturedStdout();
}

// Googletest builds a new fixture object for each test, so api starts freshly constructed, while
// gCalls and m_debug outlive the object and have to be cleared by hand.
class DecoderApiTest : public testing::Test {
protected:
    decoderAPI api;
    void SetUp() override { gCalls.clear(); decoderAPI::m_debug = 0; }
    void TearDown() override { decoderAPI::m_debug = 0; }
};

// Relies on a newly constructed object having null in each named entry. Text results come back as
// an empty string and not as null, so a caller can read them without a check, and numbers and
// flags come back as 0 and false.
TEST_F(DecoderApiTest, WithoutEngineEveryWrapperAnswersEmpty) {
    for (const char* n : kNames) EXPECT_EQ(api.RetrieveCall(n), nullptr) << n;
    uint8_t pixels[4] = {};
    EXPECT_STREQ(api.GetPartNumber(), "");
    EXPECT_EQ(api.GetSymbologyField(0), 0u);
    EXPECT_FALSE(api.IsTrained());
    EXPECT_FALSE(api.IsOptimized());
    EXPECT_EQ(api.SetConfiguration(0, "<vGridConfig/>"), 0);
    EXPECT_STREQ(api.GetConfiguration(0), "");
    EXPECT_EQ(api.SetNamedAttribute(0, "code39.enabled", "1"), 0);
    EXPECT_STREQ(api.GetNamedAttribute(0, "code39.enabled", 0), "");
    EXPECT_EQ(api.SetOptimization(0, "<optimizing/>"), 0);
    EXPECT_STREQ(api.GetOptimization(0), "");
    EXPECT_EQ(api.SetTraining(0, "<training/>"), 0);
    EXPECT_STREQ(api.GetTraining(0), "");
    EXPECT_STREQ(api.GetTimingReport(), "");
    EXPECT_STREQ(api.DumpState(), "");
    EXPECT_EQ(api.ExitCheck(), 0);
    // With neither a Code39 entry nor a generic one installed, the event has no function to go to
    // and the answer is 0.
    EXPECT_EQ(api.DecodeEvent(ZQ_EVENT_CODE39, "x"), 0);
    // The calls that return nothing must simply do nothing.
    api.SetConfigurationIndex(1);
    api.SetOptimizingStatus(true);
    api.SetTrainingStatus(true);
    api.ProcessStart(nullptr);
    api.ProcessEnd();
    api.SetSymbologyField(0, 0xffffffff);
    api.MergeSymbologyConfiguration(0, 1);
    api.SetPostal(0, 1, true, true, true);
    // Stride 2 with a 2 by 2 area covers exactly the four bytes of pixels, so the arguments would
    // be valid for a real engine too.
    api.PreProcess(pixels, 2, 0, 0, 2, 2);
    api.SetDiscriminate();
    api.DecodeImage(pixels, 2, 0, 0, 2, 2);
    // With no lock callbacks stored, both calls return at once and nothing is locked.
    api.Take();
    api.Give();
}

// The result of InitCall tells whether the name was known, 1 or 0, and says nothing about the
// function pointer: storing null under a known name also gives 1.
TEST_F(DecoderApiTest, InitCallStoresByExactNameAndRetrieveCallReturnsIt) {
    EXPECT_EQ(api.InitCall((void*)fDumpState, "DumpState"), 1);
    EXPECT_EQ(api.RetrieveCall("DumpState"), (void*)fDumpState);
    EXPECT_STREQ(api.DumpState(), "state");

    // Unknown names, other cases and prefixes change nothing.
    for (const char* bad : {"dumpstate", "DumpStat", "DumpStateX", "", "Label"}) {
        // Names the rejected word in a failure message, since the checks below share their line
        // numbers across all rounds of the loop.
        SCOPED_TRACE(bad);
        EXPECT_EQ(api.InitCall((void*)fGetPartNumber, bad), 0);
        EXPECT_EQ(api.RetrieveCall(bad), nullptr);
    }
    // A null name is refused like an unknown one, before it can be compared as a string.
    EXPECT_EQ(api.InitCall((void*)fGetPartNumber, nullptr), 0);
    // Sweeps the whole table, because a refused name that was written to some other entry would
    // not show in the checks above.
    for (const char* n : kNames)
        EXPECT_EQ(api.RetrieveCall(n), std::strcmp(n, "DumpState") == 0 ? (void*)fDumpState : nullptr) << n;

    // A null function empties the entry again.
    EXPECT_EQ(api.InitCall(nullptr, "DumpState"), 1);
    EXPECT_EQ(api.RetrieveCall("DumpState"), nullptr);
    // The wrapper looks at the entry on each call, so it goes back to its empty answer as soon as
    // the entry is null.
    EXPECT_STREQ(api.DumpState(), "");
}

void takeFn() { called("take"); }
void giveFn() { called("give"); }

// Reset is both the way to empty the table and the way to hand over the two lock callbacks; no
// other entry survives it.
TEST_F(DecoderApiTest, ResetEmptiesEveryEntryAndStoresTheLockCallbacks) {
    // Fills the table first, since finding null entries in a new object would prove nothing about
    // Reset.
    installFakeEngine(api);
    api.Reset(takeFn, giveFn);
    for (const char* n : kNames) {
        void* want = std::strcmp(n, "Take") == 0 ? (void*)takeFn : std::strcmp(n, "Give") == 0 ? (void*)giveFn : nullptr;
        EXPECT_EQ(api.RetrieveCall(n), want) << n;
    }
    // The engine reaches the lock through the virtual calls of its base.
    decoderInterface* base = &api;
    // Calling through the base pointer checks that Take and Give are overridden in decoderAPI and
    // lead to the stored callbacks.
    base->Take();
    base->Give();
    EXPECT_EQ(gCalls, (std::vector<std::string>{"take", "give"}));
    // The callbacks are replaced and not kept: two null arguments leave the table completely
    // empty.
    api.Reset(nullptr, nullptr);
    for (const char* n : kNames) EXPECT_EQ(api.RetrieveCall(n), nullptr) << n;
}

// The wrappers take the slot first throughout, but the engine's SetOptimization and SetTraining
// expect the text first. The recorded lines show the order on the engine's side, so they pin the
// places where the arguments change over.
TEST_F(DecoderApiTest, WrappersPassSlotFirstAndSwapForOptimizationAndTraining) {
    installFakeEngine(api);
    uint8_t pixels[4] = {};
    // Slot 0 goes in first and comes out last, recorded as SetTraining <training/> 0, and the
    // engine's 9 comes back unchanged.
    EXPECT_EQ(api.SetTraining(0, "<training/>"), 9);
    EXPECT_EQ(api.SetOptimization(2, "<optimizing/>"), 7);
    EXPECT_EQ(api.SetConfiguration(5, "<c/>"), 1);
    api.SetConfigurationIndex(5);
    api.SetNamedAttribute(1, "i2of5.length1", "6");
    EXPECT_STREQ(api.GetNamedAttribute(0, "i2of5.length2", 3), "16");
    // Has all bits set except bit 12. The top bit is set as well, so a passage through a signed
    // type would show as a negative number in the record.
    api.SetSymbologyField(1, 0xFFFFEFFF);
    EXPECT_EQ(api.GetSymbologyField(2), 0x2au);
    api.MergeSymbologyConfiguration(0, 1);
    api.SetPostal(0, 1, true, false, true);
    // Five different numbers make an exchange of any two of them visible in the recorded line.
    api.PreProcess(pixels, 640, 1, 2, 3, 4);
    EXPECT_EQ(gCalls, (std::vector<std::string>{
                          "SetTraining <training/> 0",
                          "SetOptimization <optimizing/> 2",
                          "SetConfiguration 5 <c/>",
                          "SetConfigurationIndex 5",
                          "SetNamedAttribute 1 i2of5.length1 6",
                          "GetNamedAttribute 0 i2of5.length2 3",
                          "SetSymbologyField 1 4294963199",
                          "GetSymbologyField 2",
                          "Merge 0 1",
                          "SetPostal 0 1 101",
                          "PreProcess 640 1 2 3 4",
                      }));
}

// The free helper functions take no slot argument; the recorded lines show that they pass slot 0
// to zqInterface.
TEST_F(DecoderApiTest, HelpersUseTheUserSlotOfTheSingleInstance) {
    // zqInterface is shared by the whole program, so entries from an earlier user are dropped
    // before the fakes go in.
    zqInterface.Reset(nullptr, nullptr);
    installFakeEngine(zqInterface);
    EXPECT_EQ(SetNamedAttribute("code128.enabled", "0"), 1);
    EXPECT_STREQ(GetNamedAttribute("code128.enabled", 2), "16");
    // The two flags combine to 6, which is the decimal number in the expected SetSymbologyField
    // line.
    SetCurrentSymbolField(ZQ_BIT_DATAMATRIX | ZQ_BIT_QR);
    EXPECT_EQ(GetCurrentSymbolField(), 0x2au);
    EXPECT_TRUE(GetTrainStatus());
    EXPECT_TRUE(GetOptimizeStatus());
    EXPECT_STREQ(GetDecoderPartNumber(), "PN-42");
    EXPECT_EQ(gCalls, (std::vector<std::string>{
                          "SetNamedAttribute 0 code128.enabled 0",
                          "GetNamedAttribute 0 code128.enabled 2",
                          "SetSymbologyField 0 6",
                          "GetSymbologyField 0",
                          "IsTrained",
                          "IsOptimized",
                          "GetPartNumber",
                      }));
    // Removes the fakes from the shared instance, so that code running later finds an empty table,
    // and shows that the helper then answers with empty text.
    zqInterface.Reset(nullptr, nullptr);
    EXPECT_STREQ(GetDecoderPartNumber(), "");
}

// An event goes to its own entry when that is set, otherwise to the generic entry, otherwise
// nowhere with the answer 0. The entry is chosen at each call, so installing one later takes
// effect at once.
TEST_F(DecoderApiTest, DecodeEventFallsBackToTheGenericEntry) {
    EXPECT_EQ(api.DecodeEvent(ZQ_EVENT_CODE39, "abc"), 0);
    api.InitCall((void*)fGeneric, "GenericDecodeEvent");
    EXPECT_EQ(api.DecodeEvent(ZQ_EVENT_CODE39, "abc"), 11);
    EXPECT_EQ(api.DecodeEvent(ZQ_EVENT_GENERIC, "g"), 11);
    api.InitCall((void*)fCode39, "Code39DecodeEvent");
    EXPECT_EQ(api.DecodeEvent(ZQ_EVENT_CODE39, "abc"), 39);
    // UPC has no entry of its own here, so the generic function answers with 11 although the
    // Code39 entry is now filled.
    EXPECT_EQ(api.DecodeEvent(ZQ_EVENT_UPC, "u"), 11);
    // Four lines for five calls: the first event was sent while both entries were empty and
    // reached no function.
    EXPECT_EQ(gCalls, (std::vector<std::string>{"Generic abc", "Generic g", "Code39 abc", "Generic u"}));
}

// Compares the complete output of each call, including the line breaks in front and behind, so a
// change to a format string has to be repeated in this table.
TEST_F(DecoderApiTest, DebugLinesNameEachCallAndItsArguments) {
    installFakeEngine(api);
    decoderAPI::m_debug = 1;
    uint8_t pixels[4] = {};
    char addr[16];
    // The debug lines show the low 32 bits of an address as eight upper-case digits, so the
    // expected text is cut the same way on a 64-bit host. With the prefix and the terminator it
    // needs 11 of the 16 bytes.
    std::snprintf(addr, sizeof addr, "0x%08X", static_cast<unsigned>(reinterpret_cast<uintptr_t>(pixels)));
    // The line is a std::string because some rows are put together at run time from addr. The
    // calls capture api and pixels by reference and so must not outlive this test.
    struct Case {
        const char* what;
        std::function<void()> call;
        std::string line;
    };
    // Take, Give and DecodeEvent have no fake installed and print their lines all the same.
    // DumpState is the exception in the other direction: it has an entry but adds no debug line,
    // hence the empty text.
    const Case cases[] = {
        {"Take", [&] { api.Take(); }, "\r\nZQ::Take"},
        {"Give", [&] { api.Give(); }, "\r\nZQ::Give"},
        {"ExitCheck", [&] { api.ExitCheck(); }, "\r\nZQ::ExitCheck = 3"},
        {"GetPartNumber", [&] { api.GetPartNumber(); }, "\r\ndecoderAPI::GetPartNumber\r\n"},
        {"SetConfigurationIndex", [&] { api.SetConfigurationIndex(2); }, "\r\nZQ::SetConfigurationIndex 2"},
        {"SetConfiguration", [&] { api.SetConfiguration(1, "<c/>"); },
         "\r\nZQ::SetConfiguration index = 1\r\n<c/>\r\n"},
        {"GetConfiguration", [&] { api.GetConfiguration(0); },
         "\r\nZQ::GetConfiguration index = 0\r\n<cfg/>\r\n"},
        {"SetNamedAttribute", [&] { api.SetNamedAttribute(0, "a.b", "7"); },
         "\r\nZQ::SetNamedAttribute index = 0 a.b = 7"},
        {"GetNamedAttribute", [&] { api.GetNamedAttribute(2, "a.b", 1); },
         "\r\nZQ::GetNamedAttribute index = 2 mode = 1 a.b = 16"},
        {"IsOptimized", [&] { api.IsOptimized(); }, "\r\nZQ::IsOptimized = true"},
        {"IsTrained", [&] { api.IsTrained(); }, "\r\nZQ::IsTrained = true"},
        {"SetOptimizingStatus", [&] { api.SetOptimizingStatus(false); }, "\r\nZQ::SetOptimizingStatus = false"},
        {"SetTrainingStatus", [&] { api.SetTrainingStatus(true); }, "\r\nZQ::SetTrainingStatus = true"},
        {"SetOptimization", [&] { api.SetOptimization(0, "<o/>"); }, "\r\nZQ::SetOptimization index = 0\r\n<o/>\r\n"},
        {"GetOptimization", [&] { api.GetOptimization(0); },
         "\r\nZQ::GetOptimization index = 0\r\n<optimizing/>\r\n"},
        {"SetTraining", [&] { api.SetTraining(0, "<t/>"); }, "\r\nZQ::SetTraining index = 0\r\n<t/>\r\n"},
        {"GetTraining", [&] { api.GetTraining(1); }, "\r\nZQ::GetTraining index = 1\r\n<training/>\r\n"},
        {"ProcessStart", [&] { api.ProcessStart(pixels); }, std::string("\r\nZQ::ProcessStart ") + addr},
        {"ProcessEnd", [&] { api.ProcessEnd(); }, "\r\nZQ::ProcessEnd"},
        {"SetSymbologyField", [&] { api.SetSymbologyField(0, 0x1234abcd); },
         "\r\nZQ::SetSymbologyField index = 0 bitField = 1234ABCD"},
        {"GetSymbologyField", [&] { api.GetSymbologyField(1); },
         "\r\nZQ::GetSymbologyField index = 1 bitField = 0000002A"},
        {"Merge", [&] { api.MergeSymbologyConfiguration(0, 1); },
         "\r\nZQ::MergeSymbologyConfiguration dest = 0 source = 1"},
        {"SetPostal", [&] { api.SetPostal(0, 1, true, false, true); },
         "\r\nZQ::SetPostal index = 0 type = 1 postnet true planet false intelligent true"},
        {"PreProcess", [&] { api.PreProcess(pixels, 640, 1, 2, 3, 4); },
         std::string("\r\nZQ::PreProcess pixels = ") + addr + " stride = 640 top = 1 left = 2 width = 3 height = 4"},
        {"DecodeImage", [&] { api.DecodeImage(pixels, 8, 0, 0, 8, 1); },
         std::string("\r\nZQ::DecodeImage pixels = ") + addr + " stride = 8 top = 0 left = 0 width = 8 height = 1"},
        {"SetDiscriminate", [&] { api.SetDiscriminate(); }, "\r\nZQ::SetDiscriminate"},
        {"GetTimingReport", [&] { api.GetTimingReport(); }, "\r\nZQ::GetTimingReport\r\n<zqTime total=\"5\"/>\r\n"},
        {"DecodeEvent", [&] { api.DecodeEvent(2, "txt"); }, "\r\nZQ::DecodeEvent enAPI = 2 txt"},
        {"DumpState", [&] { api.DumpState(); }, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // An exact match also proves that a call prints its line once.
        EXPECT_EQ(printed(c.call), c.line);
    }
    // Off again: silent.
    decoderAPI::m_debug = 0;
    EXPECT_EQ(printed([&] { api.SetTraining(0, "<t/>"); }), "");
}

// The line is printed whether or not an entry is filled, and shows the empty result. For
// GetConfiguration the text between the two line breaks is empty, so they stand next to each
// other.
TEST_F(DecoderApiTest, DebugPrintsWithEmptyEntriesToo) {
    decoderAPI::m_debug = 1;
    EXPECT_EQ(printed([&] { api.GetConfiguration(0); }), "\r\nZQ::GetConfiguration index = 0\r\n\r\n");
    EXPECT_EQ(printed([&] { api.IsTrained(); }), "\r\nZQ::IsTrained = false");
}

// Needs the switch at 0 to begin with, which SetUp sees to, and reads the static member after each
// flip because the message alone would not prove the change.
TEST_F(DecoderApiTest, ToggleDebugFlipsAndSaysSo) {
    EXPECT_EQ(printed([] { decoderAPI::ToggleDebug(); }), "Decoder Interface Debug on\r\n");
    EXPECT_EQ(decoderAPI::m_debug, 1);
    EXPECT_EQ(printed([] { decoderAPI::ToggleDebug(); }), "Decoder Interface Debug off\r\n");
    EXPECT_EQ(decoderAPI::m_debug, 0);
}

// Unlike DecoderApiTest, this fixture does not reset m_debug, so a test that changes the switch
// has to bring it back.
class DecoderLockTest : public vxtest::KernelTest {};

// Expects the switch to be off at the start and runs the command twice, which leaves it off for
// the next test.
TEST_F(DecoderLockTest, ShellCommandTogglesTheDebugLines) {
    runTask(100, [&] {
        // The command has to be registered before the shell can find it. An ASSERT inside the
        // lambda ends only the lambda, not the test function.
        ASSERT_EQ(DecoderShellRegister(), 0);
        std::string out;
        // The message is captured from standard output, while out is a separate buffer handed to
        // the shell; the check looks at the printed text.
        std::string shown = printed([&] { EXPECT_EQ(vxShellExecute("DecoderDebug", &out), 0); });
        EXPECT_EQ(shown, "Decoder Interface Debug on\r\n");
        EXPECT_EQ(decoderAPI::m_debug, 1);
        vxShellExecute("DecoderDebug", &out);
        EXPECT_EQ(decoderAPI::m_debug, 0);
    });
}

// The engine's Take waits while the application holds the decoder lock.
TEST_F(DecoderLockTest, EngineTakeWaitsForTheApplicationsHold) {
    // The application part runs at priority 100 and the engine task at 50. In VxWorks the smaller
    // number is the more urgent, so tEngine runs whenever it is able to, and the order of the
    // marks follows from the lock alone.
    runTask(100, [&] {
        zqInterface.Reset(DecoderTake, DecoderGive);
        // The table stores plain void pointers, so each entry is cast back to its function type.
        // Calling it directly takes the path of an engine that has fetched the callback by name.
        auto engineTake = reinterpret_cast<ZQ_TAKE_FN>(zqInterface.RetrieveCall("Take"));
        auto engineGive = reinterpret_cast<ZQ_GIVE_FN>(zqInterface.RetrieveCall("Give"));
        ASSERT_NE(engineTake, nullptr);
        ASSERT_NE(engineGive, nullptr);
        DecoderTake();
        mark("app holds");
        // Being more urgent, the new task runs at once and stops in engineTake because the lock is
        // held; only then does the spawning task go on.
        spawn("tEngine", 50, [&] {
            engineTake();
            mark("engine has it");
            engineGive();
        });
        mark("app gives");
        // The release lets tEngine run before this call returns, so its mark comes between the two
        // marks around this line.
        DecoderGive();
        mark("app after");
        EXPECT_EQ(marks(), (vxtest::Marks{"app holds", "app gives", "engine has it", "app after"}));
        zqInterface.Reset(nullptr, nullptr);
    });
}

}  // namespace
