// Helpers of the sensor tests: fit a sensor on the board and bring it up as start-up
// does, and look at what the chip holds.
#pragma once

#include <cstdint>

#include <hw/sensors.h>

#include "acquisition/sensor.h"

namespace sensortest {

inline const char* modelName(int model) {
    switch (model) {
    case SENSOR_MT9V024: return "MT9V024";
    case SENSOR_OV5653: return "OV5653";
    case SENSOR_AR0134: return "AR0134";
    default: return "none";
    }
}

// Fits the sensor and runs the firmware's bring-up; returns InitImageSensor's result.
inline int bringUp(int model) {
    hwSensorFit(model);
    return InitImageSensor();
}

// The shadow index of a chip address of the fitted model, or -1.
inline int indexOf(uint16_t address) {
    for (int i = 0; i < SENSOR_REG_ENTRIES; ++i)
        if (reg[i].format != SENSOR_FMT_NONE && reg[i].address == address) return i;
    return -1;
}

}  // namespace sensortest
