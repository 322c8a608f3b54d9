/*
 * Runs the engine over one captured image at a time and gathers an XML report of it in gZQReport.
 * zqInitImage picks the record to work on and opens the image element, zqProcessImage adds one
 * pass element around each decode, and GetImageProcessingReport closes the text and hands a heap
 * copy to the image. gZQReportState steps 0, 1, 2 and back, so the close functions know which
 * elements are open. Text is added under the decoder lock, because the engine appends to the same
 * string.
 */
#include "reader/decode_pass.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "acquisition/sensor.h"
#include "reader/decoder_api.h"
#include "reader/frame_grabber.h"
#include "reader/image_helpers.h"
#include "reader/image_record.h"
#include "reader/image_task.h"
#include "reader/read_cycle.h"
#include "reader/read_cycle_records.h"
#include "reader/test_images.h"
#include "runtime/debug_log.h"
#include "settings/ram_para.h"

std::string gZQReport;
int32_t gZQReportState;
stImageInfo* gImageInfo;
uint8_t gPreProcessOverride;
uint32_t glastDecodeTime;
uint32_t IpSetup[2];
uint32_t gDebugIPReport;

namespace {

// The decoder lock held for a scope; the engine appends to gZQReport under the same lock.
struct ReportLock {
    // Copying is deleted because a copied lock would give the semaphore back twice for one take.
    ReportLock() { DecoderTake(); }
    ~ReportLock() { DecoderGive(); }
    ReportLock(const ReportLock&) = delete;
    ReportLock& operator=(const ReportLock&) = delete;
};

void appendFormatted(size_t limit, const char* format, ...) __attribute__((format(printf, 2, 3)));
// The caller must hold a ReportLock, since this appends to gZQReport without taking the lock
// itself. Text longer than limit - 1 characters is cut. The pass element fits its limit of 128: 55
// fixed characters and five integers of at most 11 make 110.
void appendFormatted(size_t limit, const char* format, ...) {
    char text[256];
    if (limit > sizeof text) limit = sizeof text;
    va_list args;
    va_start(args, format);
    vsnprintf(text, limit, format, args);
    va_end(args);
    gZQReport += text;
}

// The image's decode window, kept inside the image.
void decodeWindow(const stImageInfo* image, int32_t* col, int32_t* row, int32_t* cols, int32_t* rows) {
    // The origin is limited first, since the width and height left over depend on it. On a
    // 752-column image, a window at column 700 with width 100 comes out 52 wide. A window starting
    // at the right edge gets width 0, which callers must test for.
    int32_t c = image->decodeWin[0], r = image->decodeWin[1];
    int32_t w = image->decodeWin[2], h = image->decodeWin[3];
    if (c > image->cols) c = image->cols;
    if (r > image->rows) r = image->rows;
    if (w > image->cols - c) w = image->cols - c;
    if (h > image->rows - r) h = image->rows - r;
    *col = c;
    *row = r;
    *cols = w;
    *rows = h;
}

void demosaic(stImageInfo* image) {
    int32_t col, row, cols, rows;
    decodeWindow(image, &col, &row, &cols, &rows);
    if (cols <= 0 || rows <= 0 || !image->pixels) return;
    // The filters work in place on the window only, so they get the address of its first pixel and
    // the full image width as the stride.
    uint8_t* first = image->pixels + static_cast<size_t>(row) * image->cols + col;
    switch (gRamPara.decode.colorFilter) {
    case 1: GradientRBtoG(first, image->cols, cols, rows); break;
    case 2: VerticalRBtoG(first, image->cols, cols, rows); break;
    case 3: PerformBayerDiagonalGreenAverage(first, image->cols, cols, rows); break;
    default: break;
    }
}

void setSlotAttribute(uint32_t slot, const char* name, int value) {
    char text[16];
    snprintf(text, sizeof text, "%d", value);
    zqInterface.SetNamedAttribute(slot, name, text);
}

// The optimizing and training switches at the start of a pass; an undo request clears
// both copies of its state.
void optimizeAndTrainSwitches() {
    // A value of 3 switches a mode on and 2 undoes it. Optimizing is handled first, so when both
    // ask for 3 the training branch below turns optimizing off again and clears its state:
    // training wins.
    if (gReadCycleParam.bOptimizingState == 3) {
        zqInterface.SetOptimizingStatus(true);
    } else if (gReadCycleParam.bOptimizingState == 2) {
        zqInterface.SetOptimizingStatus(false);
        gRamPara.optimizingState = 0;
        gReadCycleParam.bOptimizingState = 0;
    }
    if (gReadCycleParam.bTrainingState == 3) {
        zqInterface.SetOptimizingStatus(false);
        gRamPara.optimizingState = 0;
        gReadCycleParam.bOptimizingState = 0;
        zqInterface.SetTrainingStatus(true);
    } else if (gReadCycleParam.bTrainingState == 2) {
        zqInterface.SetTrainingStatus(false);
        gRamPara.trainingState = 0;
        gReadCycleParam.bTrainingState = 0;
    }
}

}  // namespace

