/*
 * Finds the bootable images, remembers which one is chosen and restarts the board into it.
 * Scanning the four folders fills one global table, and an image's number is its table index plus
 * one, so the listing and the loader must work from the same table. LoadBootPackage turns a number
 * into a path, and BootThisFile stores that path before the restart; GetCurrentBootPkg reads it
 * back. The table is filled on first use and then kept, so files added later get a number only
 * after BootPkgInit or ShowBootPackage scans again.
 */
#include "board/boot_packages.h"

#include <dirent.h>

#include <cstdio>
#include <cstring>

#include <vx/shell.h>

#include "board/boot_line.h"
#include "board/nvram.h"
#include "board/startup.h"

BOOT_PKG_TABLE gBootPkgTable;
int bBootPkgInitialized;
int bNoDefaultBootPkg;

namespace {

// The order here fixes the numbering, and kHeadings pairs with it by index, so both arrays and the
// 4 in ShowBootPackage's loop must change together.
const char* const kFolders[] = {
    "/sd0:0/Firmware/Launch",
    "/sd0:0/Firmware/Backup",
    "/sd0:0/Firmware/BootPackages/Pemrix",
    "/sd0:0/Firmware/BootPackages/MachineVision",
};
const char* const kHeadings[] = {
    "\n\rLAUNCH BOOT OPTIONS\n\r",
    "\n\rBACKUP BOOT OPTIONS\n\r",
    "\n\rPEMRIX BOOT OPTIONS\n\r",
    "\n\rMACHINE VISION BOOT OPTIONS\n\r",
};

bool ftpBoot() { return (ZENBY_sysBootParams.flags & BOOT_FLAG_BOOT_PACKAGE) != 0; }

// The match may sit anywhere in the name and is case-sensitive: "a.vsf.old" counts as a package,
// "A.VSF" does not.
bool isPackage(const char* name) { return std::strstr(name, ".vsf") || std::strstr(name, ".ftp"); }

// Appends the folder's packages to the table; with print, lists each new entry.
int scanFolder(const char* folder, BOOT_PKG_TABLE* table, bool print, const char* current) {
    DIR* d = opendir(folder);
    if (!d) {
        std::printf("Unable to open folder %s\r\n", folder);
        return 0;
    }
    int added = 0;
    while (dirent* e = readdir(d)) {
        if (!isPackage(e->d_name)) continue;
        char path[BOOT_PKG_PATH + 64];
        int n = std::snprintf(path, sizeof path, "%s/%s", folder, e->d_name);
        // snprintf returns the length the whole path needs, so 127 characters pass and 128 are
        // skipped; this is what lets the strcpy below fit a table row with its zero.
        if (n < 0 || n >= BOOT_PKG_PATH) {
            std::printf("Number of characters in filename exceeds maximum size - ignorning this file!\n");
            continue;
        }
        if (table->count >= BOOT_PKG_MAX) {
            std::printf("Maximum number of boot packages detected!\n");
            break;
        }
        std::strcpy(table->path[table->count], path);
        // Raised before the printing below, so the first entry is shown as 1, the number
        // LoadBootPackage expects.
        ++table->count;
        ++added;
        if (!print) continue;
        bool mark = false;
        if (!ftpBoot()) {
            if (current && current[0] && std::strcmp(current, path) == 0) {
                mark = true;
            } else if (bNoDefaultBootPkg) {
                // With no recorded choice the first package listed takes the mark, and clearing
                // the flag keeps later entries and folders from taking it too.
                mark = true;
                bNoDefaultBootPkg = 0;
            }
        }
        std::printf(mark ? "=>%2d. " : "  %2d. ", table->count);
        std::printf("%s\n\r", path);
    }
    closedir(d);
    return added;
}

void buildTable() {
    gBootPkgTable.count = 0;
    for (const char* f : kFolders) scanFolder(f, &gBootPkgTable, false, nullptr);
    bBootPkgInitialized = 1;
}

// One key from the console (the rest of its line is dropped).
int consoleKey() {
    std::fflush(stdout);
    int c = std::getchar();
    if (c == EOF) {
        // The end-of-file state would otherwise stick to stdin and fail later reads; the 0
        // returned counts as a refusal in LoadBootPackage.
        std::clearerr(stdin);
        return 0;
    }
    // For "yes" the 'y' is kept and "es" is consumed with the newline; an empty line returns '\n'
    // itself and reads nothing more.
    for (int rest = c; rest != '\n' && rest != EOF;) rest = std::getchar();
    return c;
}

// Edits the flag in a record parsed from the RAM boot line. Formatting it back also refreshes
// ZENBY_sysBootParams, which ftpBoot() reads, and the RAM line; the NVRAM write then stores the
// text with its zero.
bool clearFtpBootFlag() {
    BOOT_PARAMS_EXT r;
    ZENBY_bootStringToStruct(sysBootLine, &r);
    r.flags &= ~BOOT_FLAG_BOOT_PACKAGE;
    char text[BOOT_LINE_BUF_SIZE];
    ZENBY_bootStructToString(text, &r);
    return sysNvRamSet(text, static_cast<int>(std::strlen(text)) + 1, 0) == 0;
}

}  // namespace

int BootPkgInit() {
    buildTable();
    return 0;
}

