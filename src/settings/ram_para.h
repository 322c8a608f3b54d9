// The settings record: every host-configurable setting in one packed record.
//
// gRamPara is a file format as much as a RAM record: the three parameter sets on the
// card are its exact 12,787-byte image, and the K-command table points every field at
// a byte offset inside it. So it is packed, little-endian (the host and the board are
// both little-endian), and every offset is pinned by a static_assert below. Bytes no
// field names are reserved: defaulting zeroes them and loaders keep what a file holds.
//
// No lock guards it: K commands write it from the command task, loads, saves and
// defaulting run on the process task, the image-processing task writes the engine's
// optimizing and training states, everything else reads. A reader that needs a
// consistent group (the camera block, a database entry) copies it first.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr uint32_t kRamParaSize = 12787;
constexpr uint16_t kRamParaFormat1 = 52;
constexpr uint16_t kRamParaFormat2 = 23;
constexpr int kCfgDbEntries = 10;
constexpr int kFormatEntries = 100;
constexpr int kFilterEntries = 100;
constexpr int kMasterLabelSlots = 10;
constexpr int kMasterLabelPool = 3000;

#pragma pack(push, 1)

struct PARAM_INFO {                 // header, bytes 0..39
    uint16_t crc;                   // CRC-16 of bytes 2..12786 (CalculateCRCRamPara)
    uint16_t format1;               // 52
    uint16_t format2;               // 23
    uint16_t size;                  // 12787, stored at every save
    uint8_t fill[32];               // 0xFF
};

struct CAMERA_BLOCK {               // 32 bytes
    int32_t exposure;               // microseconds
    uint8_t gain;                   // percent
    uint8_t reserved1;
    uint16_t colPointer;
    uint16_t rowPointer;
    uint16_t colWidth;
    uint16_t rowDepth;
    uint16_t focalDistance;         // mm, or 1/100 inch when focusUnits is 1
    uint8_t subSampling;            // pixel binning in the current block
    uint8_t illumBrightness;
    uint8_t lightSource;
    uint8_t reserved2;
    int32_t fixedOnTime;
    int32_t fixedOnDelay;
    uint8_t reserved3;
    uint8_t focusUnits;             // 0 millimetres, 1 hundredths of an inch
    uint8_t focusMode;
    uint8_t noreadFocusCount;
};

struct DECODE_SETUP {               // 8 bytes
    uint32_t symbologies;           // the symbology bit field
    uint8_t morphOperator;          // 0 off; n selects decoder morphology type n-1
    uint8_t morphSize;
    uint8_t colorFilter;
    uint8_t reserved;
};

struct CFGDB_ENTRY {                // 40 bytes
    CAMERA_BLOCK camera;
    DECODE_SETUP decode;
};

struct COM_SETTINGS {               // 82 bytes, record offset 528
    uint8_t baud;                   // K100 index 0..9
    uint8_t dataBits;               // 0 seven, 1 eight
    uint8_t parity;                 // 0 none, 1 odd, 2 even
    uint8_t stopBits;               // 0 one, 1 two
    uint8_t reserved1[8];
    uint8_t ethernetStatus;
    uint8_t kivSearch;
    uint8_t dhcpStatus;
    char ipAddress[16];
    char subnet[16];
    char gateway[16];
    uint8_t reserved2;
    uint16_t tcpPort1;
    uint8_t reserved3[4];
    uint16_t tcpPort2;
    uint8_t reserved4[4];
    uint8_t ethernetIpStatus;
    uint8_t reserved5[5];
};

