/*
 * Adjusts the ranges and defaults of K-command fields to the hardware found and copies those
 * defaults into the stored settings. Both jobs work in place on the one table in gKCmdDefaultsIo:
 * UpdateParamDefltAndRangePerHW changes lMin, lMax and lDefault by command number and field name,
 * and the defaulting functions later read lDefault from the same rows. The adaptation therefore
 * has to run first, or the table's unadapted values are stored. Defaulting passes through
 * defaultRow, which selects entries and fields, and KFieldWriteDefault, which writes the bytes by
 * type code.
 */
#include "settings/ranges_by_hw.h"

#include <cstring>
#include <initializer_list>

#include "settings/boot_params.h"
#include "settings/oem_profile.h"
#include "settings/param_files.h"
#include "settings/settings_hooks.h"
#include "settings/ram_para.h"

KCMD_DEFAULTS_IO gKCmdDefaultsIo;

namespace {
// Addresses are compared as integers because ordering pointers into unrelated objects is not
// defined in C++. The range is half-open: the byte just behind the record is already outside.
bool inRamPara(const void* p) {
    auto a = reinterpret_cast<uintptr_t>(p);
    auto base = reinterpret_cast<uintptr_t>(&gRamPara);
    return p && a >= base && a < base + kRamParaSize;
}

K_COMMAND* table() { return gKCmdDefaultsIo.table; }

// Returns the which-th match, counted from 0 over all rows with that number. The countdown runs
// only when the name matches, so which = 1 passes the first match and returns the second. A row
// with number 0 ends the table.
K_CMD_FIELD* fieldNamed(uint16_t knum, const char* name, int which = 0) {
    if (!table()) return nullptr;
    for (K_COMMAND* k = table(); k->wKNumber; k++) {
        if (k->wKNumber != knum) continue;
        for (uint8_t i = 0; i < k->bNumFields; i++)
            if (std::strcmp(k->fields[i].name, name) == 0 && which-- == 0) return &k->fields[i];
    }
    return nullptr;
}

// Asks for match 0, 1, 2 and so on until none is left, so every field of that name under the
// command changes. A name the table lacks changes nothing.
void setRange(uint16_t knum, const char* name, uint32_t lo, uint32_t hi, uintptr_t def) {
    for (int w = 0;; w++) {
        K_CMD_FIELD* f = fieldNamed(knum, name, w);
        if (!f) return;
        f->lMin = lo;
        f->lMax = hi;
        f->lDefault = def;
    }
}

void setMax(uint16_t knum, const char* name, uint32_t hi) {
    for (int w = 0;; w++) {
        K_CMD_FIELD* f = fieldNamed(knum, name, w);
        if (!f) return;
        f->lMax = hi;
    }
}

// For text fields def is the address of the text. Only the address is kept, so the text must live
// as long as the table uses it.
void setDefault(uint16_t knum, const char* name, uintptr_t def) {
    for (int w = 0;; w++) {
        K_CMD_FIELD* f = fieldNamed(knum, name, w);
        if (!f) return;
        f->lDefault = def;
    }
}
}  // namespace

void KFieldWriteDefault(const K_CMD_FIELD& f, void* storage) {
    if (!storage) return;
    switch (f.wType) {
    case 0x0011:
    case 0x0211:
    case 0x0231: {
        auto* dst = static_cast<uint8_t*>(storage);
        const char* text = f.lDefault ? reinterpret_cast<const char*>(f.lDefault) : "";
        // Type 0x0231 occupies exactly lMax bytes; the other two text types have one more for the
        // terminator. With lMax 15, those clear 16 bytes and copy at most 15, so a zero always
        // follows, while a 0x0231 text of 15 characters fills its field without one.
        uint32_t width = f.wType == 0x0231 ? f.lMax : f.lMax + 1;
        std::memset(dst, 0, width);
        size_t n = std::strlen(text);
        if (n > f.lMax) n = f.lMax;
        std::memcpy(dst, text, n);
        return;
    }
    case 0x0201:
    case 0x5221:
    case 0x5241:
    case 0x8221: {
        // Narrowing first and copying bytes makes the result independent of the alignment of
        // storage and, here, of byte order.
        uint8_t v = static_cast<uint8_t>(f.lDefault);
        std::memcpy(storage, &v, 1);
        return;
    }
    case 0x5222:
    case 0x8222: {
        uint16_t v = static_cast<uint16_t>(f.lDefault);
        std::memcpy(storage, &v, 2);
        return;
    }
    case 0x5224:
    case 0x5624:
    case 0x8224: {
        uint32_t v = static_cast<uint32_t>(f.lDefault);
        std::memcpy(storage, &v, 4);
        return;
    }
    // An unknown type code leaves the storage as it was, since its width is not known.
    default:
        return;
    }
}