// The buffer must hold BOOT_PKG_PATH bytes; it is emptied first so that each early return leaves
// an empty string.
int GetCurrentBootPkg(char* buffer) {
    buffer[0] = 0;
    if (!bBootPkgInitialized) buildTable();
    FILE* f = std::fopen(BOOT_PKG_CHOICE_FILE, "rb");
    if (!f) return 0;
    char path[BOOT_PKG_PATH] = {};
    size_t n = std::fread(path, 1, BOOT_PKG_PATH - 1, f);
    std::fclose(f);
    path[n < BOOT_PKG_PATH ? n : BOOT_PKG_PATH - 1] = 0;
    FILE* pkg = path[0] ? std::fopen(path, "rb") : nullptr;
    if (!pkg) {
        std::remove(BOOT_PKG_CHOICE_FILE);
        return 0;
    }
    std::fclose(pkg);
    std::strcpy(buffer, path);
    return 1;
}

int BootThisFile(const char* path) {
    char record[BOOT_PKG_PATH] = {};
    // Copying at most 127 characters into the zeroed array keeps a terminator, and the file gets
    // the full 128 bytes whatever the path's length.
    std::strncpy(record, path, BOOT_PKG_PATH - 1);
    // A choice that cannot be written still restarts: the bootloader then uses its default.
    if (FILE* f = std::fopen(BOOT_PKG_CHOICE_FILE, "wb")) {
        std::fwrite(record, 1, sizeof record, f);
        std::fclose(f);
    }
    std::printf("Resetting device...\n");
    std::fflush(stdout);
    // The bootloader reads the line from flash again when its RAM copy is cleared.
    std::memset(sysBootLine, 0, 4);
    reset();
    return -1;
}

void ClearBootPkg() {
    FILE* f = std::fopen(BOOT_PKG_CHOICE_FILE, "rb");
    if (!f) return;
    std::fclose(f);
    std::remove(BOOT_PKG_CHOICE_FILE);
}

int LoadBootPackage(const char* text) {
    char word[32] = {};
    int number = 0;
    // "dummy 3" gives two fields and number 3; "dummy" gives one and a null text none, and both of
    // these mean the recorded choice.
    int fields = text ? std::sscanf(text, "%31s %d", word, &number) : 0;
    bool numbered = fields >= 2;
    if (!bBootPkgInitialized) buildTable();
    // Tested before the FTP question, so a wrong number cannot switch FTP boot off.
    if (numbered && (number <= 0 || number > gBootPkgTable.count)) {
        std::printf("Invalid boot package selected!\n");
        return -1;
    }
    if (ftpBoot()) {
        std::printf("Selecting a boot package will deactivate FTP boot.  Continue? [N] ");
        int key = consoleKey();
        std::printf("\n");
        if (key == 'y' || key == 'Y') clearFtpBootFlag();
        else if (numbered) return -1;
    }
    if (numbered) {
        BootThisFile(gBootPkgTable.path[number - 1]);
    } else {
        char current[BOOT_PKG_PATH];
        if (GetCurrentBootPkg(current)) BootThisFile(current);
    }
    std::printf("Unable to load selected boot package!\n");
    return -1;
}

int lbp(int number) {
    if (!bBootPkgInitialized) buildTable();
    char text[32];
    // The word only fills the first field that LoadBootPackage scans; the number is what counts.
    if (number != 0) std::snprintf(text, sizeof text, "dummy %d", number);
    else std::strcpy(text, "dummy");
    return LoadBootPackage(text);
}

int DisplayBootPackages(const char* folder, BOOT_PKG_TABLE* table, const char* current) {
    return scanFolder(folder, table, true, current);
}

int ShowBootPackage(const char*) {
    char current[BOOT_PKG_PATH];
    // Must precede the reset of the count: this call may build the table itself, and its entries
    // would then be listed a second time.
    bool chosen = GetCurrentBootPkg(current) != 0;
    gBootPkgTable.count = 0;
    bNoDefaultBootPkg = chosen ? 0 : 1;
    std::printf("Current boot package:  ");
    if (ftpBoot()) {
        std::printf("FTP\n\r");
        std::printf("\n\rFTP BOOT IS ACTIVE\n\r");
        std::printf("  %s\n\r", ZENBY_sysBootParams.bootFile);
        bNoDefaultBootPkg = 0;
    } else {
        if (!chosen) std::printf("None\n\r");
        else std::printf("%s\n\r", current);
        std::printf("\n\rFTP BOOT IS INACTIVE\n\r");
    }
    for (int i = 0; i < 4; ++i) {
        std::printf("%s", kHeadings[i]);
        // Each call appends to the same table, so numbers run on across folders: after two Launch
        // entries, Backup starts at 3.
        if (DisplayBootPackages(kFolders[i], &gBootPkgTable, chosen ? current : nullptr) == 0)
            std::printf("  None discovered\n\r");
    }
    std::printf("\n\r");
    std::fflush(stdout);
    bBootPkgInitialized = 1;
    return 0;
}

int sbp() { return ShowBootPackage("dummy"); }

int BootPkgShellRegister() {
    static const VxShellCommand kCommands[] = {
        VX_SHELL_COMMAND(BootPkgInit),
        VX_SHELL_COMMAND(GetCurrentBootPkg),
        VX_SHELL_COMMAND(BootThisFile),
        VX_SHELL_COMMAND(ClearBootPkg),
        VX_SHELL_COMMAND(LoadBootPackage),
        VX_SHELL_COMMAND(lbp),
        VX_SHELL_COMMAND(ShowBootPackage),
        VX_SHELL_COMMAND(sbp),
    };
    static bool done = false;
    if (done) return 0;
    done = true;
    return vxShellRegister(kCommands, sizeof kCommands / sizeof kCommands[0]) == OK ? 0 : -1;
}
