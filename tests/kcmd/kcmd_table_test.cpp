// The K-command table's invariants: every settings field lies inside the settings
// record at the offset and width of its storage kind, no two fields share bytes unless
// the record says they do, every default lies in its range, and rows are found as the
// hardware filters say.
#include "vx_test.h"

#include <cstddef>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "commands/kcmd_table.h"
#include "settings/boot_params.h"
#include "settings/ram_para.h"

namespace {

// Subtracts the addresses as integers, so storage outside gRamPara gives a number and not an
// invalid pointer difference. An address below the record wraps to a huge unsigned value, which an
// upper bound then catches.
uintptr_t offsetOf(const void* p) {
    return reinterpret_cast<uintptr_t>(p) - reinterpret_cast<uintptr_t>(&gRamPara);
}

// Bytes a field takes in the record: its numeric size, a text with its terminator, or
// hex text without one.
uint32_t widthOf(const K_CMD_FIELD& f) {
    // The limit of a text counts characters only: with lMax 10 the field takes 11 bytes.
    if (f.wType == KT_TEXT) return f.lMax + 1;
    if (f.wType == KT_HEXTEXT) return f.lMax;
    return KTypeSize(f.wType);
}

// One field of one entry of a row, as a byte range in the settings record. The name points into
// the command table, so a span stays usable only while the table's strings do.
struct Span {
    uint16_t knum;
    const char* name;
    uintptr_t from, to;   // [from, to)
    // Index into gKCommand; the number alone cannot tell apart two rows that share it, as the K529
    // rows do.
    int row;
};

// Walks the table up to the row whose number is 0 and returns the spans in table order. An
// ordinary field gives one span, a field of a database row one for each entry.
std::vector<Span> settingsSpans() {
    std::vector<Span> spans;
    for (int r = 0; gKCommand[r].wKNumber; r++) {
        const K_COMMAND& k = gKCommand[r];
        uint32_t entries = 1, stride = 0;
        // The first field of a database row describes the entries: lMax is how many there are,
        // lDefault the bytes from one to the next. With lMax 3 and lDefault 100, a field at offset
        // 500 gives spans starting at 500, 600 and 700.
        if (KRowIsDatabase(k)) {
            entries = k.fields[0].lMax;
            stride = static_cast<uint32_t>(k.fields[0].lDefault);
        }
        for (uint8_t i = 0; i < k.bNumFields; i++) {
            const K_CMD_FIELD& f = k.fields[i];
            // Storage outside the record has no meaningful offset, and decoder-linked fields are
            // not checked against the record at all.
            if (f.decoderLinked || !KStorageInRamPara(f.storage)) continue;
            for (uint32_t e = 0; e < entries; e++) {
                uintptr_t from = offsetOf(f.storage) + e * stride;
                spans.push_back({k.wKNumber, f.name, from, from + widthOf(f), r});
            }
        }
    }
    return spans;
}

TEST(KCmdTable, SettingsFieldsLieInsideTheRecord) {
    for (const Span& s : settingsSpans()) {
        SCOPED_TRACE(std::string("K") + std::to_string(s.knum) + " " + s.name);
        EXPECT_GE(s.from, 40u);   // never the header
        // The end is exclusive, so a field may finish exactly at the record's size.
        EXPECT_LE(s.to, kRamParaSize);
    }
}

// The settings record's own layout (its structure), joined by K number and field name.
TEST(KCmdTable, FieldsSitAtTheirRecordMembers) {
    // What the structure says about one field, kept apart from the table so that the two can be
    // compared.
    struct Member {
        uint16_t knum;
        const char* name;
        size_t offset, width;
    };
// Offsets count from the start of the whole record, also for nested members and array elements:
// output[2].readsThreshold includes the offset of output and two of its elements.
#define M(k, n, member) {k, n, offsetof(RAM_PARA, member), sizeof(RAM_PARA::member)}
    const Member kMembers[] = {
        M(200, "Trigger Mode", triggerMode),
        M(200, "Trigger Filter Leading", triggerFilterLeading),
        M(200, "Trigger Filter Trailing", triggerFilterTrailing),
        M(201, "Serial Trigger Character (delimited)", serialTriggerChar),
        M(220, "Read Cycle Timeout", readCycleTimeout),
        M(241, "Rapid Count", rapidCount),
        M(241, "Cont Cap Burst Count", contCapBurstCount),
        M(541, "Exposure", camera.exposure),
        M(541, "Gain", camera.gain),
        M(516, "Row Depth", camera.rowDepth),
        M(516, "Col Width", camera.colWidth),
        M(525, "Focal Distance", camera.focalDistance),
        M(536, "Fixed ON Delay Time", camera.fixedOnDelay),
        M(255, "Exposure", cfgDb[0].camera.exposure),
        M(255, "Code Types", cfgDb[0].decode.symbologies),
        M(255, "Morphology Size", cfgDb[0].decode.morphSize),
        M(100, "RS232 Port 1 Baud", com.baud),
        M(126, "IP Address", com.ipAddress),
        M(126, "Gateway", com.gateway),
        M(127, "TCP Srv Port(2)", com.tcpPort2),
        M(129, "EtherNet/IP status", com.ethernetIpStatus),
        M(701, "Control/Hex Output Mode", controlHexOutput),
        M(409, "Service Message", serviceMessage),
        M(409, "Message Threshold", serviceThreshold),
        M(140, "Host Protocol", protocol.hostProtocol),
        M(142, "Postamble Character(s)", protocol.postamble),
        M(141, "Preamble Character(s)", protocol.preamble),
        M(149, "Keyboard Language Culture Name", protocol.cultureName),
        M(149, "UART status", protocol.uartStatus),
        M(810, "Pulse Width mS", output[0].pulseWidth),
        M(782, "Reads per Trigger Threshold", output[2].readsThreshold),
        M(792, "Service Threshold Out", output[2].serviceOut),
        M(714, "Noread Message", noreadMessage),
        M(736, "Replacement Message", mismatchReplacement),
        M(223, "Match Length", matchLength),
        M(757, "Img Quality", loggingImgQuality),
        M(529, "Scan height", autoCalScanHeight),
        M(771, "Button Opt 4", buttonOpt[3]),
        M(543, "Color Filter", decode.colorFilter),
        M(245, "IP Timeout", ipTimeout),
        M(460, "USPS4CB Status", usps4cbStatus),
        M(741, "String", format[0].insert),
        M(744, "Data String", filter[0].data),
        M(744, "Database Number", filter[0].databaseNumber),
        M(742, "Assign Status", formatAssign[0]),
        M(224, "Master Symbol Database Size", masterLabelDbSize),
        M(231, "Symbol String", masterLabelPool),
        M(412, "Customer Name", customerName),
        M(764, "FTP Host Info", ftpHostInfo),
        M(764, "Action at Image Storage Limit", actionAtImageStorageLimit),
    };
#undef M
    for (const Member& m : kMembers) {
        SCOPED_TRACE(std::string("K") + std::to_string(m.knum) + " " + m.name);
        bool found = false;
        for (const Span& s : settingsSpans()) {
            // Number and name can match several spans, since a database row has one per entry and
            // K529 has two rows. The offset picks the right one, so a field that sits elsewhere
            // shows up as not found.
            if (s.knum != m.knum || std::strcmp(s.name, m.name) != 0 || s.from != m.offset) continue;
            found = true;
            // A span does not carry the storage kind, so the field is looked up again in its own
            // row to choose between the exact and the upper-bound width check.
            const K_CMD_FIELD* f = nullptr;
            for (uint8_t i = 0; i < gKCommand[s.row].bNumFields; i++)
                if (std::strcmp(gKCommand[s.row].fields[i].name, m.name) == 0) f = &gKCommand[s.row].fields[i];
            // hex text takes up to its maximum, ended by a 0 only when shorter
            if (f && f->wType == KT_HEXTEXT) EXPECT_LE(s.to - s.from, m.width);
            else EXPECT_EQ(s.to - s.from, m.width);
        }
        EXPECT_TRUE(found);
    }
}

// Sharing the record allows: K740 and K741 are two views of the same format entries,
// and the two K529 rows (one per lens option) are one setting.
bool mayShare(const Span& a, const Span& b) {
    // The order of the two numbers does not matter, because either row may have claimed the byte
    // first.
    auto pair = [&](uint16_t x, uint16_t y) {
        return (a.knum == x && b.knum == y) || (a.knum == y && b.knum == x);
    };
    // Two K529 fields may share bytes only across rows; an overlap inside one row is still an
    // error.
    return pair(740, 741) || (a.knum == 529 && b.knum == 529 && a.row != b.row);
}

TEST(KCmdTable, NoTwoFieldsOverlapUnlessShared) {
    std::vector<Span> spans = settingsSpans();
    // Maps each byte to the first span that claimed it. The pointers stay valid because spans is
    // not changed after this point.
    std::map<uintptr_t, const Span*> owner;
    for (const Span& s : spans) {
        for (uintptr_t b = s.from; b < s.to; b++) {
            auto it = owner.find(b);
            if (it != owner.end() && !mayShare(*it->second, s)) {
                ADD_FAILURE() << "byte " << b << ": K" << it->second->knum << " " << it->second->name << " and K"
                              << s.knum << " " << s.name;
                // Stops at the first clash; two overlapping fields would otherwise be reported
                // once for every shared byte.
                return;
            }
            // emplace keeps an existing owner, so later spans are compared with the first claimant
            // of a shared byte.
            owner.emplace(b, &s);
        }
    }
}

TEST(KCmdTable, EveryDefaultLiesInItsRange) {
    for (int r = 0; gKCommand[r].wKNumber; r++) {
        const K_COMMAND& k = gKCommand[r];
        for (uint8_t i = 0; i < k.bNumFields; i++) {
            const K_CMD_FIELD& f = k.fields[i];
            SCOPED_TRACE(std::string("K") + std::to_string(k.wKNumber) + " " + f.name);
            EXPECT_LE(f.lMin, f.lMax);
            // For an index field lMax counts entries while lDefault is a distance in bytes, so the
            // default may rightly exceed the maximum. A stride of 0 would put every entry at the
            // same place.
            if (f.wType == KT_INDEX) {
                EXPECT_GE(f.lDefault, 1u);   // the stride of an entry
                continue;
            }
            if (KTypeIsText(f.wType)) {
                // A text field's lDefault holds the address of a string, with 0 for no default, so
                // the limits apply to the string's length.
                size_t n = f.lDefault ? std::strlen(reinterpret_cast<const char*>(f.lDefault)) : 0;
                EXPECT_LE(n, f.lMax);
                // An empty default passes even where lMin asks for at least one character.
                if (n) {
                    EXPECT_GE(n, f.lMin);
                }
                continue;
            }
            EXPECT_GE(f.lDefault, f.lMin);
            EXPECT_LE(f.lDefault, f.lMax);
            if (f.wType == KT_LIST8 && f.options && *f.options) {
                // The options are separated by bars and the value is an index from 0. "A|B|C" has
                // two bars and so three texts, enough for an lMax of 2; more texts than needed are
                // accepted.
                size_t texts = 1;
                for (const char* p = f.options; *p; p++) texts += *p == '|';
                EXPECT_GE(texts, f.lMax + 1) << "options " << f.options;
            }
        }
    }
}

class KCmdTableRows : public vxtest::KernelTest {};

TEST_F(KCmdTableRows, RowsAreFoundByNumberAndHardware) {
  runTask(100, [&] {
    g_flshIsCreated = 1;
    BPM_ResetToDefaults();
    EXPECT_EQ(GetKCommandNumber(gKCommand[0].fields), 10);
    uint16_t k200 = GetKCommandIndex(200);
    ASSERT_NE(k200, KCMD_NO_ROW);
    EXPECT_EQ(GetKCommandNumber(gKCommand[k200].fields), 200);
    // An array that belongs to no table row; its number must come back as 0, the value that also
    // ends the table.
    static K_CMD_FIELD stray[1];
    EXPECT_EQ(GetKCommandNumber(stray), 0);
    EXPECT_EQ(GetKCommandIndex(999), KCMD_NO_ROW);
    // K529: the first row where the variable lens is fitted (capability bit 15), the
    // second (a placeholder in place of "Focus") where it is not.
    BPM_SetDevCapsFocus(1);
    uint16_t withLens = GetKCommandIndex(529);
    BPM_SetDevCapsFocus(0);
    uint16_t without = GetKCommandIndex(529);
    // Both results index the table below, so a missing row has to end the test here.
    ASSERT_NE(withLens, KCMD_NO_ROW);
    ASSERT_NE(without, KCMD_NO_ROW);
    EXPECT_NE(withLens, without);
    EXPECT_STREQ(gKCommand[withLens].fields[2].name, "Focus");
    EXPECT_EQ(gKCommand[without].fields[2].wType, KT_PLACEHOLDER);
  });
}

// The two top bits of a mask choose the rule: neither for some, 0x80000000 for none, 0x40000000
// for all, both for not all. In these cases the low mask bits stand four places below the
// capability bits, so 0x800 tests 0x8000 and 3 tests 0x30. A mask of 0 admits any hardware here.
TEST(KCmdTable, HardwareOptionMaskForms) {
    struct Case { uint32_t caps, mask; bool admitted; };
    const Case kCases[] = {
        {0, 0, true},
        {0x8000, 0x800, true},           // some bit present
        {0, 0x800, false},
        {0x8000, 0x80000800, false},      // none present wanted
        {0, 0x80000800, true},
        {0x10 | 0x20, 0x40000003, true},  // all present
        {0x10, 0x40000003, false},
        {0x10, 0xC0000003, true},         // not all present
        {0x30, 0xC0000003, false},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.mask);
        EXPECT_EQ(HasThisHWoption(c.caps, c.mask), c.admitted);
    }
    EXPECT_TRUE(ThisPlatform(3, KFLAG_CUSTOMER));
    // The factory flag is combined with a platform number in the low bits: with 2 there, platform
    // 2 is admitted and platform 1 refused.
    EXPECT_TRUE(ThisPlatform(2, KFLAG_FACTORY | 2));
    EXPECT_FALSE(ThisPlatform(1, KFLAG_FACTORY | 2));
}

}  // namespace
