// The linear-only engine module, loaded by the platform loader against this program's
// stand-ins of the application symbols it imports (Label, gbPreQualLabelBuffer,
// gZQReport, ip_PostDecode) and driven through its interface as the reader drives it.
// Symbols are made by zint and drawn into 1280x960 grey images here; no image files.
#include <loadLib.h>
#include <symLib.h>
#include <sysSymTbl.h>
#include <unldLib.h>

#include <fcntl.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <vx_test.h>

#include "reader/decode_pass.h"
#include "reader/decoder_api.h"
#include "reader/image_task.h"
#include "reader/read_cycle_records.h"
#include "runtime/clock.h"
#include "xml/xml_node.h"
#include "zint_dump.h"

// --- What the engine imports, as this program provides it --------------------------

stSymbolRec Label;
char gbPreQualLabelBuffer[kPreQualLabelBufSize];
std::string gZQReport;
// The engine's clock and XML kit are the firmware's; the program itself calls neither,
// so these references link them in for the module.
__attribute__((used)) void (*const kEngineClock)(INT_TIME_UNIT&) = &JovGetClock;
// The used attribute makes the compiler keep this constant although nothing in the program reads
// it; if it were dropped, the reference that pulls the function into the link would go with it.
__attribute__((used)) XMLNode (*const kEngineXml)(XMLCSTR, XMLCSTR, XMLResults*) = &XMLNode::parseString;

namespace {

// A snapshot of one report, taken while the engine is calling. Label is a single global that every
// report shares, so without a copy the tests would see only its last contents.
struct Posted {
    stSymbolRec rec;
    std::string data;
    bool lockHeld;
};
std::vector<Posted> gPosted;
// 0 while the decoder lock is free and 1 while it is taken. Take and Give change it, and
// ip_PostDecode reads it to note whether the engine still held the lock when it reported.
int gLockDepth = 0;

}  // namespace

// Called by the engine for each symbol it reports, with the result in Label. The text is built
// from pointer and length, not up to a terminator, so a zero byte within the data would be kept.
void ip_PostDecode() {
    gPosted.push_back(Posted{Label, std::string(Label.pData, Label.length), gLockDepth != 0});
}

namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

const char kModulePath[] = LINEAR_ENGINE_MODULE;

// The application's side of the table, recording what the engine does with it.
class RecordingInterface : public decoderInterface {
public:
    // Stores the bare pointer under its name, where fn() finds it later. A name registered twice
    // keeps the later pointer.
    int InitCall(void* function, const char* name) override {
        entries[name] = function;
        return 1;
    }
    // Hands out nothing and only notes the name, so a test can tell whether the engine asked the
    // application for any function.
    void* RetrieveCall(const char* name) override {
        retrieved.push_back(name);
        return nullptr;
    }
    // Counts first and compares afterwards: with exitAfter 0 the very first question is answered
    // 1, with 1000 the first thousand are answered 0.
    int ExitCheck() override {
        ++exitChecks;
        return exitChecks > exitAfter ? 1 : 0;
    }
    // Does not block. Taking the lock twice is a test failure here, since a real lock that is not
    // recursive would hang the task at that point.
    void Take() override {
        EXPECT_EQ(gLockDepth, 0) << "the decoder lock is not recursive";
        ++gLockDepth;
        ++takes;
    }
    void Give() override {
        EXPECT_EQ(gLockDepth, 1);
        --gLockDepth;
    }

    std::map<std::string, void*> entries;
    std::vector<std::string> retrieved;
    int exitChecks = 0;
    int exitAfter = 1000;   // ExitCheck answers 1 once it was asked more often than this
    int takes = 0;
};

// --- Images --------------------------------------------------------------------------

using Modules = std::vector<std::vector<uint8_t>>;   // rows of modules, 1 = dark

// The symbol's modules as zint dumps them for these options.
Modules zintModules(const std::string& args) { return vxtest::zintDumpArgs(args); }

struct Image {
    static constexpr int W = 1280, H = 960;
    // A blank image is an even ground of 200. draw() writes only the dark modules, at 30, so
    // several symbols can be drawn into one image.
    std::vector<uint8_t> px = std::vector<uint8_t>(W * H, 200);