struct PROTOCOL_SETTINGS {          // 195 bytes, record offset 629
    uint8_t protocolPort;           // host port the line protocol applies to
    uint8_t hostProtocol;           // K140
    uint8_t pollAddress;
    uint8_t ptpRes, ptpReq, ptpStx, ptpEtx, ptpAck, ptpNak;
    uint8_t pollRes, pollReq, pollStx, pollEtx, pollAck, pollNak;
    uint8_t pollState;
    uint8_t protocolApplied;
    uint8_t lrcStatus;
    uint8_t responseTimeout;
    uint8_t postambleStatus;
    char postamble[65];
    uint8_t preambleStatus;
    char preamble[65];
    uint8_t reserved780;            // save kind 10 writes 5 here
    uint8_t reserved781;
    uint8_t auxLabelEcho;
    char auxLabel[5];
    uint8_t mainPortOverride;
    uint8_t reserved789[6];
    uint8_t hidInStatus;
    uint8_t keyboardInStatus;
    char cultureName[25];
    uint8_t usbVcomStatus;
    uint8_t uartStatus;
};

struct OUTPUT_BLOCK {               // 28 bytes, outputs 1..3 at 824, 852, 880
    uint8_t outputOn;               // K81x
    uint8_t outputState;
    uint16_t pulseWidth;
    uint8_t outputMode;
    uint8_t trendMode;              // K78x
    uint8_t trendPeriod;
    uint8_t numberToOutput;
    uint16_t readsThreshold;
    uint8_t serviceOut;             // K79x
    uint8_t gradeOut[8];            // K80x (enable, threshold) pairs
    uint8_t extraGradeOut[8];       // four further pairs no K command reaches
    uint8_t reserved;
};

struct FORMAT_ENTRY {               // 8 bytes (K740 extract, K741 insert)
    uint16_t length;
    uint16_t start;
    uint8_t insert[4];              // hex text, no terminator
};

struct FILTER_ENTRY {               // 72 bytes (K744)
    uint16_t length;
    uint8_t codeType;
    uint8_t wildcard;
    uint8_t placeholder;
    uint8_t unused;
    uint8_t databaseNumber;
    uint8_t data[65];               // hex text
};

