// The image-logging tool output: after each triggered read cycle, an image of the cycle,
// the symbol objects and the symbol grades go unasked to the image-logging host tool on
// one host port (K757 "Quibex Port": 0 the default host port, 3 TCP server 1, 4 TCP
// server 2).
//
// How it works. The reader task picks the images at the end of the cycle
// (ImageSendFinder, from CheckImageForSaveCondition) and queues process request 20 per
// image; the process task sends (SendToQuibeck), so that the cycle is not held up. All
// blocks of one request go out under one take of the port's transmit permission.
//
// Block on the wire: "<QBX," "%05d,%04d,%08d," (cycle number = trigger count, kind,
// payload length), the CRC-16 of that header text from "<" through the last comma as
// "%04x", ">"; then the payload; then the payload's CRC-16 as "%04X". Kinds: 2 JPEG
// image, 5 TIFF image, 3 symbol objects, 6 grades. The CRC is CalculateCRC16's
// (polynomial 0x1021, initial 0, most significant bit first).
#pragma once

#include <cstdint>

enum : uint32_t { QBX_KIND_JPEG = 2, QBX_KIND_OBJECTS = 3, QBX_KIND_TIFF = 5, QBX_KIND_GRADES = 6 };

// For each bit of the image mode that applies to the last cycle, finds its image in the
// image-record queue and queues process request `request` with the image id: 0x1 the
// first good-read image (cycle not a no-read), 0x2 the first no-read image (no-read
// cycle), 0x4 the first matched image (match status set). 1 when one was queued.
int ImageSendFinder(uint8_t modeBits, uint32_t request);
// Process request 20: sends the image (id not 0 and image mode not 0), the symbol
// objects and the grades as the settings ask.
void SendToQuibeck(uint32_t imageId);
void QBXImage(uint32_t cycle, uint32_t imageId);
void QBXSymbObjects(uint32_t cycle);
void QBXSendGrades(uint32_t cycle);
void QBXSendHeaderInfo(uint32_t cycle, uint32_t kind, uint32_t length);
// The transfer format code of the image: 1 JPEG when "Img Format" is "Compressed", else 3.
int QuibexImageMode();
// 1 when a serial output is possible at all: hardware model not 3, USB active, the
// virtual COM enabled and bit 0 of the boot parameters' console setting set.
int ImageCheckConsoleType();