    // The symbol centred at (cx, cy), turned by deg (clockwise on screen); a linear
    // symbol's bars are barHeight high, a matrix symbol's modules square.
    void draw(const Modules& m, double cx, double cy, double module, double deg, double barHeight = 80) {
        // Leaves only draw(), not the calling test, which then goes on with the image undrawn and
        // fails at its own count of reports.
        ASSERT_FALSE(m.empty());
        double w = m[0].size() * module;
        // A single row of modules means a linear symbol, whose height is free; a matrix symbol's
        // height follows from its number of rows.
        double h = m.size() == 1 ? barHeight : m.size() * module;
        double a = deg * M_PI / 180, c = std::cos(a), s = std::sin(a);
        // Half the diagonal plus a small margin: a square of this reach around the centre holds
        // the symbol at any angle. The loops clip it to the image, so a symbol near the edge is
        // cut off instead of written outside the pixels.
        double reach = std::hypot(w, h) / 2 + 2;
        for (int y = std::max(0, int(cy - reach)); y < std::min(H, int(cy + reach)); ++y) {
            for (int x = std::max(0, int(cx - reach)); x < std::min(W, int(cx + reach)); ++x) {
                double dx = x - cx, dy = y - cy;
                // Turns the pixel's offset back by the drawing angle and shifts the origin to the
                // symbol's top left corner. At 90 degrees u becomes dy + w/2, so going down the
                // screen runs along the symbol's bars.
                double u = dx * c + dy * s + w / 2, v = -dx * s + dy * c + h / 2;
                if (u < 0 || u >= w || v < 0 || v >= h) continue;
                // Position divided by module width gives the module's index: at 3 pixels per
                // module, u = 7.5 falls into column 2. Working back from each pixel leaves no
                // holes in a turned symbol, as drawing module by module could.
                size_t col = size_t(u / module), row = m.size() == 1 ? 0 : size_t(v / module);
                if (row < m.size() && col < m[row].size() && m[row][col]) px[y * W + x] = 30;
            }
        }
    }
};

// --- The engine ----------------------------------------------------------------------

class LinearEngineTest : public vxtest::KernelTest {
protected:
    // These are program globals that outlive the fixture, so whatever an earlier test left in them
    // has to go before the engine is loaded again.
    void SetUp() override {
        KernelTest::SetUp();
        gPosted.clear();
        gZQReport.clear();
        gLockDepth = 0;
    }
    // Unloads the module after each test, so the next one loads it afresh. This runs before the
    // fixture's members are destroyed, so the engine is gone before the table api_ it was given.
    void TearDown() override {
        if (module_) {
            EXPECT_EQ(unldByModuleId(module_, 0), OK);
        }
        module_ = nullptr;
        KernelTest::TearDown();
    }

    // Loads the module and initialises it with api; false (with a failure) when not.
    bool load() {
        int fd = open(kModulePath, O_RDONLY, 0);
        if (fd < 0) {
            ADD_FAILURE() << "cannot open " << kModulePath;
            return false;
        }
        // LOAD_GLOBAL_SYMBOLS enters the module's global symbols in the system symbol table, and
        // the lookup of InitDecoderInterface below depends on that. The descriptor is needed only
        // while loading and is closed before the result is checked.
        module_ = loadModule(fd, LOAD_GLOBAL_SYMBOLS);
        close(fd);
        if (!module_) {
            ADD_FAILURE() << "module not loaded";
            return false;
        }
        SYMBOL_DESC d{};
        d.mask = SYM_FIND_BY_NAME;
        d.name = const_cast<char*>("InitDecoderInterface");
        if (symFind(sysSymTbl, &d) != OK) {
            ADD_FAILURE() << "no InitDecoderInterface";
            return false;
        }
        init_ = reinterpret_cast<int (*)(decoderInterface*)>(d.value);
        // The engine fills api_ during this call, so fn() and the helpers built on it find their
        // entries only after load() has returned true.
        return init_(&api_) == 0;
    }

    // Looks up what the engine registered and casts it to F; null when there is no such name. The
    // table keeps untyped pointers, so nothing checks that F matches the entry's real signature.
    template <class F> F fn(const char* name) {
        auto it = api_.entries.find(name);
        return it == api_.entries.end() ? nullptr : reinterpret_cast<F>(it->second);
    }
    std::string config(uint32_t slot) { return fn<ZQ_GETCONFIGURATION_FN>("GetConfiguration")(slot); }
    int set(uint32_t slot, const char* name, const char* value) {
        return fn<ZQ_SETNAMEDATTRIBUTE_FN>("SetNamedAttribute")(slot, name, value);
    }
    std::string get(uint32_t slot, const char* name, int mode = 0) {
        return fn<ZQ_GETNAMEDATTRIBUTE_FN>("GetNamedAttribute")(slot, name, mode);
    }

    // One pass as the reader makes it: start, decode the window, end.
    void decode(Image& img, int top = 0, int left = 0, int width = Image::W, int height = Image::H) {
        fn<ZQ_PROCESSSTART_FN>("ProcessStart")(nullptr);
        // The second argument is the length of an image row, which stays 1280 however narrow the
        // window is. The window follows with top before left, then width and height.
        fn<ZQ_DECODEIMAGE_FN>("DecodeImage")(img.px.data(), Image::W, top, left, width, height);
        fn<ZQ_PROCESSEND_FN>("ProcessEnd")();
    }

    RecordingInterface api_;
    MODULE_ID module_ = nullptr;
    int (*init_)(decoderInterface*) = nullptr;
};