struct RAM_PARA {
    PARAM_INFO header;                                  // 0
    uint16_t frameDelay[8];                             // 40  K242
    uint16_t triggerFilterLeading;                      // 56  K200
    uint16_t triggerFilterTrailing;                     // 58
    uint16_t readCycleTimeout;                          // 60  K220
    uint8_t externalTriggerState;                       // 62  K202
    uint8_t triggerMode;                                // 63  K200
    uint8_t endOfReadCycleMode;                         // 64  K220
    uint8_t matchcodeType;                              // 65  K223
    uint8_t serialTriggerChar;                          // 66  K201
    uint8_t newMasterPin;                               // 67  K225
    uint8_t startReadChar;                              // 68  K229
    uint8_t stopReadChar;                               // 69  K230
    uint8_t captureMode;                                // 70  K241 (0 rapid, 1 continuous)
    uint16_t rapidCount;                                // 71
    uint8_t imageStoreStatus;                           // 73  K244
    uint8_t imageStoreMethod;                           // 74
    uint8_t rapidMode;                                  // 75  K241
    uint8_t colourMatchMode;                            // 76
    uint8_t reserved77;
    uint16_t redGain;                                   // 78  K544
    uint16_t blueGain;                                  // 80
    uint16_t greenGain;                                 // 82
    CAMERA_BLOCK camera;                                // 84  current camera block
    uint8_t greenLedMode;                               // 116 K750
    uint8_t xFinderMode;                                // 117
    uint16_t ledOnTime;                                 // 118
    uint8_t activeIndexes;                              // 120 K252 (0..10, 0 database off)
    uint8_t dbMode;                                     // 121 K256 (0 timed, 1 frames)
    uint16_t dbCountTime;                               // 122
    uint8_t ipLooping;                                  // 124
    uint8_t imageDim;                                   // 125 (0 WOI, 1 ROI)
    uint8_t sortDatabase;                               // 126 K252
    uint8_t reserved127;
    CFGDB_ENTRY cfgDb[kCfgDbEntries];                   // 128 K255
    COM_SETTINGS com;                                   // 528
    uint8_t commandEcho;                                // 610 K701
    uint8_t commandBeep;                                // 611
    uint8_t controlHexOutput;                           // 612
    uint8_t serviceMsgStatus;                           // 613 K409
    char serviceMessage[11];                            // 614
    uint16_t serviceThreshold;                          // 625
    uint8_t serviceThresholdRes;                        // 627
    uint8_t reserved628;
    PROTOCOL_SETTINGS protocol;                         // 629
    OUTPUT_BLOCK output[3];                             // 824
    uint8_t symbolDataOutputMode;                       // 908 K705
    uint8_t noreadStatus;                               // 909 K714
    uint8_t matchReplacementStatus;                     // 910 K735
    char matchReplacement[65];                          // 911
    uint8_t mismatchReplacementStatus;                  // 976 K736
    char mismatchReplacement[65];                       // 977
    uint8_t reserved1042;
    uint8_t beeperMode;                                 // 1043
    uint8_t whenToOutput;                               // 1044 K705
    uint8_t multiLabelSeparator;                        // 1045 K222
    uint8_t formatStatus;                               // 1046 K743
    uint8_t reserved1047;
    uint16_t numberOfFilters;                           // 1048 K745 (0..100)
    uint16_t numberOfLabels;                            // 1050 K222 (1..100)
    uint16_t goodDecodesNeeded;                         // 1052 K221
    uint8_t sequentialMatching;                         // 1054 K223
    uint8_t wildCardChar;                               // 1055
    uint8_t sequenceOnNoread;                           // 1056
    uint8_t sequenceOnMismatch;                         // 1057
    uint16_t matchStart;                                // 1058
    uint16_t matchLength;                               // 1060
    uint8_t outputSymbolId;                             // 1062 K705
    uint8_t reserved1063;
    uint16_t sequenceStep;                              // 1064 K228
    char noreadMessage[65];                             // 1066 K714
    uint8_t reserved1131[130];
    uint8_t readsPerTriggerStatus;                      // 1261 K704
    uint8_t qualitySeparator;                           // 1262
    uint8_t validationSeparator;                        // 1263 K708
    uint8_t gradeValue;                                 // 1264
    uint8_t outputContrast;                             // 1265 K709
    uint8_t outputPrintGrowth;                          // 1266
    uint8_t outputAxialNonUniformity;                   // 1267
    uint8_t outputUnusedEcc;                            // 1268
    uint8_t k710[10];                                   // 1269 K710 cell damage .. symbol angle
    uint8_t reserved1279;
    uint8_t formatFlags[4];                             // 1280
    uint8_t outputFrameNumber;                          // 1284 K734
    uint8_t outputCoords;                               // 1285
    uint8_t databaseIdStatus;                           // 1286 K759
    uint8_t databaseIdSeparator;                        // 1287
    uint8_t reserved1288[2];
    uint8_t readDurationStatus;                         // 1290 K706
    uint8_t readDurationSeparator;                      // 1291
    uint8_t cycleIdOrReport;                            // 1292 K707
    uint8_t cycleIdSeparator;                           // 1293
    uint8_t gradeLedMode;                               // 1294 K737
    uint8_t aimGrade;                                   // 1295
    uint8_t dpmGradeSelector;                           // 1296
    uint8_t loggingEnable;                              // 1297 K757
    uint8_t loggingPort;                                // 1298
    uint8_t loggingImageMode;                           // 1299
    uint8_t loggingImgFormat;                           // 1300
    uint8_t loggingImgQuality;                          // 1301
    uint8_t loggingObjectInfo;                          // 1302
    uint8_t loggingGradeStatus;                         // 1303
    int32_t contCapBurstCount;                          // 1304 K241
    int32_t imagesPerReadcycleLimit;                    // 1308
    int32_t readcyclesHistory;                          // 1312
    uint8_t autoCalGain;                                // 1316 K529
    uint8_t autoCalExposure;                            // 1317
    uint8_t autoCalFocus;                               // 1318
    uint8_t autoCalSymbologyDetect;                     // 1319
    uint8_t autoCalWoiFraming;                          // 1320
    uint8_t reserved1321;
    uint16_t autoCalWoiMargin;                          // 1322
    uint16_t autoCalScanHeight;                         // 1324
    uint8_t autoCalProcessing;                          // 1326
    uint8_t reserved1327;
    uint8_t buttonMode;                                 // 1328 K770
    uint8_t buttonDefault;                              // 1329
    uint8_t buttonSaveIpToDb;                           // 1330
    uint8_t buttonSavePowerOn;                          // 1331
    uint8_t buttonOpt[4];                               // 1332 K771
    DECODE_SETUP decode;                                // 1336 current decode setup (1342: K543)
    uint8_t imageFileNaming;                            // 1344
    uint8_t reserved1345;
    uint16_t ipTimeout;                                 // 1346 K245
    uint8_t skewDirection;                              // 1348
    uint8_t skewAmount;                                 // 1349
    uint8_t reserved1350[4];
    uint8_t optimizingState;                            // 1354
    uint8_t trainingState;                              // 1355
    uint8_t reserved1356[4];
    uint8_t gradingNeeded;                              // 1360
    uint8_t postalCodeType;                             // 1361 K460
    uint8_t postnetStatus;                              // 1362
    uint8_t planetStatus;                               // 1363
    uint8_t usps4cbStatus;                              // 1364
    FORMAT_ENTRY format[kFormatEntries];                // 1365 K740/K741
    FILTER_ENTRY filter[kFilterEntries];                // 2165 K744
    uint8_t formatAssign[100];                          // 9365 K742
    uint16_t masterLabelDbSize;                         // 9465 K224 (1..10)
    uint16_t masterLabelSlotSize;                       // 9467 3000 / size
    uint16_t masterLabelLength[kMasterLabelSlots];      // 9469
    uint8_t masterLabelPool[kMasterLabelPool];          // 9489 K231
    uint8_t reserved12489[8];                           // zeroed before every save
    char customerName[20];                              // 12497 K412
    uint8_t imageStorageStatus;                         // 12517 K763
    uint8_t reserved12518;
    uint16_t storedImageType;                           // 12519
    uint8_t imageStorage;                               // 12521
    uint8_t imageFileFormat;                            // 12522
    uint8_t imageQuality;                               // 12523
    uint8_t imageScale;                                 // 12524
    uint8_t fileSaveOption;                             // 12525
    uint8_t imageStorageLocation;                       // 12526 K764
    uint8_t transferOptimization;                       // 12527
    uint8_t maxRamDrvSize;                              // 12528
    char ftpHostInfo[256];                              // 12529 holds a password: never log it
    uint8_t flashSaveImageUntil;                        // 12785
    uint8_t actionAtImageStorageLimit;                  // 12786
};