int zqClipWindow(const stImageInfo* image, int32_t entryCol, int32_t entryRow, int32_t entryCols,
                 int32_t entryRows, int32_t* left, int32_t* top, int32_t* cols, int32_t* rows) {
    int32_t l = entryCol < 0 ? 0 : entryCol;
    int32_t t = entryRow < 0 ? 0 : entryRow;
    int32_t w = entryCols, h = entryRows;
    // An entry window that reaches past the captured image is cut at its edges, so the
    // engine never reads outside the pixel buffer.
    if (l > image->cols) l = image->cols;
    if (t > image->rows) t = image->rows;
    // The origin is already inside the image here, so the remainder cannot be negative. With 1280
    // columns, an entry at 1000 with width 400 is cut to 280.
    if (w > image->cols - l) w = image->cols - l;
    if (h > image->rows - t) h = image->rows - t;
    if (w < 0) w = 0;
    if (h < 0) h = 0;
    *left = l;
    *top = t;
    *cols = w;
    *rows = h;
    return w > 0 && h > 0;
}

void ReportOpenImage(stImageInfo* record) {
    ReportLock lock;
    gZQReport.clear();
    appendFormatted(256, "<ipReport uid=\"0x%08x\" columns=\"%d\" rows=\"%d\">", record->imageId, record->cols,
                    record->rows);
    gZQReportState = 1;
}

void ReportCloseImage() {
    ReportLock lock;
    if (gZQReportState != 0) gZQReport += "</ipReport>";
    gZQReportState = 0;
}

void ReportOpenZQReport(stImageInfo* record, int top, int left, int bottom, int right) {
    ReportLock lock;
    if (gZQReportState == 2) return;
    // The condition groups as (no active indexes or single mode) ? -1 : dbIndex, so -1 marks a
    // pass that belongs to no database entry.
    int db = gRamPara.activeIndexes == 0 || gbIPMode == IPMODE_SINGLE ? -1 : record->dbIndex;
    appendFormatted(128, "<zqReport dbIndex=\"%d\" top=\"%d\" left=\"%d\" bottom=\"%d\" right=\"%d\">", db, top,
                    left, bottom, right);
    gZQReportState = 2;
}

void ReportCloseZQReport() {
    // Called before the lock is taken and even when no pass element is open. CreateIPReport comes
    // through here again after the last pass, and then only this call has an effect, because the
    // state is no longer 2.
    zqInterface.ProcessEnd();
    ReportLock lock;
    if (gZQReportState != 2) return;
    gZQReport += zqInterface.GetTimingReport();
    gZQReport += "</zqReport>";
    gZQReportState = 1;
}

void CreateIPReport(stImageInfo* record) {
    // The inner element must be closed before the outer one to keep the XML well formed. Both
    // calls take and release the lock themselves, so this function takes it only afterwards, for
    // the copy.
    ReportCloseZQReport();
    ReportCloseImage();
    ReportLock lock;
    // Allocated with malloc because zqInitImage releases a leftover report with free. When the
    // allocation fails, the record's report pointer is left as it was.
    char* text = static_cast<char*>(malloc(gZQReport.size() + 1));
    if (!text) return;
    memcpy(text, gZQReport.data(), gZQReport.size());
    text[gZQReport.size()] = 0;
    record->report = text;
}

void zqInitImage(stImageInfo* image) {
    gImageInfo = image;
    if (!image) return;
    stImageInfo* record = CheckLoadImage(image);
    gImageInfo = record;
    // CheckLoadImage may answer with a different record, the loaded test image. The flag then
    // keeps zqProcessImage from running the engine's pre-processing on it.
    gPreProcessOverride = record != image ? 1 : 0;
    if (record->report) {
        DebugWndMsg(DBG_WARN, "\nWarning: Stale report found in zqProcessImage ID=0x%08x Info=0x%08lx\n",
                    record->imageId, static_cast<unsigned long>(reinterpret_cast<uintptr_t>(record)));
        free(record->report);
        record->report = nullptr;
    }
    record->state = IMG_STATE_DECODING;
    ReportOpenImage(record);
}