TEST_F(LinearEngineTest, FillsItsThirteenEntriesAndFetchesNoLock) {
    // The body runs as a task of its own. An ASSERT inside it leaves only the lambda, which is why
    // each test keeps its whole sequence in here.
    runTask(100, [&] {
        ASSERT_TRUE(load());
        std::set<std::string> names;
        for (const auto& [name, f] : api_.entries) {
            EXPECT_NE(f, nullptr) << name;
            names.insert(name);
        }
        // Comparing whole sets catches an additional entry as well as an absent one.
        EXPECT_EQ(names, (std::set<std::string>{"GetPartNumber", "SetConfiguration", "GetConfiguration",
                                                "SetConfigurationIndex", "SetNamedAttribute", "GetNamedAttribute",
                                                "SetSymbologyField", "GetSymbologyField",
                                                "MergeSymbologyConfiguration", "ProcessStart", "ProcessEnd",
                                                "DecodeImage", "GetTimingReport"}));
        EXPECT_TRUE(api_.retrieved.empty());

        std::string part = fn<ZQ_GETPARTNUMBER_FN>("GetPartNumber")();
        EXPECT_FALSE(part.empty());
        EXPECT_EQ(init_(nullptr), -1);
        // A second initialisation starts from the defaults again.
        RecordingInterface again;
        ASSERT_EQ(init_(&again), 0);
        EXPECT_EQ(again.entries.size(), 13u);
    });
}

TEST_F(LinearEngineTest, ConfigurationHoldsTheLinearElementsAndItsOwn) {
    runTask(100, [&] {
        ASSERT_TRUE(load());
        std::string xml = config(0);
        // Matching from the first character fixes the root element, its version and the place of
        // code39 as first element. The HasSubstr checks after it fix the order of the attributes
        // and their defaults, but not where each element stands.
        EXPECT_THAT(xml, StartsWith("<vGridConfig version=\"1.0.0\"><code39 enabled=\"1\" checkDigit=\"0\""));
        EXPECT_THAT(xml, HasSubstr("<code128 enabled=\"1\" fixedLength=\"0\" length1=\"10\" modeEAN=\"0\""));
        EXPECT_THAT(xml, HasSubstr("<i2of5 enabled=\"1\" checkDigit=\"0\" checkDigitOut=\"0\" length1=\"16\" "
                                   "length2=\"6\" guardBar=\"0\" rangeMode=\"1\"/>"));
        EXPECT_THAT(xml, HasSubstr("<upc enabled=\"1\" modeEAN=\"1\" supplementalMode=\"0\" separatorStatus=\"0\" "
                                   "separator=\",\""));
        for (const char* own : {"<fast9 thresh=", "<binary1D ", "<finder1D ", "<debugTest ", "<zqImageInfo "})
            EXPECT_THAT(xml, HasSubstr(own));
        for (const char* other : {"<codabar", "<datamatrix", "<qr2005", "<postal", "<pdf417", "<preProcessing"})
            EXPECT_THAT(xml, Not(HasSubstr(other)));
        EXPECT_THAT(xml, Not(HasSubstr(" \n")));
        // The closing tag is 14 characters long, so this also rules out a line break or anything
        // else after it.
        EXPECT_EQ(xml.substr(xml.size() - 14), "</vGridConfig>");
        // Three independent slots with the same defaults.
        EXPECT_EQ(config(1), xml);
        EXPECT_EQ(config(2), xml);
    });
}