// A negative onlyEntry selects every entry, otherwise it is a zero-based index; an index at or
// beyond the entry count writes nothing. A customer run (factory false) is confined to the RAM
// record and the decoder setter.
static void defaultRow(K_COMMAND& k, bool factory, int onlyEntry) {
    uint32_t entries = 1, distance = 0;
    uint8_t first = 0;
    // In a database row field 0 describes the layout instead of holding a setting: lMax is the
    // number of entries and lDefault the byte distance between them. Its default must not be
    // written, so the fields start at 1.
    if (KRowIsDatabase(k)) {
        entries = k.fields[0].lMax;
        distance = static_cast<uint32_t>(k.fields[0].lDefault);
        first = 1;
        if (entries == 0) return;
    }
    for (uint32_t e = 0; e < entries; e++) {
        if (onlyEntry >= 0 && e != static_cast<uint32_t>(onlyEntry)) continue;
        for (uint8_t i = first; i < k.bNumFields; i++) {
            const K_CMD_FIELD& f = k.fields[i];
            // Decoder-linked fields go to the engine's setter instead of to memory. A run for a
            // single entry leaves them alone, and a factory run drops them at the storage test
            // below.
            if (f.decoderLinked && !factory) {
                if (onlyEntry < 0 && gKCmdDefaultsIo.decoderSet)
                    gKCmdDefaultsIo.decoderSet(&f, f.lDefault);
                continue;
            }
            if (!f.storage || f.decoderLinked) continue;
            // The field's storage address is that of the first entry. With a distance of 20, entry
            // 2 lies 40 bytes further on.
            void* at = static_cast<uint8_t*>(f.storage) + e * distance;
            // Keeps customer defaulting from overwriting fields stored outside gRamPara; a factory
            // run writes them too.
            if (!factory && !inRamPara(at)) continue;
            KFieldWriteDefault(f, at);
        }
    }
}

// The row is a position in the table, not a K number, and must lie below the table's end row. The
// apply hook runs after the writes so that it finds the new values.
void DefaultThisCustomerCommand(uint16_t row, int runHook) {
    if (!table()) return;
    K_COMMAND& k = table()[row];
    defaultRow(k, false, -1);
    if (runHook && k.apply) k.apply();
}

void DefaultThisCustomerDataBase(uint16_t row) {
    if (!table() || !gKCmdDefaultsIo.readField) return;
    K_COMMAND& k = table()[row];
    if (!KRowIsDatabase(k)) return;
    // Starts at 0 so the upper half is clear if the reader stores just two bytes, as
    // KFieldWriteDefault does for type 0x5222.
    uint32_t entry = 0;
    if (!gKCmdDefaultsIo.readField(0x5222, &entry, k.fields[0].lMin, k.fields[0].lMax)) return;
    // Entry numbers count from 1 and defaultRow from 0, so entry 3 becomes index 2. A 0 would
    // become -1, which selects all entries.
    defaultRow(k, false, static_cast<int>(entry) - 1);
    if (k.apply) k.apply();
}

void DefaultThisFactoryCommand(uint16_t row) {
    if (!table()) return;
    defaultRow(table()[row], true, -1);
}

void DefaultAllCustomerCommand() {
    if (!table()) return;
    // Both states are saved before the record is cleared. A state of 1 comes back as 2 and
    // anything else as 0, so this information survives the defaulting.
    uint8_t optimizing = gRamPara.optimizingState, training = gRamPara.trainingState;
    std::memset(&gRamPara, 0, kRamParaSize);
    gRamPara.optimizingState = optimizing == 1 ? 2 : 0;
    gRamPara.trainingState = training == 1 ? 2 : 0;
    gRamPara.header = cgDefaultParamInfo;
    for (uint16_t i = 0; table()[i].wKNumber; i++) {
        K_COMMAND& k = table()[i];
        if (!(k.wFlags & KFLAG_CUSTOMER)) continue;
        if (gKCmdDefaultsIo.admitted && !gKCmdDefaultsIo.admitted(k)) continue;
        // Hooks stay off here, so no command is applied while the record is only partly filled.
        DefaultThisCustomerCommand(i, 0);
    }
    RamParaDefaultUnnamedFields(&gRamPara);
}

