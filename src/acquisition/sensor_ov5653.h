// OV5653 driver: the 2592 x 1944 rolling-shutter Bayer sensor (model 8), 16-bit
// register addresses with 8-bit values at 0x6C. It streams continuously; exposure is in
// sixteenths of a line of HTS pixel clocks (15.15 ns). Every operation returns 1 unless
// stated.
#pragma once

#include <cstdint>

void ov5653_InstanceInit();
int ov5653_ID();                  // 0 when a read was not acknowledged; model 0 for a wrong id
void ov5653_InitRegArray();
int ov5653_ReadAllRegisters();
int ov5653_SensorInit();
uint32_t ov5653_CalcShutter();    // the exposure in sixteenths of a line
int ov5653_SetExposure();         // 0 for exposures of 100,000 us and more
int ov5653_SetGain();             // 1 written, 0 unchanged or a code above the maximum
int ov5653_SetWOI();              // 0 when the window registers already hold it
int ov5653_SetBinning();          // 0 when unchanged
int ov5653_InvertImage();
int ov5653_SetWhiteBalance();     // 1 when anything was written
int ov5653_TestPattern(int on);
int ov5653_TrigSensor(int trigger);
int ov5653_ClearTrigger();
int ov5653_StopReadOut();
int ov5653_StopCapture();
int ov5653_AutoExpGain();
int ov5653_SetAutoGainStatus();
int ov5653_AutoExpGain_ROI(int x, int y, int width, int height);
uint32_t ov5653_AutoExpResults();   // us
uint32_t ov5653_FrameTimeUs();      // one frame at the programmed line and frame length
int ov5653_AutoGainResults();       // percent
int ov5653_CurrentBin();            // percent