TEST_F(LinearEngineTest, NamedAttributesAndSlots) {
    runTask(100, [&] {
        ASSERT_TRUE(load());
        EXPECT_EQ(set(0, "i2of5.length1", "12"), 1);
        EXPECT_EQ(get(0, "i2of5.length1"), "12");
        EXPECT_EQ(get(1, "i2of5.length1"), "16");
        // Three ways a name can be unknown: an element this engine does not have, an attribute its
        // element does not have, and an element without an attribute. Each answers 0, and reading
        // such a name gives an empty string.
        EXPECT_EQ(set(0, "codabar.enabled", "1"), 0);
        EXPECT_EQ(set(0, "i2of5.nothing", "1"), 0);
        EXPECT_EQ(set(0, "i2of5", "1"), 0);
        EXPECT_EQ(get(0, "codabar.enabled"), "");
        // The value is kept as a number, so the leading zero is gone when it is read back. It is
        // read as decimal; taken as octal, 035 would come back as 29.
        EXPECT_EQ(set(0, "fast9.thresh", "035"), 1);
        EXPECT_EQ(get(0, "fast9.thresh"), "35");

        // Text values in every echo mode; numbers stay decimal in all of them.
        ASSERT_EQ(set(0, "upc.separator", "\x1d-A"), 1);
        struct Case {
            const char* name;
            int mode;
            const char* text;
        };
        // The separator holds the bytes 1D, 2D and 41. Mode 2 writes them as hex digits, and mode
        // 3 writes the control character as a caret and the character 40 hex higher: 1D becomes
        // 5D, which is the closing bracket. The dash in the literal also ends the hex escape; an A
        // directly after it would be taken as another hex digit.
        const Case kCases[] = {
            {"upc.separator", 0, "\x1d-A"}, {"upc.separator", 1, "\x1d-A"}, {"upc.separator", 2, "1D2D41"},
            {"upc.separator", 3, "^]-A"},   {"upc.separator", 7, "\x1d-A"}, {"i2of5.length1", 2, "12"},
            {"i2of5.length1", 3, "12"},
        };
        for (const Case& c : kCases) {
            SCOPED_TRACE(std::string(c.name) + " mode " + std::to_string(c.mode));
            EXPECT_EQ(get(0, c.name, c.mode), c.text);
        }

        // Slots above 2 mean the current slot; choosing one above 2 keeps it.
        auto index = fn<ZQ_SETCONFIGURATIONINDEX_FN>("SetConfigurationIndex");
        // With slot 1 current, the write to slot 9 lands in slot 1. Choosing slot 5 afterwards
        // changes nothing, so slot 3 still reads slot 1's 7, and only going back to slot 0 brings
        // up the default 10.
        index(1);
        EXPECT_EQ(set(9, "code39.length1", "7"), 1);
        EXPECT_EQ(get(1, "code39.length1"), "7");
        index(5);
        EXPECT_EQ(get(3, "code39.length1"), "7");
        index(0);
        EXPECT_EQ(get(3, "code39.length1"), "10");

        // A configuration text sets what it names, inside other documents, and keeps the rest.
        auto setConfig = fn<ZQ_SETCONFIGURATION_FN>("SetConfiguration");
        EXPECT_EQ(setConfig(2, config(0).c_str()), 1);
        EXPECT_EQ(config(2), config(0));
        // The engine's element stands between two foreign ones and itself holds an unknown
        // attribute and an unknown element. All of these are passed over and the call still
        // answers 1.
        std::string combined = "<optimizing><optLocate/></optimizing>\n"
                               "<vGridConfig version=\"1.0.0\"><code39 enabled=\"0\" length1=\"22\" bogus=\"1\"/>"
                               "<nothing a=\"1\"/><upc separator=\"&amp;&quot;\"/></vGridConfig>\n<training/>";
        EXPECT_EQ(setConfig(2, combined.c_str()), 1);
        EXPECT_EQ(get(2, "code39.enabled"), "0");
        EXPECT_EQ(get(2, "code39.length1"), "22");
        EXPECT_EQ(get(2, "upc.separator"), "&\"");
        // 12 and not the default 16, because slot 2 was filled from slot 0 above; the combined
        // text does not name i2of5, so the value stays.
        EXPECT_EQ(get(2, "i2of5.length1"), "12");
        EXPECT_THAT(config(2), HasSubstr("separator=\"&amp;&quot;\""));
        // Text without any XML and a null pointer are both answered with 1 and change nothing, as
        // the unchanged 22 shows. The return value therefore does not tell whether anything was
        // set.
        EXPECT_EQ(setConfig(2, "no xml at all"), 1);
        EXPECT_EQ(setConfig(2, nullptr), 1);
        EXPECT_EQ(get(2, "code39.length1"), "22");
        // What a slot serialises, another slot takes back whole.
        EXPECT_EQ(setConfig(1, config(2).c_str()), 1);
        EXPECT_EQ(config(1), config(2));
    });
}

TEST_F(LinearEngineTest, SymbologyFieldAndMerge) {
    runTask(100, [&] {
        ASSERT_TRUE(load());
        auto setField = fn<ZQ_SETSYMBOLOGYFIELD_FN>("SetSymbologyField");
        auto getField = fn<ZQ_GETSYMBOLOGYFIELD_FN>("GetSymbologyField");
        const uint32_t kMine = ZQ_BIT_CODE128 | ZQ_BIT_CODE39 | ZQ_BIT_I2OF5 | ZQ_BIT_UPC;
        EXPECT_EQ(getField(0), kMine);
        // Bits for symbologies this engine does not read are dropped, so the field comes back as
        // Code 39 alone. Bits left out switch their symbology off, and the enabled attribute shows
        // the same state.
        setField(0, ZQ_BIT_CODE39 | ZQ_BIT_QR | ZQ_BIT_DATAMATRIX);
        EXPECT_EQ(getField(0), ZQ_BIT_CODE39);
        EXPECT_EQ(get(0, "code128.enabled"), "0");
        setField(0, ZQ_BIT_ALL);
        EXPECT_EQ(getField(0), kMine);
        setField(0, 0);
        EXPECT_EQ(getField(0), 0u);

        // Merge switches on, never off, and widens the Interleaved 2 of 5 range.
        auto merge = fn<ZQ_MERGESYMBOLOGYCONFIGURATION_FN>("MergeSymbologyConfiguration");
        // d1, d2 and dRange are set in slot 0, the destination, and s2 in slot 1, the source. The
        // last three are what slot 0 must hold after the merge. The source's length1 stays at its
        // default 16, which equals the destination's bound in each row, so only s2 can move
        // anything.
        struct Case {
            const char* d1;
            const char* d2;
            const char* dRange;
            const char* s2;
            const char* l1, *l2, *range;
        };
        const Case kCases[] = {
            {"16", "6", "0", "64", "64", "6", "1"},   // above: the larger bound moves
            {"16", "6", "0", "4", "16", "4", "1"},    // below: the smaller bound moves
            {"16", "6", "0", "10", "16", "6", "1"},   // inside: range mode only
            {"16", "6", "0", "6", "16", "6", "0"},    // equal to a bound: nothing
        };
        for (const Case& c : kCases) {
            SCOPED_TRACE(std::string("source length2 ") + c.s2);
            // The two slots start with no symbology in common, so the three bits expected after
            // the merge are their union: UPC survives although the source has it off.
            setField(0, ZQ_BIT_UPC);
            setField(1, ZQ_BIT_CODE39 | ZQ_BIT_I2OF5);
            set(0, "i2of5.length1", c.d1);
            set(0, "i2of5.length2", c.d2);
            set(0, "i2of5.rangeMode", c.dRange);
            set(1, "i2of5.length2", c.s2);
            merge(0, 1);
            EXPECT_EQ(getField(0), ZQ_BIT_UPC | ZQ_BIT_CODE39 | ZQ_BIT_I2OF5);
            EXPECT_EQ(get(0, "i2of5.length1"), c.l1);
            EXPECT_EQ(get(0, "i2of5.length2"), c.l2);
            EXPECT_EQ(get(0, "i2of5.rangeMode"), c.range);
        }
    });
}

