// The symbol objects of the last read cycle as one text, the form in which the setup
// tool and the image-logging tool receive them: "%03d" symbols, then per symbol its
// symbology, four corners ("%04d" x, y each), 1, the data length and data, "]" and the
// AIM letter and modifier, two "%04d" print-growth figures from the pixels per element,
// 0, "%03d" cell damage and "%03d" contrast.
#pragma once

#include <cstdint>

// Writes the text into out, at most `capacity` bytes (no terminator): the symbols that
// fit whole, and their count. Returns the length (0 when even the count does not fit).
int UlmoObjectInfoText(char* out, int capacity);
// Formats the text into the output buffer (gbFormatedDataBuf) from its current length
// on, in the room left there; returns the bytes added.
int FormatUlmoObjectInfo();
