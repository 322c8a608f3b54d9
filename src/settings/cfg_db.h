// The configuration database: up to ten capture-and-decode setups (K255 entries in
// gRamPara from offset 128) that a read cycle tries in turn. cfgDB_Index picks the
// entry of each capture (frame-grabber task); cfgDB_GetNextIP decides whether the same
// image is decoded again with a further entry sharing its camera (image-processing
// task, under the frame grabber's task lock); the copy calls run on the command and
// process tasks.
#pragma once

#include <cstdint>

struct CFGDB_INFO {
    uint8_t current;        // entry the frame grabber captures with
    uint8_t processing;     // entry the image-processing task last decoded with
    uint16_t counter;       // images with the current entry (frame mode)
    uint8_t timerExpired;   // set by the database timer, consumed by the next capture
};

extern CFGDB_INFO cfgDBinfo;
// For each entry, the first entry of the run of consecutive entries sharing its window.
extern uint8_t ROI_Area_Map[10];

// 1 when entries a and b have the same exposure, gain, focal distance and sub-sampling,
// and, unless K256 "Image Dim" is 1, the same window.
int cfgDB_CompareCamera(int a, int b);
void cfgDB_Initialize();
// The entry for the next capture; 10 when K252 "Active Indexes" is 0.
int cfgDB_Index();
void cfgDB_GetNextIndex();
void cfgDB_GetNextCamera();
// After a decode of an image captured with *imageDbIndex: 1 and the next entry stored
// in *imageDbIndex when the image is to be decoded again with it, else 0.
int cfgDB_GetNextIP(uint8_t* imageDbIndex);
// Current settings into entry n (0..9), and entry n into the current settings; other
// entries are refused (-1), 0 when done.
int cfgDB_CurrentToDB(int n);
int cfgDB_DBtoCurrent(int n);
// Entries 0..8 move to 1..9; entry 0 keeps its content.
void cfgDB_ShiftDown();