TEST_F(LinearEngineTest, TimingReportOfAPass) {
    runTask(100, [&] {
        ASSERT_TRUE(load());
        Image img;
        decode(img);
        std::string t = fn<ZQ_GETTIMINGREPORT_FN>("GetTimingReport")();
        EXPECT_THAT(t, StartsWith("<zqTime hertz=\"1000000\" total=\""));
        for (const char* a : {" preProcess=\"0\"", " search=\"", " localize1D=\"", " localize2D=\"0\"/>"})
            EXPECT_THAT(t, HasSubstr(a));
        unsigned long total = 0, search = 0;
        // sscanf stops at the first character that differs from the format, so a result of 2
        // confirms the fixed text up to the second number as well as both numbers.
        ASSERT_EQ(std::sscanf(t.c_str(), "<zqTime hertz=\"1000000\" total=\"%lu\" preProcess=\"0\" search=\"%lu\"",
                              &total, &search),
                  2);
        EXPECT_GE(total, search);
        EXPECT_GT(search, 0u);
        // The image is blank: a pass that finds nothing still has its times, but posts no symbol
        // and leaves the report empty.
        EXPECT_TRUE(gPosted.empty());
        EXPECT_EQ(gZQReport, "");
    });
}

// --- Decoding --------------------------------------------------------------------------

struct SymbolCase {
    const char* what;
    const char* zint;
    uint8_t symbology;
    char aim;
    char modifier;
    const char* data;
};

// zint adds the check digit to the EAN and UPC rows: for 03600029145 three times 14 plus 16 is 58,
// so 2 follows and the data ends in 52. The brackets of the GS1-128 row are not part of the data,
// and modifier 1 is what sets it apart from plain Code 128. UPC-E is reported in its short form,
// not expanded to twelve digits.
const SymbolCase kSymbols[] = {
    {"Code 128", "-b 20 -d \"Lin-128 ok\"", ZQ_SYM_CODE128, 'C', '0', "Lin-128 ok"},
    {"GS1-128", "-b 16 -d \"[01]12345678901231\"", ZQ_SYM_CODE128, 'C', '1', "0112345678901231"},
    {"Code 39", "-b 8 -d \"CODE-39 X\"", ZQ_SYM_CODE39, 'A', '0', "CODE-39 X"},
    {"Interleaved 2 of 5", "-b 3 -d 1234567890", ZQ_SYM_I2OF5, 'I', '0', "1234567890"},
    {"EAN-13", "-b 13 -d 400638133393", ZQ_SYM_UPC, 'E', '0', "4006381333931"},
    {"EAN-8", "-b 13 -d 1234567", ZQ_SYM_UPC, 'E', '4', "12345670"},
    {"UPC-A", "-b 34 -d 03600029145", ZQ_SYM_UPC, 'E', '0', "036000291452"},
    {"UPC-E", "-b 37 -d 0123456", ZQ_SYM_UPC, 'E', '0', "01234565"},
};

TEST_F(LinearEngineTest, EachSymbologyWithItsNumberAimIdAndData) {
    runTask(100, [&] {
        ASSERT_TRUE(load());
        for (const SymbolCase& c : kSymbols) {
            SCOPED_TRACE(c.what);
            gPosted.clear();
            gZQReport.clear();
            Image img;
            img.draw(zintModules(c.zint), 500, 420, 3, 0);
            decode(img);
            ASSERT_EQ(gPosted.size(), 1u);
            const Posted& p = gPosted[0];
            EXPECT_EQ(p.rec.symbology, c.symbology);
            EXPECT_EQ(p.rec.aimId, c.aim);
            EXPECT_EQ(p.rec.aimModifier, c.modifier);
            EXPECT_EQ(p.data, c.data);
            EXPECT_EQ(p.rec.pData, gbPreQualLabelBuffer);
            // The lock has to be free during the report, so application code called from there
            // could take it without blocking on the engine.
            EXPECT_FALSE(p.lockHeld);
            EXPECT_GT(p.rec.st_quality.contrast, 50);
            // The corners lie on the drawn symbol.
            double cx = 0, cy = 0;
            // The mean of the four corners, which does not depend on their order. The symbol is
            // drawn away from the image's middle, so a report of the window's centre would not
            // pass.
            for (const stPoint& pt : p.rec.corner) cx += pt.x / 4.0, cy += pt.y / 4.0;
            EXPECT_NEAR(cx, 500, 12);
            EXPECT_NEAR(cy, 420, 12);
            EXPECT_THAT(gZQReport, StartsWith("<decode dId=\""));
            EXPECT_THAT(gZQReport, HasSubstr(std::string("<symbolId id=\"") + c.aim + "\" modifier=\"" + c.modifier));
            EXPECT_EQ(gLockDepth, 0);
        }
        // Without at least one Take, the checks on lock state and depth above would pass without
        // having tested anything.
        EXPECT_GT(api_.takes, 0);
    });
}

