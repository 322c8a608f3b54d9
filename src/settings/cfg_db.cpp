/*
 * Steps captures and decodes through the active setups in gRamPara.cfgDb, and copies setups to and
 * from the current settings. cfgDB_Initialize has to run first, because it primes the shared
 * cfgDBinfo so that the first capture lands on entry 0. After that cfgDB_Index picks the capture
 * entry by image count, by timer or on each call, while cfgDB_GetNextIP walks a separate index
 * over entries that can reuse the same image. With looping on, cfgDB_GetNextCamera passes over
 * those entries, so that they are decoded without another capture.
 */
#include "settings/cfg_db.h"

#include "runtime/app_timers.h"
#include "settings/ram_para.h"
#include "settings/settings_hooks.h"

#include <cstdio>
#include <cstdlib>

CFGDB_INFO cfgDBinfo;
uint8_t ROI_Area_Map[10];

namespace {

int activeIndexes() {
    // A loaded file is clamped, but a host write lands here directly as well.
    return gRamPara.activeIndexes > kCfgDbEntries ? kCfgDbEntries : gRamPara.activeIndexes;
}

bool sameWindow(const CAMERA_BLOCK& a, const CAMERA_BLOCK& b) {
    return a.rowPointer == b.rowPointer && a.colPointer == b.colPointer && a.colWidth == b.colWidth &&
           a.rowDepth == b.rowDepth;
}

}  // namespace

int cfgDB_CompareCamera(int a, int b) {
    // An index out of range counts as a different camera, so callers never reuse an image on the
    // strength of a bad index.
    if (a < 0 || b < 0 || a >= kCfgDbEntries || b >= kCfgDbEntries) return 0;
    const CAMERA_BLOCK& x = gRamPara.cfgDb[a].camera;
    const CAMERA_BLOCK& y = gRamPara.cfgDb[b].camera;
    if (x.exposure != y.exposure || x.gain != y.gain || x.focalDistance != y.focalDistance ||
        x.subSampling != y.subSampling)
        return 0;
    if (gRamPara.imageDim != 1 && !sameWindow(x, y)) return 0;
    return 1;
}

void cfgDB_Initialize() {
    int a = 0;
    ROI_Area_Map[0] = 0;
    for (int j = 1; j < kCfgDbEntries; ++j) {
        // Only neighbours are joined: windows A, A, B, A give the map 0, 0, 2, 3, because the last
        // A starts a new run.
        if (!sameWindow(gRamPara.cfgDb[j].camera, gRamPara.cfgDb[a].camera)) a = j;
        ROI_Area_Map[j] = static_cast<uint8_t>(a);
    }
    // Starting at the limit makes the first call in image-count mode step at once; timerExpired =
    // 1 does the same for timer mode.
    cfgDBinfo.counter = gRamPara.dbCountTime;
    cfgDBinfo.current = 9;   // the first step lands on entry 0
    cfgDBinfo.processing = 0;
    cfgDBinfo.timerExpired = 1;
}

void cfgDB_GetNextCamera() {
    int a = cfgDBinfo.current;
    // Entries that share the present camera are skipped. With three active entries where 0 and 1
    // share a camera, the walk goes 0, 2, 0; running off the end returns to 0 without a
    // comparison.
    for (int k = a + 1; k < activeIndexes(); ++k) {
        if (!cfgDB_CompareCamera(a, k)) {
            cfgDBinfo.current = static_cast<uint8_t>(k);
            return;
        }
    }
    cfgDBinfo.current = 0;
}

void cfgDB_GetNextIndex() {
    if (gRamPara.ipLooping) {
        cfgDB_GetNextCamera();
        return;
    }
    int next = cfgDBinfo.current + 1;
    cfgDBinfo.current = static_cast<uint8_t>(next >= activeIndexes() ? 0 : next);
}

int cfgDB_Index() {
    if (activeIndexes() == 0) return kCfgDbEntries;
    if (gRamPara.captureMode != 0) {
        if (gRamPara.dbMode == 1) {
            uint16_t before = cfgDBinfo.counter++;
            // With dbCountTime 3 an entry serves three captures: the step sets the counter to 1,
            // the next two calls find 1 and 2, and the fourth finds 3 and steps. Values 0 and 1
            // both step on each call.
            if (before >= gRamPara.dbCountTime) {
                cfgDBinfo.counter = 1;
                cfgDB_GetNextIndex();
            }
        } else if (gRamPara.dbMode == 0 && cfgDBinfo.timerExpired) {
            // The flag is cleared before the timer is armed again; the other way round, a quick
            // expiry could be wiped out and the walk would stall.
            cfgDBinfo.timerExpired = 0;
            DisableDatabaseTimer();
            SetDatabaseTimer(gRamPara.dbCountTime);
            cfgDB_GetNextIndex();
        }
    } else {
        cfgDB_GetNextIndex();
    }
    return cfgDBinfo.current;
}

