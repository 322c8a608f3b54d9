// AR0134 driver: the 1280 x 960 global-shutter monochrome sensor (model 9), 16-bit
// registers with 16-bit values at 0x30. One row is 1,650 pixel clocks at 66 MHz, 25 us.
// Every operation returns 1 unless stated.
#pragma once

#include <cstdint>

void ar0134_InstanceInit();
int ar0134_ID();                  // 0 when the chip did not acknowledge; model 0 for a wrong id
void ar0134_InitRegArray();
int ar0134_ReadAllRegisters();
int ar0134_SensorInit();
int ar0134_SetWOI();              // 0 for a window larger than the sensor
int ar0134_SetBinning();
int ar0134_SetExposure();         // 0 outside 25 us to 100,000 us
float ar0134_CalcShutter();       // the exposure in rows
int ar0134_SetGain();             // 0 for a code above 3
int ar0134_AutoExpGain();
int ar0134_AutoExpGain_ROI(int x, int y, int width, int height);
int ar0134_AGCexposureRange(uint32_t lowUs, uint32_t highUs);
uint32_t ar0134_AutoExpResults();   // us
int ar0134_AutoGainResults();       // percent
int ar0134_CurrentBin();            // percent
int ar0134_TrigSensor(int trigger);
int ar0134_ClearTrigger();
int ar0134_StopCapture();
int ar0134_StopReadOut();
int ar0134_InvertImage();
int ar0134_TestPattern(int on);
float ar0134_GetTemperature(int print);
