// A unit with the liquid lens whose factory record describes the board's lens: the
// standard-density curve and the lens constants of the board's optics, the thermistor
// chosen for the lens temperature. Tests run on the virtual clock, so the settling
// waits are counted in ticks and take no time.
#pragma once

#include <cstring>

#include <hw/sensors.h>

#include "focus/factory_params.h"
#include "focus/focus_model.h"
#include "focus/lens_bus.h"
#include "focus/lens_control.h"
#include "settings/ram_para.h"
#include "vx_test.h"

namespace focustest {

// The factory record of a unit calibrated to the board's default optics.
inline void calibratedFactoryRecord() {
    const HwLensOptics o;
    FACT_PARAMS& f = gRamFactory;
    std::memset(&f, 0, sizeof f);
    f.opticalRevision = 4;
    f.tempSensor = 1;
    f.otherCoefStatus = 1;
    f.otherCoef = static_cast<float>(o.shiftPerDegreeMm);
    f.focusCalTemp = static_cast<uint32_t>(o.shiftRefC);
    f.maxVolt = static_cast<float>(o.fullScaleVolts);
    f.baseCurve[0] = static_cast<float>(o.a);
    f.baseCurve[1] = static_cast<float>(o.b);
    f.baseCurve[2] = static_cast<float>(o.c);
    f.baseCurve[3] = static_cast<float>(o.d);
    f.lensZeroOffset = static_cast<int32_t>(o.zeroOffsetMm);
    f.lensDelay0 = 100;
    f.lensDelay25 = 50;
    f.lensDelay85 = 25;
    f.focusRangeMin = 200;    // 2 inches
    f.focusRangeMax = 2000;   // 20 inches
}

class FocusTest : public vxtest::VirtualClockTest {
protected:
    void SetUp() override {
        vxtest::VirtualClockTest::SetUp();
        hwLensFit(true);
        hwLensSetOptics(HwLensOptics{});
        setLensTemperature(35);
        calibratedFactoryRecord();
        gRamPara.camera.focusUnits = 0;
    }
    // Both lens-driver sensors read `celsius`; the focus takes it as its temperature
    // (the filter restarted full of it).
    static void setLensTemperature(int celsius) {
        hwLensSetTemperature(celsius, celsius);
        if (FocusControlSystem.lensLock) {
            int t = GetLensTemperture();
            ClearTempDampSys(t, 1);
            PostTempToFocus(t);
        }
    }
    // The lens bus and focus control as the reader's start brings them up.
    static void startFocus() {
        InitExpansionI2C();
        InitFocusControl();
    }
};

}  // namespace focustest