#pragma pack(pop)

static_assert(sizeof(PARAM_INFO) == 40);
static_assert(sizeof(CAMERA_BLOCK) == 32);
static_assert(offsetof(CAMERA_BLOCK, gain) == 4 && offsetof(CAMERA_BLOCK, colPointer) == 6 &&
              offsetof(CAMERA_BLOCK, focalDistance) == 14 && offsetof(CAMERA_BLOCK, subSampling) == 16 &&
              offsetof(CAMERA_BLOCK, fixedOnTime) == 20 && offsetof(CAMERA_BLOCK, fixedOnDelay) == 24 &&
              offsetof(CAMERA_BLOCK, focusUnits) == 29 && offsetof(CAMERA_BLOCK, noreadFocusCount) == 31);
static_assert(sizeof(DECODE_SETUP) == 8 && offsetof(DECODE_SETUP, colorFilter) == 6);
static_assert(sizeof(CFGDB_ENTRY) == 40 && offsetof(CFGDB_ENTRY, decode) == 32);
static_assert(sizeof(COM_SETTINGS) == 82);
static_assert(sizeof(PROTOCOL_SETTINGS) == 195);
static_assert(sizeof(OUTPUT_BLOCK) == 28 && offsetof(OUTPUT_BLOCK, serviceOut) == 10 &&
              offsetof(OUTPUT_BLOCK, gradeOut) == 11 && offsetof(OUTPUT_BLOCK, extraGradeOut) == 19);