TEST_F(LinearEngineTest, LightBarsOnADarkGround) {
    // Each symbology printed light on a dark part, a little turned and off the middle, and
    // the same symbol dark on light: the flag in the report tells them apart.
    runTask(100, [&] {
        ASSERT_TRUE(load());
        for (const SymbolCase& c : kSymbols)
            for (bool reverse : {false, true}) {
                SCOPED_TRACE(std::string(c.what) + (reverse ? " light on dark" : " dark on light"));
                gPosted.clear();
                gZQReport.clear();
                Image img;
                img.draw(zintModules(c.zint), 760, 300, 3, 4);
                if (reverse)
                    for (uint8_t& v : img.px) v = static_cast<uint8_t>(255 - v);
                decode(img);
                ASSERT_EQ(gPosted.size(), 1u);
                EXPECT_EQ(gPosted[0].rec.symbology, c.symbology);
                EXPECT_EQ(gPosted[0].data, c.data);
                EXPECT_THAT(gZQReport, HasSubstr(std::string("reverseVideo=\"") + (reverse ? "1" : "0") + "\""));
                EXPECT_THAT(gZQReport, HasSubstr("<histogram startBin=\""));
                double cx = 0, cy = 0;
                for (const stPoint& pt : gPosted[0].rec.corner) cx += pt.x / 4.0, cy += pt.y / 4.0;
                EXPECT_NEAR(cx, 760, 15);
                EXPECT_NEAR(cy, 300, 15);
            }
    });
}

TEST_F(LinearEngineTest, FindsASymbolAnywhereInTheWindowInAnyDirection) {
    runTask(100, [&] {
        ASSERT_TRUE(load());
        Modules code = zintModules("-b 20 -d \"ANYWHERE-7\"");
        ASSERT_FALSE(code.empty());
        struct Case {
            double x, y, deg;
        };
        const Case kCases[] = {
            {200, 60, 0},   {1080, 60, 0},   {200, 900, 0},  {1080, 900, 0},  {640, 480, 180},
            {60, 480, 90},  {1220, 300, 270}, {640, 860, 30}, {300, 300, 45},  {900, 650, 135},
            {640, 100, 200}, {950, 300, 315}, {400, 700, 60}, {800, 480, 160},
        };
        for (const Case& c : kCases) {
            SCOPED_TRACE("at " + std::to_string(int(c.x)) + "," + std::to_string(int(c.y)) + " turned " +
                         std::to_string(int(c.deg)));
            gPosted.clear();
            gZQReport.clear();
            Image img;
            // Modules of 2 pixels keep the symbol short enough to stand near the borders and at
            // odd angles; the bars are 120 high instead of the default 80.
            img.draw(code, c.x, c.y, 2, c.deg, 120);
            decode(img);
            ASSERT_EQ(gPosted.size(), 1u);
            EXPECT_EQ(gPosted[0].data, "ANYWHERE-7");
            int angle = gPosted[0].rec.symbolAngle;
            // Compares on the full circle: a reported 358 for a drawn 0 gives 358 and then
            // min(358, 2) = 2. Half a turn counts as an error here, so an upside-down symbol has
            // to come back as about 180 and not as 0.
            int off = std::abs(angle - int(c.deg)) % 360;
            EXPECT_LE(std::min(off, 360 - off), 8) << "angle " << angle;
            double cx = 0, cy = 0;
            for (const stPoint& pt : gPosted[0].rec.corner) cx += pt.x / 4.0, cy += pt.y / 4.0;
            EXPECT_NEAR(cx, c.x, 15) << gZQReport;
            EXPECT_NEAR(cy, c.y, 15);
        }
    });
}

TEST_F(LinearEngineTest, AWindowReportsInImagePixelsAndReadsNothingOutside) {
    runTask(100, [&] {
        ASSERT_TRUE(load());
        Image img;
        img.draw(zintModules("-b 20 -d INSIDE"), 900, 700, 3, 0);
        img.draw(zintModules("-b 20 -d OUTSIDE"), 300, 200, 3, 0);
        // Top 500 and left 600 with 680 by 400 pixels cover x 600 to 1279 and y 500 to 899. INSIDE
        // lies at (300, 200) within that window, which is just where OUTSIDE lies in the image, so
        // corners relative to the window would be 600 pixels off in x.
        decode(img, 500, 600, 680, 400);
        ASSERT_EQ(gPosted.size(), 1u);
        EXPECT_EQ(gPosted[0].data, "INSIDE");
        double cx = 0, cy = 0;
        for (const stPoint& pt : gPosted[0].rec.corner) cx += pt.x / 4.0, cy += pt.y / 4.0;
        EXPECT_NEAR(cx, 900, 12);
        EXPECT_NEAR(cy, 700, 12);
    });
}

