/*
 * Builds the table that tells which keyboard reports type a character. loadLayout replaces it from
 * a tab-separated definition file: ordinary rows give one report per column, dead-key sections are
 * read by setDeadKeyValues from the same open file, and the control characters are appended last.
 * The table hangs off gLayout as linked lists that it owns. Loading and deleting take the mutex
 * themselves; code that walks the nodes must hold it meanwhile.
 */
#include "hostports/kbd_layout.h"

#include <semLib.h>
#include <taskLib.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "board/flash_fs.h"
#include "settings/boot_params.h"
#include "settings/keyboard_files.h"
#include "settings/ram_para.h"

// Null before the first load and after delete_KBDLayout. A load whose file cannot be opened leaves
// it set but empty.
KBD_LAYOUT* gLayout = nullptr;

// Keypad 0 is usage 0x62, keypad 1 to 9 are 0x59 to 0x61.
#define KP(d) static_cast<uint8_t>((d) == 0 ? 0x62 : 0x58 + (d))
// Spells the code as three decimal keypad digits: 0x1B is 27, so 0, 2, 7 become the usages 0x62,
// 0x5A, 0x5F.
#define CTRL(c) {c, {KP((c) / 100), KP((c) / 10 % 10), KP((c) % 10)}}
const KBD_CONTROL_ENTRY controltable[31] = {
    CTRL(0x01), CTRL(0x02), CTRL(0x03), CTRL(0x04), CTRL(0x05), CTRL(0x06), CTRL(0x07), CTRL(0x08),
    CTRL(0x09), CTRL(0x0A), CTRL(0x0B), CTRL(0x0C), CTRL(0x0D), CTRL(0x0E), CTRL(0x0F), CTRL(0x10),
    CTRL(0x11), CTRL(0x12), CTRL(0x13), CTRL(0x14), CTRL(0x15), CTRL(0x16), CTRL(0x17), CTRL(0x18),
    CTRL(0x19), CTRL(0x1A), CTRL(0x1B), CTRL(0x1C), CTRL(0x1D), CTRL(0x1E), CTRL(0x1F),
};
#undef CTRL
#undef KP

namespace {

constexpr int kLineMax = 512;
// The modifier of each character column: none, right Shift, right Ctrl, right Alt.
constexpr uint8_t kColumnModifier[4] = {0x00, 0x20, 0x10, 0x40};

struct DeadHeader {
    const char* text;
    int kind;
};
// A header that contains an earlier one's text is tested first.
const DeadHeader kDeadHeaders[] = {
    {"//DEADKEY_CAPLOCK_SHIFT", 4}, {"//DEADKEY_ALT_CAPLOCK", 6},  {"//DEADKEY_NOMODIFIER_SHIFT", 7},
    {"//DEADKEY_SHIFT_NOMODIFIER", 8}, {"//DEADKEY_ALT_SHIFT", 9}, {"//DEADKEY_ALT", 2},
    {"//DEADKEY_SHIFT", 5}, {"//DEADKEY_CAPLOCK", 3}, {"//DEADKEY_NOMODIFIER", 1},
};

// The reports of one dead-key entry: {modifier, keys} steps.
struct DeadStep {
    uint8_t modifier;
    bool deadKey, baseKey;
};
struct DeadKind {
    int kind;
    int steps;
    DeadStep step[2];
};
// With one step both keys go into the same report; with two the dead key comes first and the base
// key follows under its own modifier. Kind 7 sends the dead key plain, then the base key with
// 0x22, both Shift keys.
const DeadKind kDeadKinds[] = {
    {4, 1, {{0x3B, true, true}, {}}},    {6, 2, {{0x79, true, false}, {0x00, false, true}}},
    {7, 2, {{0x00, true, false}, {0x22, false, true}}}, {8, 2, {{0x22, true, false}, {0x00, false, true}}},
    {9, 2, {{0x40, true, false}, {0x20, false, true}}}, {2, 2, {{0x40, true, false}, {0x00, false, true}}},
    {5, 1, {{0x20, true, true}, {}}},    {3, 1, {{0x39, true, true}, {}}},
    {1, 1, {{0x00, true, true}, {}}},
};

SEM_ID gLayoutLock;

// A hex number; malformed text counts as 0.
uint32_t hexOf(const char* s) {
    // strtoul stops at the first character that is not a hex digit, so "1Fz" gives 0x1F.
    if (!s) return 0;
    char* end = nullptr;
    unsigned long v = std::strtoul(s, &end, 16);
    return end == s ? 0 : static_cast<uint32_t>(v);
}

void chomp(char* s) {
    size_t n = std::strlen(s);
    while (n > 0 && (s[n - 1] == '\n' || s[n - 1] == '\r')) s[--n] = '\0';
}

// Splits a line at tabs into at most max fields; the last field runs to the end.
int fields(char* line, char** out, int max) {
    int n = 0;
    char* p = line;
    while (n < max) {
        out[n++] = p;
        char* tab = std::strchr(p, '\t');
        // Tested before the tab is overwritten, so the last field keeps any further tabs. The
        // fields point into the line and last only until it is read again.
        if (!tab || n == max) break;
        *tab = '\0';
        p = tab + 1;
    }
    return n;
}

void freeList(KBD_CHAR_LIST* list) {
    for (KBD_CHAR_NODE* c = list->first; c;) {
        for (KBD_REPORT_NODE* r = c->first; r;) {
            // The link is read before its node is deleted.
            KBD_REPORT_NODE* next = r->next;
            delete r;
            r = next;
        }
        KBD_CHAR_NODE* next = c->next;
        delete c;
        c = next;
    }
    *list = KBD_CHAR_LIST{};
}

void addCharacter(uint8_t character, const KBD_REPORT& report) {
    // Needs a layout in gLayout. Character 0 gets no node, so its report is dropped.
    if (KBD_CHAR_NODE* node = lstAddCharNode(&gLayout->chars, character)) lstAddReportNode(node, &report);
}

}  // namespace