static_assert(sizeof(FORMAT_ENTRY) == 8 && sizeof(FILTER_ENTRY) == 72);
static_assert(sizeof(RAM_PARA) == kRamParaSize);

#define RAM_PARA_AT(member, off) static_assert(offsetof(RAM_PARA, member) == (off), #member)
RAM_PARA_AT(header.format1, 2);
RAM_PARA_AT(header.size, 6);
RAM_PARA_AT(header.fill, 8);
RAM_PARA_AT(frameDelay, 40);
RAM_PARA_AT(triggerFilterLeading, 56);
RAM_PARA_AT(triggerFilterTrailing, 58);
RAM_PARA_AT(readCycleTimeout, 60);
RAM_PARA_AT(externalTriggerState, 62);
RAM_PARA_AT(triggerMode, 63);
RAM_PARA_AT(endOfReadCycleMode, 64);
RAM_PARA_AT(matchcodeType, 65);
RAM_PARA_AT(serialTriggerChar, 66);
RAM_PARA_AT(newMasterPin, 67);
RAM_PARA_AT(startReadChar, 68);
RAM_PARA_AT(stopReadChar, 69);
RAM_PARA_AT(captureMode, 70);
RAM_PARA_AT(rapidCount, 71);
RAM_PARA_AT(imageStoreStatus, 73);
RAM_PARA_AT(imageStoreMethod, 74);
RAM_PARA_AT(rapidMode, 75);
RAM_PARA_AT(colourMatchMode, 76);
RAM_PARA_AT(redGain, 78);
RAM_PARA_AT(blueGain, 80);
RAM_PARA_AT(greenGain, 82);
RAM_PARA_AT(camera.exposure, 84);
RAM_PARA_AT(camera.gain, 88);
RAM_PARA_AT(camera.colPointer, 90);
RAM_PARA_AT(camera.rowPointer, 92);
RAM_PARA_AT(camera.colWidth, 94);
RAM_PARA_AT(camera.rowDepth, 96);
RAM_PARA_AT(camera.focalDistance, 98);
RAM_PARA_AT(camera.subSampling, 100);
RAM_PARA_AT(camera.illumBrightness, 101);
RAM_PARA_AT(camera.lightSource, 102);
RAM_PARA_AT(camera.fixedOnTime, 104);
RAM_PARA_AT(camera.fixedOnDelay, 108);
RAM_PARA_AT(camera.reserved3, 112);
RAM_PARA_AT(camera.focusUnits, 113);
RAM_PARA_AT(camera.focusMode, 114);
RAM_PARA_AT(camera.noreadFocusCount, 115);
RAM_PARA_AT(greenLedMode, 116);
RAM_PARA_AT(xFinderMode, 117);
RAM_PARA_AT(ledOnTime, 118);
RAM_PARA_AT(activeIndexes, 120);
RAM_PARA_AT(dbMode, 121);
RAM_PARA_AT(dbCountTime, 122);
RAM_PARA_AT(ipLooping, 124);
RAM_PARA_AT(imageDim, 125);
RAM_PARA_AT(sortDatabase, 126);
RAM_PARA_AT(cfgDb, 128);
RAM_PARA_AT(cfgDb[0].camera.focalDistance, 142);
RAM_PARA_AT(cfgDb[0].camera.subSampling, 144);
RAM_PARA_AT(cfgDb[0].decode.symbologies, 160);
RAM_PARA_AT(cfgDb[0].decode.morphOperator, 164);
RAM_PARA_AT(cfgDb[0].decode.morphSize, 165);
RAM_PARA_AT(cfgDb[9], 488);
RAM_PARA_AT(com.baud, 528);
RAM_PARA_AT(com.dataBits, 529);
RAM_PARA_AT(com.parity, 530);
RAM_PARA_AT(com.stopBits, 531);
RAM_PARA_AT(com.ethernetStatus, 540);
RAM_PARA_AT(com.kivSearch, 541);
RAM_PARA_AT(com.dhcpStatus, 542);
RAM_PARA_AT(com.ipAddress, 543);
RAM_PARA_AT(com.subnet, 559);
RAM_PARA_AT(com.gateway, 575);
RAM_PARA_AT(com.tcpPort1, 592);
RAM_PARA_AT(com.tcpPort2, 598);
RAM_PARA_AT(com.ethernetIpStatus, 604);
RAM_PARA_AT(commandEcho, 610);
RAM_PARA_AT(commandBeep, 611);
RAM_PARA_AT(controlHexOutput, 612);
RAM_PARA_AT(serviceMsgStatus, 613);
RAM_PARA_AT(serviceMessage, 614);
RAM_PARA_AT(serviceThreshold, 625);
RAM_PARA_AT(serviceThresholdRes, 627);
RAM_PARA_AT(protocol.protocolPort, 629);
RAM_PARA_AT(protocol.hostProtocol, 630);
RAM_PARA_AT(protocol.pollAddress, 631);
RAM_PARA_AT(protocol.ptpRes, 632);
RAM_PARA_AT(protocol.ptpAck, 636);
RAM_PARA_AT(protocol.pollRes, 638);
RAM_PARA_AT(protocol.pollNak, 643);
RAM_PARA_AT(protocol.pollState, 644);
RAM_PARA_AT(protocol.protocolApplied, 645);
RAM_PARA_AT(protocol.lrcStatus, 646);
RAM_PARA_AT(protocol.responseTimeout, 647);
RAM_PARA_AT(protocol.postambleStatus, 648);
RAM_PARA_AT(protocol.postamble, 649);
RAM_PARA_AT(protocol.preambleStatus, 714);
RAM_PARA_AT(protocol.preamble, 715);
RAM_PARA_AT(protocol.reserved780, 780);
RAM_PARA_AT(protocol.auxLabelEcho, 782);
RAM_PARA_AT(protocol.auxLabel, 783);
RAM_PARA_AT(protocol.mainPortOverride, 788);
RAM_PARA_AT(protocol.hidInStatus, 795);
RAM_PARA_AT(protocol.keyboardInStatus, 796);
RAM_PARA_AT(protocol.cultureName, 797);
RAM_PARA_AT(protocol.usbVcomStatus, 822);
RAM_PARA_AT(protocol.uartStatus, 823);
RAM_PARA_AT(output[0], 824);
RAM_PARA_AT(output[0].pulseWidth, 826);
RAM_PARA_AT(output[0].trendMode, 829);
RAM_PARA_AT(output[0].readsThreshold, 832);
RAM_PARA_AT(output[0].serviceOut, 834);
RAM_PARA_AT(output[0].gradeOut, 835);
RAM_PARA_AT(output[0].extraGradeOut, 843);
RAM_PARA_AT(output[1], 852);
RAM_PARA_AT(output[2], 880);
RAM_PARA_AT(output[2].extraGradeOut, 899);
RAM_PARA_AT(symbolDataOutputMode, 908);
RAM_PARA_AT(noreadStatus, 909);
RAM_PARA_AT(matchReplacementStatus, 910);
RAM_PARA_AT(matchReplacement, 911);
RAM_PARA_AT(mismatchReplacementStatus, 976);
RAM_PARA_AT(mismatchReplacement, 977);
RAM_PARA_AT(beeperMode, 1043);
RAM_PARA_AT(whenToOutput, 1044);
RAM_PARA_AT(multiLabelSeparator, 1045);
RAM_PARA_AT(formatStatus, 1046);
RAM_PARA_AT(numberOfFilters, 1048);
RAM_PARA_AT(numberOfLabels, 1050);
RAM_PARA_AT(goodDecodesNeeded, 1052);
RAM_PARA_AT(sequentialMatching, 1054);
RAM_PARA_AT(wildCardChar, 1055);
RAM_PARA_AT(sequenceOnNoread, 1056);
RAM_PARA_AT(sequenceOnMismatch, 1057);
RAM_PARA_AT(matchStart, 1058);
RAM_PARA_AT(matchLength, 1060);
RAM_PARA_AT(outputSymbolId, 1062);
RAM_PARA_AT(sequenceStep, 1064);
RAM_PARA_AT(noreadMessage, 1066);
RAM_PARA_AT(reserved1131, 1131);
RAM_PARA_AT(readsPerTriggerStatus, 1261);
RAM_PARA_AT(qualitySeparator, 1262);
RAM_PARA_AT(validationSeparator, 1263);
RAM_PARA_AT(gradeValue, 1264);
RAM_PARA_AT(outputContrast, 1265);
RAM_PARA_AT(outputUnusedEcc, 1268);
RAM_PARA_AT(k710, 1269);
RAM_PARA_AT(formatFlags, 1280);
RAM_PARA_AT(outputFrameNumber, 1284);
RAM_PARA_AT(outputCoords, 1285);
RAM_PARA_AT(databaseIdStatus, 1286);
RAM_PARA_AT(databaseIdSeparator, 1287);
RAM_PARA_AT(readDurationStatus, 1290);
RAM_PARA_AT(readDurationSeparator, 1291);
RAM_PARA_AT(cycleIdOrReport, 1292);
RAM_PARA_AT(cycleIdSeparator, 1293);
RAM_PARA_AT(gradeLedMode, 1294);
RAM_PARA_AT(aimGrade, 1295);
RAM_PARA_AT(dpmGradeSelector, 1296);
RAM_PARA_AT(loggingEnable, 1297);
RAM_PARA_AT(loggingGradeStatus, 1303);
RAM_PARA_AT(contCapBurstCount, 1304);
RAM_PARA_AT(imagesPerReadcycleLimit, 1308);
RAM_PARA_AT(readcyclesHistory, 1312);
RAM_PARA_AT(autoCalGain, 1316);
RAM_PARA_AT(autoCalWoiFraming, 1320);
RAM_PARA_AT(autoCalWoiMargin, 1322);
RAM_PARA_AT(autoCalScanHeight, 1324);
RAM_PARA_AT(autoCalProcessing, 1326);
RAM_PARA_AT(buttonMode, 1328);
RAM_PARA_AT(buttonDefault, 1329);
RAM_PARA_AT(buttonSaveIpToDb, 1330);
RAM_PARA_AT(buttonSavePowerOn, 1331);
RAM_PARA_AT(buttonOpt, 1332);
RAM_PARA_AT(decode, 1336);
RAM_PARA_AT(decode.colorFilter, 1342);
RAM_PARA_AT(imageFileNaming, 1344);
RAM_PARA_AT(ipTimeout, 1346);
RAM_PARA_AT(skewDirection, 1348);
RAM_PARA_AT(skewAmount, 1349);
RAM_PARA_AT(optimizingState, 1354);
RAM_PARA_AT(trainingState, 1355);
RAM_PARA_AT(gradingNeeded, 1360);
RAM_PARA_AT(postalCodeType, 1361);
RAM_PARA_AT(usps4cbStatus, 1364);
RAM_PARA_AT(format, 1365);
RAM_PARA_AT(format[0].start, 1367);
RAM_PARA_AT(format[0].insert, 1369);
RAM_PARA_AT(filter, 2165);
RAM_PARA_AT(filter[0].codeType, 2167);
RAM_PARA_AT(filter[0].wildcard, 2168);
RAM_PARA_AT(filter[0].placeholder, 2169);
RAM_PARA_AT(filter[0].unused, 2170);
RAM_PARA_AT(filter[0].databaseNumber, 2171);
RAM_PARA_AT(filter[0].data, 2172);
RAM_PARA_AT(formatAssign, 9365);
RAM_PARA_AT(masterLabelDbSize, 9465);
RAM_PARA_AT(masterLabelSlotSize, 9467);
RAM_PARA_AT(masterLabelLength, 9469);
RAM_PARA_AT(masterLabelPool, 9489);
RAM_PARA_AT(reserved12489, 12489);
RAM_PARA_AT(customerName, 12497);
RAM_PARA_AT(imageStorageStatus, 12517);
RAM_PARA_AT(storedImageType, 12519);
RAM_PARA_AT(imageStorage, 12521);
RAM_PARA_AT(imageFileFormat, 12522);
RAM_PARA_AT(imageQuality, 12523);
RAM_PARA_AT(imageScale, 12524);
RAM_PARA_AT(fileSaveOption, 12525);
RAM_PARA_AT(imageStorageLocation, 12526);
RAM_PARA_AT(transferOptimization, 12527);
RAM_PARA_AT(maxRamDrvSize, 12528);
RAM_PARA_AT(ftpHostInfo, 12529);
RAM_PARA_AT(flashSaveImageUntil, 12785);
RAM_PARA_AT(actionAtImageStorageLimit, 12786);
#undef RAM_PARA_AT