void zqProcessImage(stImageInfo* image, int firstPass) {
    glastDecodeTime = 0;
    zqInterface.ProcessStart(image);
    if (image->colour) demosaic(image);

    TaskLockVariable_Take();
    // The filter has rewritten the pixels in place, so the mark is cleared to keep a later pass
    // from filtering them again.
    image->colour = 0;
    int calibrating = IsAutoCal();
    TaskLockVariable_Give();

    int32_t left, top, cols, rows;
    uint32_t slot;
    if (!calibrating) {
        zqInterface.SetPostal(0, gRamPara.postalCodeType, gRamPara.postnetStatus != 0, gRamPara.planetStatus != 0,
                              gRamPara.usps4cbStatus != 0);
        decodeWindow(image, &left, &top, &cols, &rows);
        IpSetup[0] = gRamPara.decode.symbologies;
        memcpy(&IpSetup[1], &gRamPara.decode.morphOperator, sizeof IpSetup[1]);
        uint8_t n = image->dbIndex;
        // The bound on n also protects the cfgDb access below; an index outside the table decodes
        // with the user slot.
        if (gRamPara.activeIndexes == 0 || n >= kCfgDbEntries) {
            slot = ZQ_SLOT_USER;
        } else {
            const CFGDB_ENTRY& e = gRamPara.cfgDb[n];
            // The work slot is refilled from the user slot on each pass, so that attributes set
            // for the previous entry do not carry over. The entry's own settings must therefore
            // come after this copy.
            zqInterface.SetConfiguration(ZQ_SLOT_WORK, zqInterface.GetConfiguration(ZQ_SLOT_USER));
            IpSetup[0] = e.decode.symbologies;
            // An entry with no symbologies set keeps those copied from the user slot, though
            // IpSetup[0] then reads 0.
            if (IpSetup[0] != 0) zqInterface.SetSymbologyField(ZQ_SLOT_WORK, IpSetup[0]);
            if (gRamPara.imageDim == 1) {
                int32_t w = cols < e.camera.colWidth ? cols : e.camera.colWidth;
                int32_t h = rows < e.camera.rowDepth ? rows : e.camera.rowDepth;
                // Entry positions are relative to the sensor, so the image's own offset is
                // subtracted: a colPointer of 500 with a colOffset of 200 starts at image column
                // 300.
                zqClipWindow(image, static_cast<int32_t>(e.camera.colPointer) - image->colOffset,
                             static_cast<int32_t>(e.camera.rowPointer) - image->rowOffset, w, h, &left, &top, &cols,
                             &rows);
            }
            slot = ZQ_SLOT_WORK;
            if (e.decode.morphOperator != 0) {
                zqInterface.SetNamedAttribute(slot, "preProcessing.morphEnable", "1");
                // Operator 0 means no morphology, so the engine's type counts from 0 where the
                // setting counts from 1: operator 1 is sent as "0".
                setSlotAttribute(slot, "preProcessing.morphType", e.decode.morphOperator - 1);
                setSlotAttribute(slot, "preProcessing.morphSize", e.decode.morphSize);
            }
        }
    } else {
        left = 0;
        top = 0;
        cols = image->cols;
        rows = image->rows;
        slot = ZQ_SLOT_CALIBRATION;
        zqInterface.SetDiscriminate();
    }

    int sensorCols = SensorMaxCols();
    // The skew is scaled to the captured width by integer division: an amount of 10 on a
    // 640-column image from a 1280-column sensor gives 5, or -5 when the direction is 1. An
    // unknown sensor width gives 0 instead of a division by zero.
    int skew = sensorCols > 0 ? image->cols * gRamPara.skewAmount / sensorCols : 0;
    if (gRamPara.skewDirection == 1) skew = -skew;
    setSlotAttribute(slot, "preProcessing.skew", skew);
    zqInterface.SetConfigurationIndex(slot);

    Label.bConfigSymbol = 0;
    Label.dbIndex = image->dbIndex;
    optimizeAndTrainSwitches();

    // A loaded test image is decoded whole, replacing whatever window was worked out above from
    // the captured image.
    if (gImageLoaded) {
        left = 0;
        top = 0;
        cols = gLoadImage.cols;
        rows = gLoadImage.rows;
    }

    stImageInfo* record = gImageInfo ? gImageInfo : image;
    // Bottom and right are inclusive: top 100 with 50 rows reports bottom 149.
    ReportOpenZQReport(record, top, left, top + rows - 1, left + cols - 1);
    if (firstPass && !gPreProcessOverride) {
        int32_t wc, wr, ww, wh;
        // Pre-processing covers the image's decode window, not the narrower entry window, since it
        // runs only on the first pass.
        decodeWindow(record, &wc, &wr, &ww, &wh);
        zqInterface.PreProcess(record->pixels, record->cols, wr, wc, ww, wh);
    }
    if (cols > 0 && rows > 0 && record->pixels)
        zqInterface.DecodeImage(record->pixels, record->cols, top, left, cols, rows);
    ReportCloseZQReport();
}

void GetImageProcessingReport(stImageInfo* image) {
    if (!image || image->report) return;
    if (gImageLoaded) {
        CreateIPReport(&gLoadImage);
        // The report moves to the real image and the test record lets go of it, so that only one
        // record owns the block and it is not freed twice.
        image->report = gLoadImage.report;
        gLoadImage.report = nullptr;
    } else {
        CreateIPReport(image);
    }
    if (gDebugIPReport && image->report) printf("\n\n%s\n\n", image->report);
}