void KBDLayout_Lock() {
    if (!gLayoutLock) {
        // With preemption off, only one of several first callers creates the mutex; the second
        // test catches a task that lost the race before taskLock.
        taskLock();
        if (!gLayoutLock) gLayoutLock = semMCreate(SEM_Q_PRIORITY | SEM_INVERSION_SAFE);
        taskUnlock();
    }
    semTake(gLayoutLock, WAIT_FOREVER);
}

void KBDLayout_Unlock() {
    if (gLayoutLock) semGive(gLayoutLock);
}

// Appends without looking for duplicates, so a character found on two keys has two nodes in file
// order. The list owns the node.
KBD_CHAR_NODE* lstAddCharNode(KBD_CHAR_LIST* list, uint8_t character) {
    if (!list || character == 0) return nullptr;
    auto* node = new KBD_CHAR_NODE{character, nullptr, nullptr, nullptr};
    if (list->last) list->last->next = node;
    else list->first = node;
    list->last = node;
    ++list->count;
    return node;
}

int lstAddReportNode(KBD_CHAR_NODE* node, const KBD_REPORT* report) {
    if (!node || !report) return -1;
    // Stores a copy, so the caller's report may be a local variable.
    auto* r = new KBD_REPORT_NODE{*report, nullptr};
    if (node->last) node->last->next = r;
    else node->first = r;
    node->last = r;
    return 0;
}

// Reads on from where loadLayout stopped and consumes the section with its end line, so the caller
// resumes behind it. A kind without a table entry still has its lines consumed, but adds nothing.
void setDeadKeyValues(int kind, uint8_t deadKey, void* file) {
    FILE* f = static_cast<FILE*>(file);
    const DeadKind* k = nullptr;
    for (const DeadKind& d : kDeadKinds)
        if (d.kind == kind) k = &d;
    char line[kLineMax];
    while (std::fgets(line, sizeof line, f)) {
        // The section ends at a line of at most 5 characters, its line end included.
        if (std::strlen(line) <= 5) break;
        chomp(line);
        char* x[2];
        if (fields(line, x, 2) < 2 || !k || !gLayout) continue;
        uint8_t base = static_cast<uint8_t>(hexOf(x[0]));
        uint8_t character = static_cast<uint8_t>(hexOf(x[1]));
        KBD_CHAR_NODE* node = lstAddCharNode(&gLayout->chars, character);
        if (!node) continue;
        for (int s = 0; s < k->steps; ++s) {
            KBD_REPORT r{k->step[s].modifier, {}, 0};
            int n = 0;
            if (k->step[s].deadKey) r.keys[n++] = deadKey;
            if (k->step[s].baseKey) r.keys[n++] = base;
            lstAddReportNode(node, &r);
        }
    }
}

void loadControlChars() {
    if (!gLayout) return;
    for (const KBD_CONTROL_ENTRY& e : controltable) {
        // Modifier 0x04 is left Alt, held while the three keypad digits are typed.
        KBD_REPORT r{0x04, {e.keypad[0], e.keypad[1], e.keypad[2], 0, 0, 0}, 1};
        addCharacter(e.character, r);
    }
}