int cfgDB_GetNextIP(uint8_t* imageDbIndex) {
    int p = cfgDBinfo.processing;
    if (gSettingsServices.taskLockTake) gSettingsServices.taskLockTake();
    int result = 0;
    bool stop = gSettingsServices.exitCurrentIPLoop && gSettingsServices.exitCurrentIPLoop();
    if (!stop && activeIndexes() != 0 && gRamPara.ipLooping && gRamPara.sortDatabase != 1) {
        int next = p + 1;
        if (next < activeIndexes()) {
            // The index advances even when the cameras differ and the result is 0, so it already
            // stands on the entry that the next camera step captures with.
            cfgDBinfo.processing = static_cast<uint8_t>(next);
            if (cfgDB_CompareCamera(next, p)) {
                if (imageDbIndex) *imageDbIndex = static_cast<uint8_t>(next);
                result = 1;
            }
        } else {
            cfgDBinfo.processing = 0;
        }
    }
    if (gSettingsServices.taskLockGive) gSettingsServices.taskLockGive();
    return result;
}

int cfgDB_CurrentToDB(int n) {
    if (n < 0 || n >= kCfgDbEntries) return -1;
    CFGDB_ENTRY& e = gRamPara.cfgDb[n];
    e.camera = gRamPara.camera;
    e.decode = gRamPara.decode;
    const SettingsServices& s = gSettingsServices;
    if (s.getCurrentSymbolField) e.decode.symbologies = s.getCurrentSymbolField();
    if (s.getDecoderParameter) {
        const char* enable = s.getDecoderParameter("preProcessing.morphEnable");
        const char* type = s.getDecoderParameter("preProcessing.morphType");
        const char* size = s.getDecoderParameter("preProcessing.morphSize");
        // Enable and type are packed into one byte: 0 is off, otherwise type + 1, so an enabled
        // type 2 is stored as 3. A null answer from the decoder keeps the value copied from
        // gRamPara.
        if (enable && type) e.decode.morphOperator = atoi(enable) == 0 ? 0 : static_cast<uint8_t>(atoi(type) + 1);
        if (size) e.decode.morphSize = static_cast<uint8_t>(atoi(size));
    }
    return 0;
}

int cfgDB_DBtoCurrent(int n) {
    if (n < 0 || n >= kCfgDbEntries) return -1;
    const CFGDB_ENTRY& e = gRamPara.cfgDb[n];
    // Brightness belongs to the current settings, not to the entry, so it is saved across the copy
    // and put back.
    uint8_t brightness = gRamPara.camera.illumBrightness;
    gRamPara.camera = e.camera;
    uint8_t lock = 0, units = 0;
    uint16_t distance = 0;
    // This must follow the camera copy, which would otherwise overwrite the locked focus.
    if (gSettingsServices.factFocus && gSettingsServices.factFocus(&lock, &units, &distance) && lock == 1) {
        gRamPara.camera.focusUnits = units;
        gRamPara.camera.focalDistance = distance;
    }
    gRamPara.camera.illumBrightness = brightness;

    gRamPara.decode = e.decode;
    const SettingsServices& s = gSettingsServices;
    if (e.decode.symbologies != 0 && s.setCurrentSymbolField) s.setCurrentSymbolField(e.decode.symbologies);
    if (s.setDecoderParameter) {
        char text[16];
        uint8_t m = e.decode.morphOperator;
        if (m != 0) {
            s.setDecoderParameter("preProcessing.morphEnable", "1");
            // Undoes the packing of cfgDB_CurrentToDB: 3 becomes type 2.
            snprintf(text, sizeof text, "%d", m - 1);
            s.setDecoderParameter("preProcessing.morphType", text);
        } else {
            s.setDecoderParameter("preProcessing.morphEnable", "0");
        }
        snprintf(text, sizeof text, "%d", e.decode.morphSize);
        s.setDecoderParameter("preProcessing.morphSize", text);
    }
    return 0;
}

void cfgDB_ShiftDown() {
    // Runs from the top down so that each entry is copied before it is overwritten; upwards, entry
    // 0 would fill the whole table. The old entry 9 is lost.
    for (int n = kCfgDbEntries - 2; n >= 0; --n) gRamPara.cfgDb[n + 1] = gRamPara.cfgDb[n];
}

// Only raises the flag; the step itself is left to the next cfgDB_Index call.
void entry_HISR_database_timer(UNSIGNED) { cfgDBinfo.timerExpired = 1; }
