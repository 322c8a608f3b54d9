// The image sensor: the one place that knows which of the three sensors is fitted.
// It probes the chip at start-up, keeps its descriptor (`sensorInst`) and a shadow of
// its registers (`reg`), converts exposure (microseconds) and gain (percent) into the
// chip's units and dispatches every operation to the model driver (AR0134, MT9V024,
// OV5653). Without a sensor (model 0) every operation does nothing and the size queries
// answer 640 x 480.
//
// Register transactions hold the CPU lock (in task context) and mask interrupts for
// their whole length, so they never interleave. The descriptor itself is not locked:
// the frame grabber, the process task and the reader never use it at the same time.
#pragma once

#include <semLib.h>

#include <cstdint>

#include "acquisition/sensor_registers.h"

constexpr uint16_t SENSOR_NONE = 0;
constexpr uint16_t SENSOR_MT9V024 = 7;
constexpr uint16_t SENSOR_OV5653 = 8;
constexpr uint16_t SENSOR_AR0134 = 9;

// Bus formats of a shadow entry.
constexpr uint8_t SENSOR_FMT_NONE = 0;
constexpr uint8_t SENSOR_FMT_A8_D16 = 1;    // MT9V024
constexpr uint8_t SENSOR_FMT_A16_D8 = 2;    // OV5653
constexpr uint8_t SENSOR_FMT_A16_D16 = 3;   // AR0134

// Pins of the sensor (bank x 32 + bit).
constexpr int SENSOR_TRIGGER_PIN = 123;     // high = expose
constexpr int SENSOR_RESET_PIN = 80;        // low = reset

struct SENSOR_INSTANCE {
    uint16_t model;
    uint16_t colour;
    uint16_t maxCols;
    uint16_t maxRows;
    uint16_t maxGain;
    uint16_t triggerMode;
    uint32_t exposure;
    uint16_t gain;
    uint16_t binning;
    uint16_t winCols;
    uint16_t winRows;
    uint16_t winX;
    uint16_t winY;
    uint16_t hBlank;
    uint16_t tempRef0, tempRef1;
    uint16_t inverted;
    uint16_t wbMode;
    uint16_t wbRed, wbBlue, wbGreen;
    uint16_t aecOn;
    uint16_t agcOn;
    uint16_t aeTarget;
    uint32_t aeMinShutter;
    uint32_t aeMaxShutter;
    uint32_t agcMaxGain;
    uint32_t autoPhotometry;
    SEM_ID readoutSem;
};

struct SENSOR_REG {
    uint8_t format;
    uint16_t address;
    uint16_t value;
};

// A capture window as the frame grabber asks for it.
struct SENSOR_WINDOW {
    uint16_t x, y, cols, rows;
};

extern SENSOR_INSTANCE sensorInst;
extern SENSOR_REG reg[SENSOR_REG_ENTRIES];
extern int iWriteCounter;   // register writes, for the trace
extern int g_ShowAll;       // when set, every register write is logged
extern int autoPhotoLock;   // auto photometry locked off

// ---- queries -------------------------------------------------------------------------
int SensorModel();
int GlobalShutter();                 // 1 for the MT9V024 and the AR0134
int GetSensorColorConfig();          // 1 for the OV5653
int SensorHasBadFrames();            // 1 for any known model
int Sensor1stFrameBad();             // 1 for the OV5653
int IsSensorImageInverted();
uint32_t GetSensorExposure();
int GetSensorGain();
int GetSensorCols();
int GetSensorRows();
int GetSensorColIndex();
int GetSensorRowIndex();
int GetColorRedGain();
int GetColorBlueGain();
int GetColorGreenGain();
int GetRGBformat();                  // 2 for the OV5653 inverted, else 0
int SensorMaxWbalGain();             // 100 for the OV5653, else 0
int GetSensorMaxGain();              // the gain code limit; 100 without a sensor
int SensorMaxCols();
int SensorMaxRows();
int GetSensorDefaultGain();          // percent
uint32_t GetSensorDefaultExp();      // 2,500 us
uint32_t GetSensorMinExp();          // 25 us
uint32_t GetSensorMaxExp();          // 100,000 us
int GetSensorMinGain();              // 0
int GetSensorCapOverheadTimeUS();
// One frame's readout at the registers' line and frame length, in us; 0 for a sensor
// whose frame is short against every wait on it (the MT9V024, the AR0134, none).
uint32_t SensorFrameTimeUs();
int GetSensorTrig2ExpoDelayTimeUS();
uint32_t GetAutoPhotometryStatus();
int AutoPhotometryImgHeight(int rows);   // rows plus the metering rows (AR0134: 2)
int GetAEC_AGC_FinalTargetBrigthness();
int GetAEC_AGC_PeakLock();
int GetAEC_AGC_TargetLock();
uint32_t GetAEC_AGC_MaxShutter();
uint32_t GetAEC_AGC_MaxExposure();
int GetAEC_AGC_BrigthnessDelta();
int AEC_AGC_ValidResult(int a, int b);   // 1, except on the MT9V024 where a must equal b
int GetAEC_AGC_Brightness();         // the chip's mean brightness, percent; 0 without a sensor
uint32_t GetAutoExpResult();         // the chip's automatic exposure, us
int GetAutoGainResult();             // the chip's automatic gain, percent

