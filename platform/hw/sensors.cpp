// The camera chips of the board and the control calls of hw/sensors.h.
#include "hw/sensors.h"

#include <memory>

#include <vx/board_options.h>

#include "hw/board_models.h"
#include "hw/lens_driver.h"
#include "hw/sensor_ar0134.h"
#include "hw/sensor_mt9v024.h"
#include "hw/sensor_ov5653.h"

namespace hw {
namespace {

// Holds one instance of each camera chip and the lens driver, together with the outside conditions
// they measure: the fitted model, the scene brightness and the temperature. All of the chips are
// attached and powered on at once, and fitting another sensor changes gFitted and restarts the
// chips rather than creating new ones. Control calls reach a chip through sensorChip or
// lensDriverChip, which call ensureBoard before they touch gChips.
struct CameraChips {
    SensorMt9v024 mt9v024;
    SensorAr0134 ar0134;
    SensorOv5653 ov5653;
    LensDriverChip lens;
};

CameraChips* gChips = nullptr;
int gFitted = HW_SENSOR_AR0134;
double gScene = 0.25;
double gTemperature = 40.0;

}  // namespace

void attachCameraChips() {
    gChips = new CameraChips;   // lives for the process, as the board does
    for (SensorChip* s : {static_cast<SensorChip*>(&gChips->mt9v024), static_cast<SensorChip*>(&gChips->ar0134),
                          static_cast<SensorChip*>(&gChips->ov5653)}) {
        s->attach();
        s->powerOn();
    }
    gChips->lens.attach();
    gChips->lens.powerOn();
    // An exact comparison: any option text other than "liquid" leaves the lens unfitted.
    gChips->lens.setFitted(vxBoardOptions().lens == "liquid");
}

// Returns null for HW_SENSOR_NONE and for unknown codes, so a caller that passes gFitted has to
// check the result before using it.
SensorChip* sensorChip(int model) {
    ensureBoard();
    switch (model) {
    case HW_SENSOR_MT9V024: return &gChips->mt9v024;
    case HW_SENSOR_AR0134: return &gChips->ar0134;
    case HW_SENSOR_OV5653: return &gChips->ov5653;
    default: return nullptr;
    }
}

LensDriverChip& lensDriverChip() {
    ensureBoard();
    return gChips->lens;
}

double sensorSceneBrightness() { return gScene; }
double sensorTemperature() { return gTemperature; }
int fittedSensorModel() { return gFitted; }

}  // namespace hw

using namespace hw;

void hwSensorFit(int model) {
    ensureBoard();
    BoardGuard guard(boardLock());
    // Unknown codes collapse to HW_SENSOR_NONE: fitting 5 makes hwSensorFitted return 0, not 5.
    if (model != HW_SENSOR_MT9V024 && model != HW_SENSOR_AR0134 && model != HW_SENSOR_OV5653) model = HW_SENSOR_NONE;
    gFitted = model;
    // Restarts all three sensors, not just the chosen one. The codes are fixed here, so sensorChip
    // cannot return null, even when none is fitted.
    for (int m : {HW_SENSOR_MT9V024, HW_SENSOR_AR0134, HW_SENSOR_OV5653}) sensorChip(m)->powerOn();
}

int hwSensorFitted() {
    BoardGuard guard(boardLock());
    return gFitted;
}

void hwSensorSetScene(double brightness) {
    BoardGuard guard(boardLock());
    // Only the lower end is limited: -0.5 is stored as 0, while 3.0 stays 3.0.
    gScene = brightness < 0 ? 0 : brightness;
}

double hwSensorScene() {
    BoardGuard guard(boardLock());
    return gScene;
}

void hwSensorSetTemperature(double celsius) {
    BoardGuard guard(boardLock());
    gTemperature = celsius;
}

HwSensorStatus hwSensorStatus() {
    BoardGuard guard(boardLock());
    SensorChip* s = sensorChip(gFitted);
    // With no sensor fitted every field is zero or false, and the model 0 equals HW_SENSOR_NONE.
    if (s == nullptr) return HwSensorStatus{};
    return s->status();
}

uint16_t hwSensorPeek(uint16_t reg) {
    BoardGuard guard(boardLock());
    SensorChip* s = sensorChip(gFitted);
    return s ? s->peek(reg) : 0;
}

void hwLensFit(bool fitted) {
    BoardGuard guard(boardLock());
    lensDriverChip().setFitted(fitted);
}

bool hwLensFitted() {
    BoardGuard guard(boardLock());
    return lensDriverChip().status().fitted;
}

void hwLensSetOptics(const HwLensOptics& optics) {
    BoardGuard guard(boardLock());
    lensDriverChip().setOptics(optics);
}

HwLensOptics hwLensOptics() {
    BoardGuard guard(boardLock());
    return lensDriverChip().optics();
}

double hwLensFocusMm() { return lensDriverChip().focusMm(); }

int hwLensCodeFor(double mm) { return lensDriverChip().codeFor(mm); }

void hwLensSetTemperature(double internalC, double externalC) {
    BoardGuard guard(boardLock());
    lensDriverChip().setTemperature(internalC, externalC);
}

HwLensStatus hwLensStatus() { return lensDriverChip().status(); }

uint8_t hwLensPeek(uint8_t reg) {
    BoardGuard guard(boardLock());
    return lensDriverChip().peek(reg);
}