namespace {

void setMin(uint16_t knum, const char* name, uint32_t lo) {
    for (int w = 0;; w++) {
        K_CMD_FIELD* f = fieldNamed(knum, name, w);
        if (!f) return;
        f->lMin = lo;
    }
}

// The factory focus lock state (1: the focus is fixed at the factory).
uint8_t factoryFocusLock() {
    // Without the service, lock stays 255, which differs from 1, so the focus does not count as
    // fixed by the lock.
    uint8_t lock = 255, units = 255;
    uint16_t distance = 0xFFFF;
    if (gSettingsServices.factFocus) gSettingsServices.factFocus(&lock, &units, &distance);
    return lock;
}

// The unit and mode ranges of K525 as the table gives them: a fixed focus narrows
// them, and a reader that gets its lens back (another model) must find them again.
struct FieldRange {
    const char* name;
    bool kept = false;
    uint32_t lo = 0, hi = 0;
};
FieldRange gFocusRanges[] = {{"Metric/Inch"}, {"Focus Mode"}};

// Has to run before the ranges are narrowed. The kept flag lets just the first call save them; a
// later call would otherwise store the narrowed values as the originals.
void keepFocusRanges() {
    for (FieldRange& r : gFocusRanges) {
        K_CMD_FIELD* f = fieldNamed(525, r.name);
        if (!f || r.kept) continue;
        r.kept = true;
        r.lo = f->lMin;
        r.hi = f->lMax;
    }
}

void restoreFocusRanges() {
    for (const FieldRange& r : gFocusRanges) {
        K_CMD_FIELD* f = fieldNamed(525, r.name);
        if (!f || !r.kept) continue;
        f->lMin = r.lo;
        f->lMax = r.hi;
    }
}

void updateImageSensorParamRanges() {
    // Works on a copy; the record is touched only if a correction sets writeBack.
    CAMERA_BLOCK c = gRamPara.camera;
    bool writeBack = false;
    uint16_t d = 102;
    uint8_t u = 0;
    GetFocusDefault(&d, &u);
    bool fixedFocus = !BPM_GetDevCapsFocus() || factoryFocusLock() == 1;
    keepFocusRanges();
    if (!fixedFocus) {
        restoreFocusRanges();
        setDefault(525, "Focal Distance", d);
        setDefault(525, "Metric/Inch", u);
    } else {
        // Minimum, maximum and default are equal, which leaves one permitted value.
        setRange(525, "Focal Distance", d, d, d);
        setRange(525, "Metric/Inch", u, u, u);
        setRange(525, "Focus Mode", 0, 0, 0);
        if (c.focusMode != 0 || c.focusUnits != u || c.focalDistance != d) {
            c.focusMode = 0;
            c.focusUnits = u;
            c.focalDistance = d;
            writeBack = true;
        }
    }
    if (gKCmdDefaultsIo.sensorMaxRows && gKCmdDefaultsIo.sensorMaxCols) {
        uint32_t rows = static_cast<uint32_t>(gKCmdDefaultsIo.sensorMaxRows());
        uint32_t cols = static_cast<uint32_t>(gKCmdDefaultsIo.sensorMaxCols());
        // The window must end within the sensor and have at least 3 rows, the minimum set below.
        // With 480 rows, a pointer of 100 and a depth of 400 end at 500, so the window becomes the
        // full 480 rows from 0.
        if (static_cast<uint16_t>(c.rowPointer + c.rowDepth) > rows || c.rowDepth <= 2 || c.rowDepth > rows) {
            c.rowDepth = static_cast<uint16_t>(rows);
            c.rowPointer = 0;
            writeBack = true;
        }
        // The same test for columns, where a width of 7 or less is refused to match the minimum of
        // 8.
        if (static_cast<uint16_t>(c.colPointer + c.colWidth) > cols || c.colWidth <= 7 || c.colWidth > cols) {
            c.colWidth = static_cast<uint16_t>(cols);
            c.colPointer = 0;
            writeBack = true;
        }
        for (uint16_t knum : {255, 516}) {
            setRange(knum, "Row Pointer", 0, rows, 0);
            setRange(knum, "Row Depth", 3, rows, rows);
            setRange(knum, "Col Pointer", 0, cols, 0);
            setRange(knum, "Col Width", 8, cols, cols);
        }
        setMax(529, "WOI Margin", cols);
        setMax(529, "Scan height", rows);
    }
    if (writeBack) {
        gRamPara.camera = c;
        // The whole block is copied, so each database entry takes over all current camera values,
        // not just the corrected ones.
        for (int i = 0; i < kCfgDbEntries; i++) gRamPara.cfgDb[i].camera = c;
    }
    if (gKCmdDefaultsIo.sensorDefaultExposure) {
        uint32_t e = static_cast<uint32_t>(gKCmdDefaultsIo.sensorDefaultExposure());
        setDefault(255, "Exposure", e);
        setDefault(541, "Exposure", e);
    }
    if (gKCmdDefaultsIo.sensorDefaultGain) {
        uint32_t g = static_cast<uint32_t>(gKCmdDefaultsIo.sensorDefaultGain());
        setDefault(255, "Gain", g);
        setDefault(541, "Gain", g);
    }
    setDefault(255, "Focal Distance", d);
    if (fixedFocus) {
        setMin(255, "Focal Distance", d);
        setMax(255, "Focal Distance", d);
    }
    if (gKCmdDefaultsIo.factoryWhiteBalance) {
        uint16_t r = 0, g = 0, b = 0;
        gKCmdDefaultsIo.factoryWhiteBalance(&r, &g, &b);
        setDefault(544, "Red Gain", r);
        setDefault(544, "Green Gain", g);
        setDefault(544, "Blue Gain", b);
    }
}

// Texts the table's defaults point at; they outlive every use of the table.
char gOemIpAddress[16], gOemSubnet[16], gOemName[32];

// The network and name defaults come from the OEM profile; a reader whose profile is
// not loaded keeps the table's own.
void updateEnetParam() {
    if (!pOEMProfileObj) return;
    Get_OEMDefaultIPAddress(gOemIpAddress);
    Get_OEMDefaultSubnet(gOemSubnet);
    // The table keeps the buffer's address, so refilling the buffer on a later call also changes
    // the default text.
    setDefault(126, "IP Address", reinterpret_cast<uintptr_t>(gOemIpAddress));
    setDefault(126, "Subnet", reinterpret_cast<uintptr_t>(gOemSubnet));
    setDefault(126, "Gateway", reinterpret_cast<uintptr_t>("0.0.0.0"));
    setDefault(126, "Ethernet Status", 1);
    setDefault(126, "DHCP Status", static_cast<uintptr_t>(Get_OEMDefaultDHCP() ? 1 : 0));
}

void updateIllumParamRanges() {
    constexpr int kMt9v024 = 7, kAr0134 = 9;
    int model = BPM_GetDevCapsHWModel();
    bool busPowered = BPM_GetDevCapsBusPower() != 0;
    if ((model == 2 || model == 3) && BPM_GetDevCapsExtIllum()) {
        setDefault(536, "Light Source", 3);
    } else {
        // Without a sensorModel function the sensor counts as 0, which matches neither model and
        // gives default 1. Both possible defaults stay within the maximum of 2.
        int sensor = gKCmdDefaultsIo.sensorModel ? gKCmdDefaultsIo.sensorModel() : 0;
        setMax(536, "Light Source", 2);
        setDefault(536, "Light Source", sensor == kMt9v024 || sensor == kAr0134 ? 2 : 1);
    }
    bool globalShutter = gKCmdDefaultsIo.globalShutter && gKCmdDefaultsIo.globalShutter();
    // A single one of these conditions is enough for the cap: no power strobe, no global shutter,
    // or bus power.
    if (!BPM_GetDevCapsPowerStrobe() || !globalShutter || busPowered) setMax(536, "On System Illum Brightness", 3);
    if (busPowered) setMin(536, "Light Source", 1);
}

void updateOutput3ParamRanges() {
    if (BPM_GetDevCapsBusPower()) setMax(812, "Output3 On", 7);
}

void updateCustomerName() {
    if (!pOEMProfileObj) return;
    Get_OEMDefaultName(gOemName);
    setDefault(412, "Customer Name", reinterpret_cast<uintptr_t>(gOemName));
}

void updateUSBDrivers() {
    // HID IN, keyboard IN, USB VCOM, UART by hardware model; other models keep the
    // table's defaults.
    static const uint8_t kUsb[3][4] = {{0, 0, 1, 1}, {0, 0, 1, 0}, {0, 0, 0, 1}};
    int model = BPM_GetDevCapsHWModel();
    // Keeps the index within the three rows of kUsb. Model 1, for example, gets only USB VCOM
    // enabled, model 2 only UART.
    if (model < 0 || model > 2) return;
    setDefault(149, "Quenlaris HID IN status", kUsb[model][0]);
    setDefault(149, "Keyboard IN status", kUsb[model][1]);
    setDefault(149, "USB VCOM status", kUsb[model][2]);
    setDefault(149, "UART status", kUsb[model][3]);
}

}  // namespace

// Without a table it returns before the camera block is checked, so the stored window and focus
// also stay unchanged.
void UpdateParamDefltAndRangePerHW() {
    if (!table()) return;
    updateImageSensorParamRanges();
    updateEnetParam();
    updateIllumParamRanges();
    updateOutput3ParamRanges();
    updateCustomerName();
    updateUSBDrivers();
}

void updateRuntimeMaxImages(uint8_t limit) {
    setMax(241, "Rapid Count", 255);
    // A count of 255 is exempt from the limit. With limit 20, a stored 60 becomes 20 while 255
    // stays. This works even without a table.
    if (gRamPara.rapidCount != 255 && gRamPara.rapidCount > limit) gRamPara.rapidCount = limit;
}