// ---- conversions ---------------------------------------------------------------------
int GainPercentToSensorValue(int percent);
int GainSensorValueToPercent(int code);
uint32_t ExposureUsecToShutter(uint32_t us);        // 1,000,000 / us (0 for 0)
uint32_t ExposureShutterToUsec(uint32_t shutter);   // 1,000,000 / shutter (0 for 0)

// ---- setters (the driver's result; 0 when nothing was done) ---------------------------
int SetSensorExposure(uint32_t us);
int SetSensorGain(int percent);
int SetSensorWOI(int x, int y, int width, int height, int force);
int SetSubSample(int on);
int SetImageInvert(int on);
int SetImageOrientation();
int SetWhiteBalance(int mode, int red, int blue, int green);
int SetAEC_AGC(int aecOn, int agcOn, int target, uint32_t minShutter, uint32_t maxShutter, int maxGain);
int SetAEC_AGC_ROI(int x, int y, int width, int height);
int SetAGC_ExposureRange(uint32_t lowUs, uint32_t highUs);
int Set_MonitoredAGCstatus(int on);
int SetConsecutiveCaptureStatus(int on);   // returns 1
int SetBadFrameStatus(int on);             // returns 1
int SyncronizeSensor(int trigger);
int SensorClearTrigger();
int SensorStopCapture();
int StopSensorReadout();
int InitSensorSettings();
int ReadAllRegisters();
void AdjCameraDimensions(SENSOR_WINDOW* window, int subsample);

// ---- auto photometry -----------------------------------------------------------------
uint32_t SetAutoPhotometry(int enable, int force);   // returns the autoPhotometry field
int InitAutoPhotometry(int x, int y, int cols, int rows, int force);
// Re-converges the chip's automatic exposure over up to ten private frames; 1 when the
// frames came, 0 when locked off or a frame never ended.
int RestartAutoPhotometry(int trace);
int MonitorAutoGainControl();                        // returns agcOn

// ---- register access through the shadow ------------------------------------------------
int WriteSensorRegister(int index, uint16_t value);  // always 1
uint16_t ReadSensorRegister(int index);
int ReadSensorAddress(int address);                  // -1 when no entry has the address
int ReadInAllRegisters();                            // 1
int WriteRegister(int address, uint16_t value);      // 1 acknowledged, 0 not
uint16_t ReadRegister(int address);                  // 0 when the transaction failed
int SendSensorRegister(SENSOR_REG* entry);           // 1 acknowledged, 0 not
int GetSensorRegister(SENSOR_REG* entry);            // 1 acknowledged, 0 not
// The old value of a shadow entry, and a write only when it differs (1 written, 0 not).
uint16_t SensorShadow(int index);
int WriteSensorRegisterIfChanged(int index, uint16_t value);

// ---- start-up and identity ---------------------------------------------------------------
int SetSensorType();        // 1 when a model is selected, 0 when none answers
int InitImageSensor();      // nonzero on success, 0 without a sensor
void InitSensor_IO();
void ResetSensor(int pulse);
void InitRegisterArray(SENSOR_REG* entries, int count);
int SetSensorEmulation();   // 0 when no model is forced, else 1
int EmulateWVGA();
int EmulateSXGA();
int EmulateQSXGA();
int WhatSensor();
int ReadSensorTemp();
int InitSensor_Illum(int argument);
int PowerDownSensor(int argument);

// The shell commands of the sensor (once, at start). 0, or -1 when a name is taken.
int SensorShellRegister();