int loadLayout(const char* path) {
    KBDLayout_Lock();
    // Takes the lock a second time, which a VxWorks mutex semaphore allows its owner.
    delete_KBDLayout();
    gLayout = new KBD_LAYOUT{};
    FILE* f = path ? std::fopen(path, "r") : nullptr;
    if (!f) {
        KBDLayout_Unlock();
        return 0;
    }
    char line[kLineMax];
    while (std::fgets(line, sizeof line, f)) {
        // The footer's binary check value follows "//FC:": the text ends there.
        if (std::strstr(line, "//FC:")) break;
        chomp(line);
        if (!line[0] || std::strstr(line, "Scancode (HEX)") || std::strstr(line, "File Key") ||
            std::strstr(line, "//Keyboard Definition File"))
            continue;
        char* x[5];
        int n = fields(line, x, 5);
        if (std::strstr(x[0], "Country Code")) {
            gLayout->countryCode = static_cast<uint8_t>(n > 1 ? hexOf(x[1]) : 0);
            continue;
        }
        if (std::strstr(x[0], "Language Culture Name")) {
            if (n > 1) std::snprintf(gLayout->cultureName, sizeof gLayout->cultureName, "%s", x[1]);
            continue;
        }
        const DeadHeader* header = nullptr;
        for (const DeadHeader& h : kDeadHeaders)
            if (std::strstr(x[0], h.text)) {
                header = &h;
                break;
            }
        if (header) {
            uint32_t dead = n > 1 ? hexOf(x[1]) : 0;
            if (dead) setDeadKeyValues(header->kind, static_cast<uint8_t>(dead), f);
            continue;
        }
        uint8_t scan = static_cast<uint8_t>(hexOf(x[0]));
        // A row holds a scan code and up to four characters. "04", "61", "41" gives 0x61 on key 04
        // without a modifier and 0x41 on the same key with right Shift (0x20).
        for (int col = 1; col < n && col <= 4; ++col) {
            uint32_t character = hexOf(x[col]);
            // Empty columns read as 0 and are skipped, as are characters that do not fit one byte.
            if (character == 0 || character > 0xFF) continue;
            KBD_REPORT r{kColumnModifier[col - 1], {scan, 0, 0, 0, 0, 0}, 0};
            addCharacter(static_cast<uint8_t>(character), r);
        }
    }
    std::fclose(f);
    // Runs after the file's rows, so a control character the file defines itself, such as Tab,
    // comes first and is the one KBDLayout_Find returns.
    loadControlChars();
    KBDLayout_Unlock();
    return 1;
}

int init_KBDLayout() {
    char dir[128], culture[32] = {};
    GetKeyboardLayoutDirPath(dir);
    BPM_GetLangCultureName(culture);
    char path[192];
    // A culture name of "de-DE" selects de-DE.def in the layout directory.
    std::snprintf(path, sizeof path, "%s/%s.def", dir, culture);
    return loadLayout(path);
}

void delete_KBDLayout() {
    KBDLayout_Lock();
    if (gLayout) {
        freeList(&gLayout->chars);
        delete gLayout;
        gLayout = nullptr;
    }
    KBDLayout_Unlock();
}

int KBDLayout_GetCharCount() { return gLayout ? gLayout->chars.count : 0; }

// Returns the first match or null, without taking the lock. The node belongs to the layout and
// dies with it, so the caller must hold KBDLayout_Lock until it is done with the node.
const KBD_CHAR_NODE* KBDLayout_Find(uint8_t character) {
    if (!gLayout) return nullptr;
    for (const KBD_CHAR_NODE* c = gLayout->chars.first; c; c = c->next)
        if (c->character == character) return c;
    return nullptr;
}

int get_CountryCode() {
    // An empty layout, as a failed load leaves it, does not count: the boot parameters' country
    // code is used instead.
    if (gLayout && gLayout->chars.count > 0) return gLayout->countryCode;
    return static_cast<int>(BPM_GetKbdCountryCode());
}

int printControls() {
    for (const KBD_CONTROL_ENTRY& e : controltable) {
        std::printf("\n\rChar = 0x%02x\t", e.character);
        for (int i = 0; i < 3; ++i) std::printf("key[%d] = 0x%02x\t", i, e.keypad[i]);
    }
    std::printf("\n\r");
    return 0;
}

void KBDLayout_CultureToBootParams(UNSIGNED) {
    // One byte longer than the field and zeroed, so a name that fills the whole field is still
    // terminated.
    char culture[sizeof gRamPara.protocol.cultureName + 1] = {};
    std::memcpy(culture, gRamPara.protocol.cultureName, sizeof gRamPara.protocol.cultureName);
    BP_UpdateLangCultureName(culture);
}

void KBDLayout_InstallHooks() {
    gKbdLayoutLoader = loadLayout;
    gKbdLayoutRelease = delete_KBDLayout;
    gKbdCountryCode = get_CountryCode;
}
