// MT9V024 driver: the 752 x 480 global-shutter monochrome sensor (model 7), 8-bit
// register addresses with 16-bit values at 0xB8. Pixel clock 41.66 ns; a row is the
// window width plus the horizontal blanking. Every operation returns 1 unless stated.
#pragma once

#include <cstdint>

void mt9v024_InstanceInit();
int mt9v024_ID();                 // 0 when the chip did not acknowledge; model 0 for a wrong id
void mt9v024_InitRegArray();
int mt9v024_ReadAllRegisters();
int mt9v024_SensorInit();
int mt9v024_SetMode();
int mt9v024_SetWOI();
int mt9v024_SetBinning();
int mt9v024_SetExposure();        // 0 for exposures above 100,000 us
uint32_t mt9v024_CalcShutter();   // coarse shutter in rows
uint32_t mt9v024_CalcFineShutter();
int mt9v024_SetGain();            // 259 for a code above the maximum
int mt9v024_AutoExpGain();        // 0 while the automatic exposure stays off
int mt9v024_SetAutoGainStatus();
uint32_t mt9v024_AutoExpResults();   // us, through the delay line
int mt9v024_AutoGainResults();       // percent, through the delay line
int mt9v024_CurrentBin();            // percent
int mt9v024_TrigSensor(int trigger);
int mt9v024_ClearTrigger();
int mt9v024_StopCapture();
int mt9v024_StopReadOut();
int mt9v024_InvertImage();
int mt9v024_TestPattern(int on);
int mt9v024_RowNoise(int on);
int mt9v024_reset();
int mt9v024_SensorControl();
int mt9v024_GetTemperatureRef();
float mt9v024_GetTemperature(int print);

// The prime flags of the two result delay lines (exposure, gain).
extern uint8_t autoexpInfo[2];