TEST_F(LinearEngineTest, EqualSymbolsAreEachReportedOnce) {
    runTask(100, [&] {
        ASSERT_TRUE(load());
        Modules code = zintModules("-b 20 -d TWIN");
        Image img;
        img.draw(code, 300, 200, 3, 0);
        img.draw(code, 900, 200, 3, 0);    // same rows
        // The centres are 130 apart and the bars 80 high, leaving a gap of 50 pixels. Equal data
        // above one another must still count as two symbols, not as one tall one.
        img.draw(code, 900, 330, 3, 0);    // stacked under it
        img.draw(code, 300, 700, 3, 90);
        img.draw(zintModules("-b 8 -d OTHER"), 900, 700, 3, 0);
        decode(img);
        ASSERT_EQ(gPosted.size(), 5u);
        std::multiset<std::string> data;
        std::set<std::pair<int, int>> centres;
        for (const Posted& p : gPosted) {
            data.insert(p.data);
            int cx = 0, cy = 0;
            for (const stPoint& pt : p.rec.corner) cx += pt.x / 4, cy += pt.y / 4;
            // Sorts the centres into cells of 50 pixels: (300, 200) falls into (6, 4) and (900,
            // 330) into (18, 6). The drawn centres lie far enough apart that a few pixels of error
            // cannot put two symbols into one cell, so five cells mean five different places.
            centres.insert({cx / 50, cy / 50});
        }
        EXPECT_EQ(data, (std::multiset<std::string>{"TWIN", "TWIN", "TWIN", "TWIN", "OTHER"}));
        EXPECT_EQ(centres.size(), 5u);
        // Running numbers, one decode element each.
        for (size_t i = 1; i < gPosted.size(); ++i) EXPECT_EQ(gPosted[i].rec.decodeSeq, gPosted[i - 1].rec.decodeSeq + 1);
        size_t elements = 0;
        // The space after the tag name keeps longer names that begin with the same letters from
        // being counted.
        for (size_t at = gZQReport.find("<decode "); at != std::string::npos; at = gZQReport.find("<decode ", at + 1))
            ++elements;
        EXPECT_EQ(elements, 5u);
    });
}

TEST_F(LinearEngineTest, OtherSymbologiesAreNotReported) {
    runTask(100, [&] {
        ASSERT_TRUE(load());
        const char* kOthers[] = {
            "-b 58 -d \"QR CODE\"",   "-b 71 -d DATAMATRIX", "-b 55 -d PDF417TEXT", "-b 92 -d AZTEC",
            "-b 18 -d A123456B",      "-b 25 -d CODE93",     "-b 29 -d 0123456789012",
        };
        for (const char* z : kOthers) {
            SCOPED_TRACE(z);
            Modules m = zintModules(z);
            // The test expects silence, so an encoder that produced nothing would let it pass
            // without having shown the engine a symbol.
            ASSERT_FALSE(m.empty());
            Image img;
            img.draw(m, 640, 480, m.size() == 1 ? 3 : 6, 0);
            decode(img);
        }
        // Checked once after the loop: nothing is cleared between the images, so a report from any
        // of them would still be there.
        EXPECT_TRUE(gPosted.empty());
        EXPECT_EQ(gZQReport, "");
    });
}

