// Part and build number replies of the version command "#". Each formatter writes its
// item into a buffer, framed as a reply or bare (framed 0), and returns the characters
// written; a part number followed by its build is chained by writing the framed part
// number, stepping back over its ">" and writing the framed build.
#pragma once

#include <cstdint>

// The application's (the kernel image's) part number and version.
extern const char kAppPartNumber[];

int FormatAppPartnumber(char* out, uint8_t framed);
int FormatBootPartnumber(char* out, uint8_t framed);
int FormatBootBuildnumber(char* out, uint8_t framed);
int FormatCfgPartnumber(char* out, uint8_t framed);
int FormatCfgBuildnumber(char* out, uint8_t framed);
int FormatWebPartnumber(char* out, uint8_t framed);
int FormatWebBuildnumber(char* out, uint8_t framed);
int FormatDecoderPartnumber(char* out, int size);
int FormatAppBuildnumber();
// The full reply of <#>: boot part and build, application, UI part and build,
// configuration part number, decoding-engine part number (the last one cut to size).
int FormatAllPartNumbers(char* out, int size);
// "<#b/" version "." build ">" and "<#w/" part number "." build ">".
int FormatBootPartAndBuild(char* out);
int FormatWebPartAndBuild(char* out);

// The browser UI's manifest, and where its second copy lies.
extern const char* const kWebManifestPath;
extern const char* const kWebManifestPath2;
// The decoding engine's part number text; installed by the engine glue (null: "N/A").
extern const char* (*gGetDecoderPartNumber)();
// Reads the UI part number (at most 30 characters) and build (at most 20) from the
// manifest; defaults when the file or the line is missing.
void ReadWebManifest(char* partNumber, char* build);