extern RAM_PARA gRamPara;
// The settings in force since the last cold boot (taken at the load at start).
extern RAM_PARA shadowCustParam;
// The default header: CRC 0, the two format words, size word 0, the 0xFF fill.
extern const PARAM_INFO cgDefaultParamInfo;

// The record's CRC: CRC-16 over bytes 2..12786, reading bytes 84..88 (current exposure
// and gain) as zero when the trigger mode is 6, and bytes 98..99 (current focal
// distance) as zero when the focus mode is not 0 on a reader with adjustable focus.
// The record itself is not touched (other tasks read it meanwhile).
uint16_t CalculateCRCRamPara();
uint16_t CalculateCRCRamParaOf(const RAM_PARA* record);

// 1 when the stored CRC equals the computed one and the format words are 52 and 23
// and the size word is 12787.
int RamParaIsValid(const RAM_PARA* record);

// The record's own defaults (the Default column of the settings field table before
// the per-model adjustment): every byte cleared, the default header, each field's
// default. Used for customer defaulting while the K-command table's defaulting is not
// linked, and for the fields no K command holds.
void RamParaLoadDefaults(RAM_PARA* record);

// The fields no K command holds, as customer defaulting sets them.
void RamParaDefaultUnnamedFields(RAM_PARA* record);

// Brings the values the firmware indexes with back into their ranges after a load (a
// file is checked by CRC only): active database indexes 0..10, master-label database
// size 1..10 with its slot size 3000/size and lengths within a slot, number of filters
// 0..100, number of labels 1..100. Returns how many fields it changed.
int RamParaClampIndexes(RAM_PARA* record);

// Sets the master-label database size (K224, 1..10): the slot size becomes 3000/size;
// when that differs from the stored one the lengths of slots 1..9 are cleared, and the
// length of slot 0 too when it exceeds the new slot size. Other sizes are refused (-1).
int SetMasterLabelDatabaseSize(RAM_PARA* record, unsigned size);

// Prepares the record for a save: reserved bytes 12489..12496 zeroed, size word 12787,
// CRC stored.
void RamParaPrepareForSave(RAM_PARA* record);