TEST_F(LinearEngineTest, SymbologyRulesOfTheSlot) {
    runTask(100, [&] {
        ASSERT_TRUE(load());
        struct Case {
            const char* what;
            std::vector<std::pair<const char*, const char*>> attrs;
            const char* zint;
            const char* data;   // null: not reported
            char modifier;
        };
        // I2of5's default lengths 16 and 6 are a range, which shuts out 18 digits; with range mode
        // off they are two exact lengths, so 8 digits need length2 = 8. For Code 39, CHECK39 sums
        // to 87, which modulo 43 is 1, the character kept in CHECK391. Without it the final 9 is
        // tested as check character, but CHECK3 sums to 78 and would need Z, so nothing is
        // reported.
        const std::vector<Case> kCases = {
            {"symbology off", {{"code128.enabled", "0"}}, "-b 20 -d OFF", nullptr, 0},
            {"Code 128 fixed length", {{"code128.fixedLength", "1"}, {"code128.length1", "5"}}, "-b 20 -d FIXED6",
             nullptr, 0},
            {"Code 128 fixed length met", {{"code128.fixedLength", "1"}, {"code128.length1", "6"}}, "-b 20 -d FIXED6",
             "FIXED6", '0'},
            {"I2of5 outside the range", {}, "-b 3 -d 123456789012345678", nullptr, 0},
            {"I2of5 range mode off", {{"i2of5.rangeMode", "0"}}, "-b 3 -d 12345678", nullptr, 0},
            {"I2of5 range mode off, length2", {{"i2of5.rangeMode", "0"}, {"i2of5.length2", "8"}},
             "-b 3 -d 12345678", "12345678", '0'},
            {"I2of5 check digit kept", {{"i2of5.checkDigit", "1"}, {"i2of5.checkDigitOut", "1"}},
             "-b 89 -d 1234567", "00000012345670", '1'},
            {"I2of5 check digit stripped", {{"i2of5.checkDigit", "1"}}, "-b 89 -d 1234567", "0000001234567", '3'},
            {"Code 39 check stripped", {{"code39.checkDigit", "1"}}, "-b 8 --vers=1 -d CHECK39", "CHECK39", '3'},
            {"Code 39 check kept", {{"code39.checkDigit", "1"}, {"code39.checkDigitOut", "1"}},
             "-b 8 --vers=1 -d CHECK39", "CHECK391", '1'},
            {"Code 39 check missing", {{"code39.checkDigit", "1"}, {"code39.checkDigitOut", "1"}},
             "-b 8 -d CHECK39", nullptr, 0},
            {"UPC add-on ignored", {}, "-b 13 -d 123456789012+12", "1234567890128", '0'},
            {"UPC add-on read", {{"upc.supplementalMode", "1"}}, "-b 13 -d 123456789012+12", "123456789012812", '3'},
            {"UPC add-on with separator",
             {{"upc.supplementalMode", "1"}, {"upc.separatorStatus", "1"}, {"upc.separator", "/"}},
             "-b 13 -d 123456789012+54321", "1234567890128/54321", '3'},
            {"UPC add-on required", {{"upc.supplementalMode", "2"}}, "-b 13 -d 123456789012", nullptr, 0},
            {"UPC without EAN", {{"upc.modeEAN", "0"}}, "-b 13 -d 400638133393", nullptr, 0},
        };
        auto setConfig = fn<ZQ_SETCONFIGURATION_FN>("SetConfiguration");
        // Taken from slot 1, which this test does not change, and written back to slot 0 before
        // each case. Otherwise the attributes of one case would still be in force in the next.
        const std::string defaults = config(1);
        for (const Case& c : kCases) {
            SCOPED_TRACE(c.what);
            setConfig(0, defaults.c_str());
            for (const auto& [name, value] : c.attrs) ASSERT_EQ(set(0, name, value), 1) << name;
            gPosted.clear();
            Image img;
            img.draw(zintModules(c.zint), 640, 480, 3, 0);
            decode(img);
            // A null data field means the symbol must be refused, so there is no record to compare
            // and the loop goes on.
            if (!c.data) {
                EXPECT_TRUE(gPosted.empty());
                continue;
            }
            ASSERT_EQ(gPosted.size(), 1u);
            EXPECT_EQ(gPosted[0].data, c.data);
            EXPECT_EQ(gPosted[0].rec.aimModifier, c.modifier);
        }
    });
}

TEST_F(LinearEngineTest, DecodesWithTheCurrentSlot) {
    runTask(100, [&] {
        ASSERT_TRUE(load());
        set(2, "code39.enabled", "0");
        Image img;
        img.draw(zintModules("-b 8 -d SLOT"), 640, 480, 3, 0);
        // Code 39 is off in slot 2 only, so the image gives nothing while that slot is current.
        // The second pass, on the same image with slot 0, shows that the slot made the difference.
        fn<ZQ_SETCONFIGURATIONINDEX_FN>("SetConfigurationIndex")(2);
        decode(img);
        EXPECT_TRUE(gPosted.empty());
        fn<ZQ_SETCONFIGURATIONINDEX_FN>("SetConfigurationIndex")(0);
        decode(img);
        EXPECT_EQ(gPosted.size(), 1u);
    });
}

TEST_F(LinearEngineTest, AnAbandonedPassStopsLooking) {
    runTask(100, [&] {
        ASSERT_TRUE(load());
        set(0, "finder1D.directions", "2");
        Image img;
        img.draw(zintModules("-b 20 -d ACROSS"), 640, 200, 3, 0);
        img.draw(zintModules("-b 20 -d UPRIGHT"), 300, 600, 3, 90);
        // ACROSS is reported all the same, so it has been found before the engine first asks
        // whether to go on. UPRIGHT, a quarter turn away, would come only after that question.
        api_.exitAfter = 0;   // abandon at the first question
        decode(img);
        ASSERT_EQ(gPosted.size(), 1u);
        EXPECT_EQ(gPosted[0].data, "ACROSS");
        // Exactly one question: once told to stop, the engine does not ask again during that pass.
        EXPECT_EQ(api_.exitChecks, 1);
        // The count of questions is not reset, so the limit has to lie well above what the second
        // pass adds. That pass reads both symbols, which shows that UPRIGHT was readable all
        // along.
        api_.exitAfter = 1000;
        gPosted.clear();
        decode(img);
        EXPECT_EQ(gPosted.size(), 2u);
    });
}

TEST_F(LinearEngineTest, ImageInfoElementWhenAsked) {
    runTask(100, [&] {
        ASSERT_TRUE(load());
        ASSERT_EQ(set(0, "zqImageInfo.enabled", "1"), 1);
        Image img;
        decode(img, 10, 20, 640, 480);
        // The comparison covers the whole report, so a blank image yields this element and nothing
        // else. The stride is the image's row length, 1280, not the window's width, and the mean
        // is the ground value every pixel of a blank image has.
        EXPECT_EQ(gZQReport,
                  "<zqImageInfo top=\"10\" left=\"20\" width=\"640\" height=\"480\" stride=\"1280\" mean=\"200\"/>");
    });
}

}  // namespace
