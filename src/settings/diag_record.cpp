/*
 * Loads the diagnostics record at start, checks its CRC and format words, falls back to defaults,
 * and writes it back with a fresh CRC.
 */
#include "settings/diag_record.h"

#include "runtime/crc16.h"
#include "settings/settings_file.h"

#include <cstring>

RAM_DIAGS gRamDiags;

namespace {
std::string diagPath() { return SettingsConfigPath("diagdata.bin"); }
}

uint16_t CalculateCRCDiag() { return CalculateCRC(&gRamDiags, 44); }

int ReadDiagParam() {
    // Reading into a local copy keeps gRamDiags intact when the file is missing or short; the CRC
    // is left to the caller.
    RAM_DIAGS in{};
    long n = SettingsReadFile(diagPath().c_str(), &in, sizeof in);
    if (n != static_cast<long>(sizeof in)) return 0;
    gRamDiags = in;
    return 1;
}

int WriteDiagParam() {
    RAM_DIAGS out = gRamDiags;
    out.crc = CalculateCRC(&out, 44);
    if (!SettingsWriteFile(diagPath().c_str(), &out, sizeof out)) return 0;
    gRamDiags.crc = out.crc;
    return 1;
}

int bUpdateDiagFlash() {
    // Raised before the write so that the stored count includes this write.
    ++gRamDiags.flashWrites;
    return WriteDiagParam();
}

int DefaultDiagnostics() {
    memset(&gRamDiags, 0, sizeof gRamDiags);
    gRamDiags.word0 = 1;
    gRamDiags.format1 = 0xD001;
    gRamDiags.format2 = 52;
    gRamDiags.powerUps = 1;
    return 1;
}

void LoadDiagnosticsFromFlash() {
    int read = ReadDiagParam();
    if (read && gRamDiags.crc == CalculateCRCDiag() && gRamDiags.format1 == 0xD001 && gRamDiags.format2 == 52) {
        ++gRamDiags.powerUps;
    } else {
        DefaultDiagnostics();
    }
    bUpdateDiagFlash();
}
