// The K-command table as the firmware carries it: rows in table order, each with its
// field descriptors (name, storage, range, default, type, option texts, browser-UI
// identifier). Settings fields point at their byte offset inside gRamPara.
#include "commands/kcmd_table.h"

#include "board/diagnostics.h"
#include "commands/kcmd_apply.h"
#include "commands/kcmd_handlers.h"
#include "commands/kcmd_custom.h"
#include "settings/boot_params.h"
#include "settings/diag_record.h"
#include "settings/ram_para.h"

// Landing place for K163, K164 and K165, whose values do not live in gRamPara.
// SerialConfigurationCommands clears it before each command, so a handler has to take the value
// out before the next command arrives.
uint8_t bDumpByte;
// Receives the entry index of the database commands K231, K255, K740, K741, K742 and K744. It is
// zeroed before each command and the index ranges start at 1, so a zero found here after parsing
// means that SetParameter stored no index.
uint16_t wDumpWord;
uint32_t lDumpLong;
uint8_t gUMSPass;
uint8_t gEulaReset;
// Backing bytes of K10. Its nine fields use bytes 0 and 2 to 9 in an order of their own; byte 1
// has no field.
uint8_t SelfTestInfo[10];
// Shared by two commands: K11 uses bytes 0 to 2, K12 uses bytes 4 to 27. Growing either command
// needs a new size here, as the ST and SA macros do not check offsets against the arrays.
uint8_t gSelfTestArgs[28];

// The zero closes the list, as K number 0 closes gKCommand; new numbers go before it.
const uint16_t NoPollingKCmdList[] = {231, 0};

// Turns a byte offset into an address inside gRamPara. The cast drops all type information, so
// nothing ties an offset to the member it is meant for: when the layout of the settings structure
// changes, the offsets in the rows below have to be changed with it, or a command will write into
// a neighbouring setting.
#define RP(off) ((void*)(reinterpret_cast<uint8_t*>(&gRamPara) + (off)))
// Same scheme for the diagnostic record. These addresses lie outside gRamPara, so
// KStorageInRamPara returns false for them.
#define DG(off) ((void*)(reinterpret_cast<uint8_t*>(&gRamDiags) + (off)))
#define ST(off) ((void*)&SelfTestInfo[off])
#define SA(off) ((void*)&gSelfTestArgs[off])

// Command order and byte order differ: the first value goes to byte 4, the second to byte 2, the
// last to byte 0. Values are taken from the command in the order of this array, so moving a line
// changes what a host's existing command sets, while changing an offset changes what the reader of
// SelfTestInfo sees.
static K_CMD_FIELD kF10[] = {
    {"Illum", ST(4), 0, 1, 0, 0x5241, "DISABLE|ENABLE", nullptr, 0, 0},
    {"LL Temp", ST(2), 0, 1, 0, 0x5241, "DISABLE|ENABLE", nullptr, 0, 0},
    {"N/A", ST(5), 0, 100, 0, 0x5221, "", nullptr, 0, 0},
    {"N/A", ST(7), 0, 1, 0, 0x5221, "", nullptr, 0, 0},
    {"N/A", ST(6), 1, 100, 1, 0x5221, "", nullptr, 0, 0},
    {"WB", ST(8), 0, 1, 0, 0x5241, "DISABLE|ENABLE", nullptr, 0, 0},
    {"N/A", ST(9), 0, 3, 0, 0x5221, "", nullptr, 0, 0},
    {"Distance Curve Cal", ST(3), 0, 3, 0, 0x5221, "", nullptr, 0, 0},
    {"Focus DAC Find", ST(0), 0, 1, 0, 0x5241, "DISABLE|ENABLE", nullptr, 0, 0},
};
// Three single bytes at the start of gSelfTestArgs. Byte 3 is left without a field, and K12's
// values start at the even offset 4.
static K_CMD_FIELD kF11[] = {
    {"Arg1", SA(0), 0, 255, 0, 0x5221, "", nullptr, 0, 0},
    {"Arg2", SA(1), 0, 255, 0, 0x5221, "", nullptr, 0, 0},
    {"Arg3", SA(2), 0, 255, 0, 0x5221, "", nullptr, 0, 0},
};
// Three groups of row, column, row count and column count. The offsets advance by two bytes from 4
// to 26, so the last value occupies bytes 26 and 27 and fills the 28-byte array exactly. The field
// names repeat from group to group, which means that a name does not identify a field here; its
// position does.
static K_CMD_FIELD kF12[] = {
    {"Row1", SA(4), 0, 10000, 0, 0x5222, "", nullptr, 0, 0},
    {"Col1", SA(6), 0, 10000, 0, 0x5222, "", nullptr, 0, 0},
    {"Rows1", SA(8), 0, 10000, 0, 0x5222, "", nullptr, 0, 0},
    {"Cols1", SA(10), 0, 10000, 0, 0x5222, "", nullptr, 0, 0},
    {"Row1", SA(12), 0, 10000, 0, 0x5222, "", nullptr, 0, 0},
    {"Col1", SA(14), 0, 10000, 0, 0x5222, "", nullptr, 0, 0},
    {"Rows1", SA(16), 0, 10000, 0, 0x5222, "", nullptr, 0, 0},
    {"Cols1", SA(18), 0, 10000, 0, 0x5222, "", nullptr, 0, 0},
    {"Row1", SA(20), 0, 10000, 0, 0x5222, "", nullptr, 0, 0},
    {"Col1", SA(22), 0, 10000, 0, 0x5222, "", nullptr, 0, 0},
    {"Rows1", SA(24), 0, 10000, 0, 0x5222, "", nullptr, 0, 0},
    {"Cols1", SA(26), 0, 10000, 0, 0x5222, "", nullptr, 0, 0},
};
// No storage address: the row is served by ReadOnlyCmdHndl, and code that walks fields must expect
// a null pointer here. SetParameter would still read and range-check such a value, then return 0
// without storing it.
static K_CMD_FIELD kF14[] = {
    {"IEEE OUID", nullptr, 0, 16777215, 0, 0x8224, "", nullptr, 0, 0},
    {"EtherNet/IP", nullptr, 0, 65535, 0, 0x5222, "", nullptr, 0, 0},
};
// Has null storage like K14, so the values cannot be found by following the storage column.
static K_CMD_FIELD kF33[] = {
    {"Language Id", nullptr, 0, 255, 0, 0x5221, "", nullptr, 0, 0},
    {"Serial Number", nullptr, 0, 18, (uintptr_t)"", 0x0211, "", nullptr, 0, 0},
};
// Option texts are separated by "|" and counted from zero, so the value is the index of its text.
// Eight bars stand before "115.2K", which makes it text 8, the default. Empty parts keep the count
// right for values that the range accepts but that have no text; dropping one would shift the
// texts after it.
static K_CMD_FIELD kF100[] = {
    {"RS232 Port 1 Baud", RP(528), 0, 9, 8, 0x5241, "||||||||115.2K|", "enum(uid=rs232_1_baud)", 0, 0},
    {"Parity", RP(530), 0, 2, 0, 0x5241, "NONE||", nullptr, 0, 0},
    {"Stop", RP(531), 0, 1, 0, 0x5241, "ONE|", nullptr, 0, 0},
    {"Data", RP(529), 0, 1, 1, 0x5241, "|EIGHT", nullptr, 0, 0},
};
// Each address text has 16 bytes, 15 characters and the terminator: 543 + 16 = 559 and 559 + 16 =
// 575. Raising a maximum would let the terminator run into the next address. The table limits just
// the length, 1 to 15 characters, and says nothing about the form of the address.
static K_CMD_FIELD kF126[] = {
    {"Ethernet Status", RP(540), 0, 1, 1, 0x5241, "DISABLE|ENABLE", nullptr, 0, 0},
    {"IP Address", RP(543), 1, 15, (uintptr_t)"192.168.188.2", 0x0211, "", nullptr, 0, 0},
    {"Subnet", RP(559), 1, 15, (uintptr_t)"255.255.254.0", 0x0211, "", nullptr, 0, 0},
    {"Gateway", RP(575), 1, 15, (uintptr_t)"0.0.0.0", 0x0211, "", nullptr, 0, 0},
    {"DHCP Status", RP(542), 0, 1, 0, 0x5241, "DISABLE|ENABLE", nullptr, 0, 0},
};
// The lower limit of 1024 keeps both listeners out of the well-known port range; a smaller number
// is refused as out of range. The two ports are six bytes apart in the settings, not adjacent.
static K_CMD_FIELD kF127[] = {
    {"TCP Srv Port(1)", RP(592), 1024, 65535, 2001, 0x5222, "", nullptr, 0, 0},
    {"TCP Srv Port(2)", RP(598), 1024, 65535, 2003, 0x5222, "", nullptr, 0, 0},
};
static K_CMD_FIELD kF128[] = {
    {"KIV Search and Find", RP(541), 0, 2, 1, 0x5241, "|ENABLE|", nullptr, 0, 0},
};
static K_CMD_FIELD kF129[] = {
    {"EtherNet/IP status", RP(604), 0, 1, 1, 0x5241, "DISABLE|ENABLE", nullptr, 0, 0},
};
// The text positions matter to the parser: "ACK/NAK" is value 4 and "Polling Mode" is value 5, the
// two values KLineProtocolOnPort tests for, and 5 alone is what KPollingOnPort accepts. Values 1
// and 3 are within the range but have no text.
static K_CMD_FIELD kF140[] = {
    {"Host Protocol", RP(630), 0, 5, 0, 0x5241, "Point-to-Point||Point-to-Point with XON/XOFF||ACK/NAK|Polling Mode", nullptr, 0, 0},
    {"Poll Address", RP(631), 1, 50, 1, 0x5221, "", nullptr, 0, 0},
};
// The text takes 65 bytes from 715, 64 characters and a terminator, so it ends at 779. An empty
// field in the command keeps the stored text, because ReadInAsciiParameter returns before its
// length check.
static K_CMD_FIELD kF141[] = {
    {"Preamble Status", RP(714), 0, 1, 0, 0x5241, "DISABLE|ENABLE", nullptr, 0, 0},
    {"Preamble Character(s)", RP(715), 1, 64, (uintptr_t)"\r", 0x0211, "", nullptr, 0, 0},
};
// Sits directly below the preamble in memory: 649 plus 65 bytes is 714, the preamble's status
// byte. The maximum of 64 can therefore not grow without moving K141's fields.
static K_CMD_FIELD kF142[] = {
    {"Postamble Status", RP(648), 0, 1, 1, 0x5241, "DISABLE|ENABLE", nullptr, 0, 0},
    {"Postamble Character(s)", RP(649), 1, 64, (uintptr_t)"\r\n", 0x0211, "", nullptr, 0, 0},
};
// The text column is no option list here: it has three parts, while the value runs from 0 to 255.
// Code that looks up option texts must go by the field's type and not by the presence of a "|".
static K_CMD_FIELD kF143[] = {
    {"Response Timeout", RP(647), 0, 255, 12, 0x5221, "ms|10|0", nullptr, 0, 0},
};
static K_CMD_FIELD kF145[] = {
    {"LRC Status", RP(646), 0, 1, 0, 0x5241, "DISABLE|ENABLE", nullptr, 0, 0},
};
// The first four characters may be 0 and are 0 by default, while ACK and NAK start at 1 and
// default to the ASCII codes 6 and 21. The six bytes at 632 to 637 are followed at once by the
// polling set of K148.
static K_CMD_FIELD kF147[] = {
    {"PTP RES Char", RP(632), 0, 127, 0, 0x0201, "", nullptr, 0, 0},
    {"PTP REQ Char", RP(633), 0, 127, 0, 0x0201, "", nullptr, 0, 0},
    {"PTP STX Char", RP(634), 0, 127, 0, 0x0201, "", nullptr, 0, 0},
    {"PTP ETX Char", RP(635), 0, 127, 0, 0x0201, "", nullptr, 0, 0},
    {"PTP ACK Char", RP(636), 1, 127, 6, 0x0201, "", nullptr, 0, 0},
    {"PTP NAK Char", RP(637), 1, 127, 21, 0x0201, "", nullptr, 0, 0},
};
// Same order of roles as K147, but no character may be 0. The defaults are the ASCII control
// codes: EOT 4, ENQ 5, STX 2, ETX 3, ACK 6 and NAK 21. Keep the order of the two commands alike,
// since the storage of both runs in parallel from 632 and 638.
static K_CMD_FIELD kF148[] = {
    {"Poll RES Char", RP(638), 1, 127, 4, 0x0201, "", nullptr, 0, 0},
    {"Poll REQ Char", RP(639), 1, 127, 5, 0x0201, "", nullptr, 0, 0},
    {"Poll STX Char", RP(640), 1, 127, 2, 0x0201, "", nullptr, 0, 0},
    {"Poll ETX Char", RP(641), 1, 127, 3, 0x0201, "", nullptr, 0, 0},
    {"Poll ACK Char", RP(642), 1, 127, 6, 0x0201, "", nullptr, 0, 0},
    {"Poll NAK Char", RP(643), 1, 127, 21, 0x0201, "", nullptr, 0, 0},
};
// The culture name has a minimum of five characters, which "en-US" just meets; a shorter text is
// refused and the old one kept. With 24 characters and the terminator it covers 797 to 821, right
// up to the USB VCOM status at 822.
static K_CMD_FIELD kF149[] = {
    {"Quenlaris HID IN status", RP(795), 0, 1, 0, 0x5241, "DISABLE|ENABLE", nullptr, 0, 0},
    {"Keyboard IN status", RP(796), 0, 1, 0, 0x5241, "DISABLE|ENABLE", nullptr, 0, 0},
    {"Keyboard Language Culture Name", RP(797), 5, 24, (uintptr_t)"en-US", 0x0211, "", nullptr, 0, 0},
    {"USB VCOM status", RP(822), 0, 1, 1, 0x5241, "DISABLE|ENABLE", nullptr, 0, 0},
    {"UART status", RP(823), 0, 1, 1, 0x5241, "DISABLE|ENABLE", nullptr, 0, 0},
};
// The value passes through bDumpByte, as in K164 and K165. All three share that one byte, so it
// says nothing about the current setting of any of them once another command has begun.
static K_CMD_FIELD kF163[] = {
    {"EtherNet/IP ByteSwap", &bDumpByte, 0, 1, 0, 0x5241, "DISABLE|ENABLE", nullptr, 0, 0},
};
static K_CMD_FIELD kF164[] = {
    {"PROFINET Enabled", &bDumpByte, 0, 1, 0, 0x5241, "DISABLE|ENABLE", nullptr, 0, 0},
};
static K_CMD_FIELD kF165[] = {
    {"PROFINET ByteSwap", &bDumpByte, 0, 1, 0, 0x5241, "DISABLE|ENABLE", nullptr, 0, 0},
};
// The mode comes first in the command but last in memory: the two filters take 56 to 59 and the
// mode byte is at 63. Default 6 is the seventh text, "Continuous Read Auto", and also the largest
// value allowed.
static K_CMD_FIELD kF200[] = {
    {"Trigger Mode", RP(63), 0, 6, 6, 0x5241, "Continuous Read|Continuous Read 1 Output|External Level|External Edge|Serial Data|Serial Data & External Edge|Continuous Read Auto", "enum(uid=trig_mode)", 0, 0},
    {"Trigger Filter Leading", RP(56), 0, 65535, 1, 0x5222, "us|3125|100", nullptr, 0, 0},
    {"Trigger Filter Trailing", RP(58), 0, 65535, 1, 0x5222, "us|3125|100", nullptr, 0, 0},
};
static K_CMD_FIELD kF201[] = {
    {"Serial Trigger Character (delimited)", RP(66), 1, 127, 32, 0x0201, "", nullptr, 0, 0},
};
// Value 0 has no option text; value 1, the default, is "Active Closed".
static K_CMD_FIELD kF202[] = {
    {"External Trigger State", RP(62), 0, 1, 1, 0x5241, "|Active Closed", nullptr, 0, 0},
};
// The timeout occupies 60 and 61, directly after K200's filters and before the external trigger
// state at 62. It cannot be set to 0.
static K_CMD_FIELD kF220[] = {
    {"End of Read Cycle Mode", RP(64), 0, 4, 0, 0x5241, "Timeout|New Trigger|Timeout & New Trigger|Last Frame|Last Frame/New Trigger", nullptr, 0, 0},
    {"Read Cycle Timeout", RP(60), 1, 65535, 50, 0x5222, "", nullptr, 0, 0},
};
static K_CMD_FIELD kF221[] = {
    {"Good Decode(s) Needed", RP(1052), 1, 255, 1, 0x5222, "", nullptr, 0, 0},
};
// The default separator, 44, is the ASCII comma, the same character that divides fields in a
// command. ReadInParameter and ReadInAsciiParameter accept 0x10 in its place so that a comma can
// be part of a value.
static K_CMD_FIELD kF222[] = {
    {"Number of Labels", RP(1050), 1, 100, 1, 0x5222, "", nullptr, 0, 0},
    {"Multi-label Separator", RP(1045), 0, 127, 44, 0x0201, "", nullptr, 0, 0},
};
// The fields are scattered: the mode is at 65, the others lie between 1054 and 1061 with start
// position and length last in memory. Each value is checked against its own range alone, so start
// position and length are not limited as a pair by this table.
static K_CMD_FIELD kF223[] = {
    {"Matchcode Type Mode", RP(65), 0, 3, 0, 0x5241, "Disabled|||", nullptr, 0, 0},
    {"Sequential Matching", RP(1054), 0, 1, 0, 0x5241, "Increment|", nullptr, 0, 0},
    {"Match Start Position", RP(1058), 0, 2710, 0, 0x5222, "", nullptr, 0, 0},
    {"Match Length", RP(1060), 1, 2710, 1, 0x5222, "", nullptr, 0, 0},
    {"Wild Card Character", RP(1055), 1, 127, 42, 0x0201, "", nullptr, 0, 0},
    {"Sequence On Noread", RP(1056), 0, 1, 1, 0x5241, "DISABLE|ENABLE", nullptr, 0, 0},
    {"Sequence On Mismatch", RP(1057), 0, 1, 0, 0x5241, "DISABLE|ENABLE", nullptr, 0, 0},
};
// Limits the size to ten, the same bound as the index in K231 and the entry count in that
// command's row. The three numbers have to change together. Offset 9465 is the first byte after
// the 100 one-byte entries of K742.
static K_CMD_FIELD kF224[] = {
    {"Master Symbol Database Size", RP(9465), 1, 10, 1, 0x5222, "", nullptr, 0, 0},
};
static K_CMD_FIELD kF225[] = {
    {"New Master Pin Status", RP(67), 0, 1, 0, 0x5241, "DISABLE|ENABLE", nullptr, 0, 0},
};
// The maximum, 32768, is one more than a signed 16-bit number can hold, so code that reads this
// setting must treat it as unsigned.
static K_CMD_FIELD kF228[] = {
    {"Sequence Step Interval", RP(1064), 1, 32768, 1, 0x5222, "", nullptr, 0, 0},
};
// Zero is allowed and is the default, unlike the delimited trigger character of K201, whose range
// starts at 1. K230 has the same range.
static K_CMD_FIELD kF229[] = {
    {"Start Read Char (undelimited)", RP(68), 0, 127, 0, 0x5221, "", nullptr, 0, 0},
};
static K_CMD_FIELD kF230[] = {
    {"Stop Read Char (undelimited)", RP(69), 0, 127, 0, 0x5221, "", nullptr, 0, 0},
};
// The index goes to wDumpWord and the string's address is that of the settings at 9489. Its 3000
// bytes end at 12488, below the customer name at 12497. The default of the index is 1 here and not
// an entry size as in K255, so address arithmetic written for that command does not carry over.
static K_CMD_FIELD kF231[] = {
    {"Master Label DataBase Index", &wDumpWord, 1, 10, 1, 0x5221, "", nullptr, 0, 0},
    {"Symbol String", RP(9489), 0, 3000, (uintptr_t)"", 0x0231, "", "string(uid=master_symbol_string)", 0, 0},
};
// Two separate blocks of storage: the first three fields are near 70, the last three start at 1304
// and are four bytes apart. The image limit per read cycle starts at 3, so smaller values are
// refused even though the burst count may be 1.
static K_CMD_FIELD kF241[] = {
    {"Capture Mode", RP(70), 0, 1, 1, 0x5241, "|Continuous", nullptr, 0, 0},
    {"Rapid Count", RP(71), 1, 255, 1, 0x5222, "", "value(uid=rapid_count)", 0, 0},
    {"Rapid Mode", RP(75), 0, 1, 0, 0x5241, "Timed|", nullptr, 0, 0},
    {"Cont Cap Burst Count", RP(1304), 1, 255, 2, 0x5624, "", nullptr, 0, 0},
    {"Images Per Readcycle Limit", RP(1308), 3, 255, 10, 0x5624, "", nullptr, 0, 0},
    {"Readcycles history", RP(1312), 0, 255, 10, 0x5624, "", nullptr, 0, 0},
};
// Eight two-byte delays run without a gap from 40 to 55 and end where K200's leading filter begins
// at 56. A ninth frame would not fit here.
static K_CMD_FIELD kF242[] = {
    {"Frame 1 Delay", RP(40), 0, 65535, 0, 0x5222, "", nullptr, 0, 0},
    {"Frame 2 Delay", RP(42), 0, 65535, 0, 0x5222, "", nullptr, 0, 0},
    {"Frame 3 Delay", RP(44), 0, 65535, 0, 0x5222, "", nullptr, 0, 0},
    {"Frame 4 Delay", RP(46), 0, 65535, 0, 0x5222, "", nullptr, 0, 0},
    {"Frame 5 Delay", RP(48), 0, 65535, 0, 0x5222, "", nullptr, 0, 0},
    {"Frame 6 Delay", RP(50), 0, 65535, 0, 0x5222, "", nullptr, 0, 0},
    {"Frame 7 Delay", RP(52), 0, 65535, 0, 0x5222, "", nullptr, 0, 0},
    {"Frame 8 Delay", RP(54), 0, 65535, 0, 0x5222, "", nullptr, 0, 0},
};
static K_CMD_FIELD kF244[] = {
    {"Image Store Status", RP(73), 0, 1, 0, 0x5241, "DISABLE|ENABLE", nullptr, 0, 0},
    {"Image Store Method", RP(74), 0, 1, 0, 0x5241, "Store First|", nullptr, 0, 0},
};
static K_CMD_FIELD kF245[] = {
    {"IP Timeout", RP(1346), 0, 65535, 5000, 0x5222, "", nullptr, 0, 0},
};
// The upper limit of ten equals the number of entries K255 has, and 0 is a legal count. K256 keeps
// its settings at 121 to 125, between the two bytes of this command.
static K_CMD_FIELD kF252[] = {
    {"Active Indexes", RP(120), 0, 10, 0, 0x5221, "", nullptr, 0, 0},
    {"Sort DataBase", RP(126), 0, 1, 0, 0x5241, "DISABLE|ENABLE", nullptr, 0, 0},
};
// Storage offsets describe entry 1 of ten. The 40 in the default column of the index field lies
// outside its range of 1 to 10 and matches the distance in bytes between entries: entry 2 has its
// exposure at 128 + 40 = 168, and ten entries end at 528, where K100's baud rate starts. Adding a
// field past byte 39 of an entry would need a larger step and would push K100 and everything
// behind it.
static K_CMD_FIELD kF255[] = {
    {"Ip Index", &wDumpWord, 1, 10, 40, 0x5322, "", nullptr, 0, 0},
    {"Exposure", RP(128), 25, 100000, 10000, 0x5624, "", nullptr, 0, 0},
    {"Gain", RP(132), 0, 100, 20, 0x5221, "", nullptr, 0, 0},
    {"Focal Distance", RP(142), 0, 1024, 80, 0x5222, "", nullptr, 0, 0},
    {"Sub-Sampling", RP(144), 0, 1, 0, 0x5241, "Off|", nullptr, 0, 0},
    {"Row Pointer", RP(136), 0, 1944, 0, 0x5222, "", nullptr, 0, 0},
    {"Col Pointer", RP(134), 0, 2592, 0, 0x5222, "", nullptr, 0, 0},
    {"Row Depth", RP(140), 3, 1944, 1944, 0x5222, "", nullptr, 0, 0},
    {"Col Width", RP(138), 8, 2592, 2592, 0x5222, "", nullptr, 0, 0},
    {"Code Types", RP(160), 0, 2147483647, 0, 0x5224, "", "flag(uid=ip_symbol_$)", 0, 0},
    {"Morphology Operator", RP(164), 0, 4, 0, 0x5241, "Disabled||||", nullptr, 0, 0},
    {"Morphology Size", RP(165), 3, 7, 3, 0x5221, "", nullptr, 0, 0},
};
// Shares the bytes between K252's two settings. Count/Time is a two-byte value at 122, so the
// single bytes resume at 124.
static K_CMD_FIELD kF256[] = {
    {"Mode", RP(121), 0, 1, 1, 0x5241, "|Frames", nullptr, 0, 0},
    {"Count/Time", RP(122), 1, 65535, 1, 0x5222, "", nullptr, 0, 0},
    {"IP Looping", RP(124), 0, 1, 0, 0x5241, "DISABLE|ENABLE", nullptr, 0, 0},
    {"Image Dim", RP(125), 0, 1, 0, 0x5241, "WOI|", nullptr, 0, 0},
};
// Counters from two places: the soft start count comes from gDiagVars, the others from the
// diagnostic record. Both limits are 0, so passing such a field through SetParameter would refuse
// every value except 0; the row uses ReadOnlyCmdHndl.
static K_CMD_FIELD kF406[] = {
    {"Power Up Counts", DG(12), 0, 0, 0, 0x5222, "", nullptr, 0, 0},
    {"Soft Start Counts", &gDiagVars.softRestarts, 0, 0, 0, 0x5222, "", nullptr, 0, 0},
    {"Power On Writes", DG(14), 0, 0, 0, 0x5222, "", nullptr, 0, 0},
    {"Backup Writes", DG(16), 0, 0, 0, 0x5222, "", nullptr, 0, 0},
    {"Total Reset Counts", DG(8), 0, 0, 0, 0x5224, "", nullptr, 0, 0},
    {"Flash Writes", DG(24), 0, 0, 0, 0x5224, "", nullptr, 0, 0},
};
// One field without storage stands for both hours and minutes, so the reply cannot be built from
// the field alone; the row has a handler of its own, TimeHndl.
static K_CMD_FIELD kF407[] = {
    {"Time Since Reset Hours, Minutes", nullptr, 0, 0, 0, 0x5222, "", nullptr, 0, 0},
};
// The message has ten characters plus terminator, 614 to 624. That puts the two-byte threshold at
// the odd offset 625, which must be accessed bytewise or through memcpy, as SetParameterValue
// does.
static K_CMD_FIELD kF409[] = {
    {"Service Msg Status", RP(613), 0, 1, 0, 0x5241, "DISABLE|ENABLE", nullptr, 0, 0},
    {"Service Message", RP(614), 1, 10, (uintptr_t)"SERVICE", 0x0211, "", nullptr, 0, 0},
    {"Message Threshold", RP(625), 1, 65535, 300, 0x5222, "", nullptr, 0, 0},
    {"Theshold Res", RP(627), 0, 1, 0, 0x5241, "Seconds|", nullptr, 0, 0},
};
// Nineteen characters and the terminator fill 12497 to 12516; K763's first setting follows at
// 12517.
static K_CMD_FIELD kF412[] = {
    {"Customer Name", RP(12497), 1, 19, (uintptr_t)"Tesselume", 0x0211, "", nullptr, 0, 0},
};
// From here on many commands are linked to the decoder: the storage column holds a parameter name
// such as "composite.mode" instead of an address, and the last column is 1 to mark it. Code must
// test that mark before using the pointer, because treating it as storage would write over the
// name itself. The names reach the engine through the hooks in gKCmdDecoderIo.
static K_CMD_FIELD kF453[] = {
    {"Composite Status", (void*)"composite.mode", 0, 2, 0, 0x5241, "Disabled|Enabled|Required", nullptr, 0, 1},
    {"Seperator Status", (void*)"composite.separatorStatus", 0, 1, 0, 0x5241, "DISABLE|ENABLE", nullptr, 0, 1},
    {"Seperator Char", (void*)"composite.separator", 1, 127, 44, 0x0201, "", nullptr, 0, 1},
};
static K_CMD_FIELD kF458[] = {
    {"Aztec Code Status", (void*)"aztec.enabled", 0, 1, 0, 0x5241, "DISABLE|ENABLE", nullptr, 0, 1},
};
// Names a member of the same "qr2005" group as K480, which sets "qr2005.model2". The two codes are
// switched independently by two commands.
static K_CMD_FIELD kF459[] = {
    {"MicroQRcode Status", (void*)"qr2005.micro", 0, 1, 1, 0x5241, "DISABLE|ENABLE", nullptr, 0, 1},
};
// The last two fields have no storage and hold their places in the command, so a host that sends
// six values is still understood. The settings ahead of them are four adjacent bytes from 1361.
static K_CMD_FIELD kF460[] = {
    {"Postal Code Type", RP(1361), 0, 6, 0, 0x5241, "Disable||||||", nullptr, 0, 0},
    {"POSTNET Status", RP(1362), 0, 1, 1, 0x5241, "DISABLE|ENABLE", nullptr, 0, 0},
    {"PLANET Status", RP(1363), 0, 1, 1, 0x5241, "DISABLE|ENABLE", nullptr, 0, 0},
    {"USPS4CB Status", RP(1364), 0, 1, 1, 0x5241, "DISABLE|ENABLE", nullptr, 0, 0},
    {"N/A", nullptr, 0, 1, 0, 0x0200, "", nullptr, 0, 0},
    {"N/A", nullptr, 0, 1, 0, 0x0200, "", nullptr, 0, 0},
};
static K_CMD_FIELD kF470[] = {
    {"Code 39 Status", (void*)"code39.enabled", 0, 1, 1, 0x5241, "DISABLE|ENABLE", nullptr, 0, 1},
    {"Check Digit Status", (void*)"code39.checkDigit", 0, 1, 0, 0x5241, "DISABLE|ENABLE", nullptr, 0, 1},
    {"Check Digit Output Status", (void*)"code39.checkDigitOut", 0, 1, 0, 0x5241, "DISABLE|ENABLE", nullptr, 0, 1},
    {"Large Intercharacter Gap Status", (void*)"code39.characterGap", 0, 1, 0, 0x5241, "DISABLE|ENABLE", nullptr, 0, 1},
    {"Fixed Symbol Length Status", (void*)"code39.fixedLength", 0, 1, 0, 0x5241, "DISABLE|ENABLE", nullptr, 0, 1},
    {"Symbol Length", (void*)"code39.length1", 1, 64, 10, 0x5221, "", nullptr, 0, 1},
    {"Full ASCII Set Status", (void*)"code39.fullAscii", 0, 1, 0, 0x5241, "DISABLE|ENABLE", nullptr, 0, 1},
};
static K_CMD_FIELD kF471[] = {
    {"Codabar Status", (void*)"codabar.enabled", 0, 1, 0, 0x5241, "DISABLE|ENABLE", nullptr, 0, 1},
    {"Start & Stop Match Status", (void*)"codabar.startStopMatch", 0, 1, 1, 0x5241, "DISABLE|ENABLE", nullptr, 0, 1},
    {"Start & Stop Output Status", (void*)"codabar.startStopOut", 0, 1, 1, 0x5241, "DISABLE|ENABLE", nullptr, 0, 1},
    {"Large Intercharacter Gap Status", (void*)"codabar.characterGap", 0, 1, 0, 0x5241, "DISABLE|ENABLE", nullptr, 0, 1},
    {"Fixed Symbol Length Status", (void*)"codabar.fixedLength", 0, 1, 0, 0x5241, "DISABLE|ENABLE", nullptr, 0, 1},
    {"Symbol Length", (void*)"codabar.length1", 1, 64, 10, 0x5221, "", nullptr, 0, 1},
    {"Check Digit Type", (void*)"codabar.checkDigit", 0, 3, 0, 0x5241, "Disabled|Modulus 16|NW 7|Both", nullptr, 0, 1},
    {"Check Digit Output Status", (void*)"codabar.checkDigitOut", 0, 1, 0, 0x5241, "DISABLE|ENABLE", nullptr, 0, 1},
};
// Both lengths may be 0, where the length fields of K470, K471, K474 and K475 start at 1. The
// defaults are 16 for the first and 6 for the second, with range mode on.
static K_CMD_FIELD kF472[] = {
    {"Interleaved 2 of 5 Status", (void*)"i2of5.enabled", 0, 1, 1, 0x5241, "DISABLE|ENABLE", nullptr, 0, 1},
    {"Check Digit Status", (void*)"i2of5.checkDigit", 0, 1, 0, 0x5241, "DISABLE|ENABLE", nullptr, 0, 1},
    {"Check Digit Output Status", (void*)"i2of5.checkDigitOut", 0, 1, 0, 0x5241, "DISABLE|ENABLE", nullptr, 0, 1},
    {"Symbol Length #1", (void*)"i2of5.length1", 0, 64, 16, 0x5221, "", nullptr, 0, 1},
    {"Symbol Length #2", (void*)"i2of5.length2", 0, 64, 6, 0x5221, "", nullptr, 0, 1},
    {"Guard Bar Status", (void*)"i2of5.guardBar", 0, 1, 0, 0x5241, "DISABLE|ENABLE", nullptr, 0, 1},
    {"Range Mode Status", (void*)"i2of5.rangeMode", 0, 1, 1, 0x5241, "DISABLE|ENABLE", nullptr, 0, 1},
};
static K_CMD_FIELD kF473[] = {
    {"UPC Status", (void*)"upc.enabled", 0, 1, 1, 0x5241, "DISABLE|ENABLE", nullptr, 0, 1},
    {"EAN Status", (void*)"upc.modeEAN", 0, 1, 1, 0x5241, "DISABLE|ENABLE", nullptr, 0, 1},
    {"Supplementals Mode", (void*)"upc.supplementalMode", 0, 2, 0, 0x5241, "DISABLE|ENABLE|REQUIRED", nullptr, 0, 1},
    {"Separator Status", (void*)"upc.separatorStatus", 0, 1, 0, 0x5241, "DISABLE|ENABLE", nullptr, 0, 1},
    {"Separator Character", (void*)"upc.separator", 1, 127, 44, 0x0201, "", nullptr, 0, 1},
    {"Supplementals Type", (void*)"upc.supplementalType", 0, 2, 0, 0x5241, "Both|2 char only|5 char only", nullptr, 0, 1},
    {"Format UPC-E as UPC-A", (void*)"upc.formatEasA", 0, 1, 1, 0x5241, "DISABLE|ENABLE", nullptr, 0, 1},
};
// The status for UCC/EAN has three values, 0 to 2, although the fields around it are simple
// switches. Code that treats it as a flag would take "REQUIRED" (2) for something other than
// "ENABLE" (1) only if it compares the value itself.
static K_CMD_FIELD kF474[] = {
    {"Code128 Status", (void*)"code128.enabled", 0, 1, 1, 0x5241, "DISABLE|ENABLE", nullptr, 0, 1},
    {"Fixed Length Status", (void*)"code128.fixedLength", 0, 1, 0, 0x5241, "DISABLE|ENABLE", nullptr, 0, 1},
    {"Fixed Length", (void*)"code128.length1", 1, 64, 10, 0x5221, "", nullptr, 0, 1},
    {"UCC/EAN Status", (void*)"code128.modeEAN", 0, 2, 0, 0x5241, "DISABLE|ENABLE|REQUIRED", nullptr, 0, 1},
    {"EAN Output Status", (void*)"code128.formatEAN", 0, 1, 0, 0x5241, "DISABLE|ENABLE", nullptr, 0, 1},
    {"Record Sep Status", (void*)"code128.enableEANRecSep", 0, 1, 0, 0x5241, "DISABLE|ENABLE", nullptr, 0, 1},
    {"Record Sep Char", (void*)"code128.EANRecSep", 1, 127, 44, 0x0201, "", nullptr, 0, 1},
    {"EAN Bracket Status", (void*)"code128.enableEANBracket", 0, 1, 0, 0x5241, "DISABLE|ENABLE", nullptr, 0, 1},
    {"Padding Status", (void*)"code128.enableEANPad", 0, 1, 0, 0x5241, "DISABLE|ENABLE", nullptr, 0, 1},
};
static K_CMD_FIELD kF475[] = {
    {"Code 93 Status", (void*)"code93.enabled", 0, 1, 1, 0x5241, "DISABLE|ENABLE", nullptr, 0, 1},
    {"Fixed Symbol Length Status", (void*)"code93.fixedLength", 0, 1, 0, 0x5241, "DISABLE|ENABLE", nullptr, 0, 1},
    {"Symbol Length", (void*)"code93.length1", 1, 64, 10, 0x5221, "", nullptr, 0, 1},
};
// The N/A entries keep the positions of the values: the fixed length switch must stay third and
// the length fourth in the command. Removing an unused entry would silently shift the later values
// of hosts that already send this command.
static K_CMD_FIELD kF476[] = {
    {"PDF417 Status", (void*)"pdf417.enabled", 0, 1, 1, 0x5241, "DISABLE|ENABLE", nullptr, 0, 1},
    {"N/A", nullptr, 0, 65535, 0, 0x0200, "", nullptr, 0, 0},
    {"Fixed Symbol Length Status", (void*)"pdf417.fixedLength", 0, 1, 0, 0x5241, "DISABLE|ENABLE", nullptr, 0, 1},
    {"Symbol Length", (void*)"pdf417.length1", 1, 2710, 10, 0x5222, "", nullptr, 0, 1},
    {"N/A", nullptr, 0, 1, 0, 0x0200, "", nullptr, 0, 0},
    {"N/A", nullptr, 0, 1, 0, 0x0200, "", nullptr, 0, 0},
};
static K_CMD_FIELD kF477[] = {
    {"Pharmacode Status", (void*)"pharmaCode.enabled", 0, 1, 0, 0x5241, "DISABLE|ENABLE", nullptr, 0, 1},
    {"Fixed Symbol Length Status", (void*)"pharmaCode.fixedLength", 0, 1, 0, 0x5241, "DISABLE|ENABLE", nullptr, 0, 1},
    {"Symbol Length", (void*)"pharmaCode.length1", 1, 16, 5, 0x5221, "", nullptr, 0, 1},
    {"Minimum Number of Bars", (void*)"pharmaCode.minimumBars", 1, 16, 4, 0x5221, "", nullptr, 0, 1},
    {"Bar Widths", (void*)"pharmaCode.barWidthMode", 0, 3, 0, 0x5241, "Mixed|Narrow|Wide|Fixed Threshold", nullptr, 0, 1},
    {"Decoding Direction", (void*)"pharmaCode.decodeReverse", 0, 1, 0, 0x5241, "Forward|Reverse", nullptr, 0, 1},
    {"Fixed Threshold value", (void*)"pharmaCode.barThreshold", 1, 65535, 10, 0x5222, "", nullptr, 0, 1},
    {"Background color", (void*)"pharmaCode.polarity", 0, 1, 1, 0x5241, "Black|White", nullptr, 0, 1},
};
// The first switch belongs to the "datamatrix" group, the others to "convolutionalDM". ECC140
// stands before ECC120 and ECC130, so it is the sixth value of the command; sorting the lines
// would make existing commands switch the wrong code.
static K_CMD_FIELD kF479[] = {
    {"ECC200 Status", (void*)"datamatrix.enabled", 0, 1, 1, 0x5241, "DISABLE|ENABLE", nullptr, 0, 1},
    {"ECC000 Status", (void*)"convolutionalDM.ecc000", 0, 1, 0, 0x5241, "DISABLE|ENABLE", nullptr, 0, 1},
    {"ECC050 Status", (void*)"convolutionalDM.ecc050", 0, 1, 0, 0x5241, "DISABLE|ENABLE", nullptr, 0, 1},
    {"ECC080 Status", (void*)"convolutionalDM.ecc080", 0, 1, 0, 0x5241, "DISABLE|ENABLE", nullptr, 0, 1},
    {"ECC100 Status", (void*)"convolutionalDM.ecc100", 0, 1, 0, 0x5241, "DISABLE|ENABLE", nullptr, 0, 1},
    {"ECC140 Status", (void*)"convolutionalDM.ecc140", 0, 1, 0, 0x5241, "DISABLE|ENABLE", nullptr, 0, 1},
    {"ECC120 Status", (void*)"convolutionalDM.ecc120", 0, 1, 0, 0x5241, "DISABLE|ENABLE", nullptr, 0, 1},
    {"ECC130 Status", (void*)"convolutionalDM.ecc130", 0, 1, 0, 0x5241, "DISABLE|ENABLE", nullptr, 0, 1},
};
static K_CMD_FIELD kF480[] = {
    {"QRcode Status", (void*)"qr2005.model2", 0, 1, 1, 0x5241, "DISABLE|ENABLE", nullptr, 0, 1},
};
static K_CMD_FIELD kF481[] = {
    {"BC412 Status", (void*)"bc412.enabled", 0, 1, 0, 0x5241, "DISABLE|ENABLE", nullptr, 0, 1},
    {"Check Dig Output", (void*)"bc412.checkDigitOut", 0, 1, 0, 0x5241, "DISABLE|ENABLE", nullptr, 0, 1},
    {"Fixed Length Status", (void*)"bc412.fixedLength", 0, 1, 0, 0x5241, "DISABLE|ENABLE", nullptr, 0, 1},
    {"Fixed Length", (void*)"bc412.length1", 1, 64, 10, 0x5221, "", nullptr, 0, 1},
};
static K_CMD_FIELD kF482[] = {
    {"GS1 DataBar Omni. Status", (void*)"databar14.enabled", 0, 1, 1, 0x5241, "Disabled|Enabled (Non Stacked)|Enabled (Both)", nullptr, 0, 1},
};
static K_CMD_FIELD kF483[] = {
    {"GS1 DataBar Ltd. Status", (void*)"databarLimited.enabled", 0, 1, 1, 0x5241, "DISABLE|ENABLE", nullptr, 0, 1},
};
static K_CMD_FIELD kF484[] = {
    {"GS1 DataBar Exp. Status", (void*)"databarExpanded.enabled", 0, 1, 1, 0x5241, "Disabled|Enabled (Non Stacked)|Enabled (Both)", nullptr, 0, 1},
    {"Fixed Length", (void*)"databarExpanded.fixedLength", 0, 1, 0, 0x5241, "DISABLE|ENABLE", nullptr, 0, 1},
    {"Length", (void*)"databarExpanded.length1", 1, 74, 14, 0x5221, "", nullptr, 0, 1},
};
// Like K476, the second place is reserved, so the fixed length switch is the third value and the
// length the fourth. The length limit is 366 here against 2710 there.
static K_CMD_FIELD kF485[] = {
    {"MicroPDF Status", (void*)"micropdf.enabled", 0, 1, 1, 0x5241, "DISABLE|ENABLE", nullptr, 0, 1},
    {"N/A", nullptr, 0, 65535, 0, 0x0200, "", nullptr, 0, 0},
    {"Fixed Length", (void*)"micropdf.fixedLength", 0, 1, 0, 0x5241, "DISABLE|ENABLE", nullptr, 0, 1},
    {"Length", (void*)"micropdf.length1", 1, 366, 10, 0x5222, "", nullptr, 0, 1},
};
static K_CMD_FIELD kF497[] = {
    {"DotCode Status", (void*)"dotCode.enabled", 0, 1, 0, 0x5241, "DISABLE|ENABLE", nullptr, 0, 1},
    {"Rotation Mode", (void*)"dotCode.rotationMode", 0, 2, 0, 0x5241, "No Rotation|Low Rotation|Omnidirectional", nullptr, 0, 1},
};
// The command gives row before column, but memory holds column first: column pointer 90, row
// pointer 92, column width 94, row depth 96. K255 has the same exchange at 134 to 141. Offsets put
// in plain ascending order would swap the axes. The defaults of 1944 rows and 2592 columns equal
// the maxima, so the window starts out at full size.
static K_CMD_FIELD kF516[] = {
    {"Row Pointer", RP(92), 0, 1944, 0, 0x5222, "", nullptr, 0, 0},
    {"Col Pointer", RP(90), 0, 2592, 0, 0x5222, "", nullptr, 0, 0},
    {"Row Depth", RP(96), 3, 1944, 1944, 0x5222, "", nullptr, 0, 0},
    {"Col Width", RP(94), 8, 2592, 2592, 0x5222, "", nullptr, 0, 0},
};
static K_CMD_FIELD kF519[] = {
    {"Damaged Symbol", (void*)"advanced1D.damaged", 0, 1, 0, 0x5241, "DISABLE|ENABLE", nullptr, 0, 1},
};
// The distance is at 98, the other three settings at 113 to 115, with the settings of K542 and
// K536 between them. The limit of 2500 is wider than the 1024 that K255 accepts for a focal
// distance.
static K_CMD_FIELD kF525[] = {
    {"Focal Distance", RP(98), 0, 2500, 80, 0x5222, "", nullptr, 0, 0},
    {"Metric/Inch", RP(113), 0, 1, 0, 0x5241, "Millimeters|", nullptr, 0, 0},
    {"Focus Mode", RP(114), 0, 3, 1, 0x5241, "|NOREAD_RESET||", nullptr, 0, 0},
    {"Noread Focus Count", RP(115), 1, 255, 5, 0x5221, "", nullptr, 0, 0},
};
// Used on hardware that has the option bit in the row's mask. Its twin below differs in the third
// field alone, so a change to any other field belongs in both arrays.
static K_CMD_FIELD kF529[] = {
    {"Gain", RP(1316), 0, 2, 2, 0x5241, "||Quick Calibrate", nullptr, 0, 0},
    {"Exposure", RP(1317), 0, 2, 2, 0x5241, "||Quick Calibrate", nullptr, 0, 0},
    {"Focus", RP(1318), 0, 2, 2, 0x5241, "||Quick Calibrate", nullptr, 0, 0},
    {"Symbology Detect", RP(1319), 0, 1, 1, 0x5241, "DISABLE|ENABLE", nullptr, 0, 0},
    {"WOI Framing", RP(1320), 0, 5, 0, 0x5241, "Disabled|||||", nullptr, 0, 0},
    {"WOI Margin", RP(1322), 20, 2592, 75, 0x5222, "", nullptr, 0, 0},
    {"Scan height", RP(1324), 3, 1944, 64, 0x5222, "", nullptr, 0, 0},
    {"Processing", RP(1326), 0, 3, 1, 0x5241, "|Med||", nullptr, 0, 0},
};
// The variant without a focus setting. The N/A entry holds the third place, so Symbology Detect
// remains the fourth value and the same command text works with either row. The other fields point
// at the same settings bytes as in the first variant.
static K_CMD_FIELD kF529_2[] = {
    {"Gain", RP(1316), 0, 2, 2, 0x5241, "||Quick Calibrate", nullptr, 0, 0},
    {"Exposure", RP(1317), 0, 2, 2, 0x5241, "||Quick Calibrate", nullptr, 0, 0},
    {"N/A", nullptr, 0, 1, 0, 0x0200, "", nullptr, 0, 0},
    {"Symbology Detect", RP(1319), 0, 1, 1, 0x5241, "DISABLE|ENABLE", nullptr, 0, 0},
    {"WOI Framing", RP(1320), 0, 5, 0, 0x5241, "Disabled|||||", nullptr, 0, 0},
    {"WOI Margin", RP(1322), 20, 2592, 75, 0x5222, "", nullptr, 0, 0},
    {"Scan height", RP(1324), 3, 1944, 64, 0x5222, "", nullptr, 0, 0},
    {"Processing", RP(1326), 0, 3, 1, 0x5241, "|Med||", nullptr, 0, 0},
};
// Both times go up to 100000, more than 16 bits can hold, and the offsets 104 and 108 leave four
// bytes for each. Brightness and light source are single bytes at 101 and 102.
static K_CMD_FIELD kF536[] = {
    {"On System Illum Brightness", RP(101), 0, 5, 3, 0x5241, "OFF|LOW|MED|HIGH|CONSTANT|EXTRM", nullptr, 0, 0},
    {"Light Source", RP(102), 0, 3, 1, 0x5241, "External Strobe|Inner White LED Only|Inner Red LED Only |Outer LED Only|Inner White + Outer|Inner Red + Outer", nullptr, 0, 0},
    {"Fixed ON Time", RP(104), 0, 100000, 0, 0x5624, "", nullptr, 0, 0},
    {"Fixed ON Delay Time", RP(108), 0, 100000, 0, 0x5624, "", nullptr, 0, 0},
};
// The exposure has the same limits as in K255, 25 to 100000, but is a separate setting with its
// own default of 2500; changing one command's value does not change the other's.
static K_CMD_FIELD kF541[] = {
    {"Exposure", RP(84), 25, 100000, 2500, 0x5624, "", nullptr, 0, 0},
    {"Gain", RP(88), 0, 100, 33, 0x5221, "", nullptr, 0, 0},
};
static K_CMD_FIELD kF542[] = {
    {"Pixel-Binning", RP(100), 0, 1, 0, 0x5241, "DISABLE|ENABLE", nullptr, 0, 0},
};
static K_CMD_FIELD kF543[] = {
    {"Color Filter", RP(1342), 0, 3, 3, 0x5241, "|||Green Diagonal", nullptr, 0, 0},
};
// The command order is red, green, blue, while memory holds red at 78, blue at 80 and green at 82.
// The offsets are therefore meant to step backwards in the last line.
static K_CMD_FIELD kF544[] = {
    {"Red Gain", RP(78), 0, 100, 0, 0x5222, "", nullptr, 0, 0},
    {"Green Gain", RP(82), 0, 100, 0, 0x5222, "", nullptr, 0, 0},
    {"Blue Gain", RP(80), 0, 100, 0, 0x5222, "", nullptr, 0, 0},
};
static K_CMD_FIELD kF550[] = {
    {"Morphology", (void*)"preProcessing.morphEnable", 0, 1, 0, 0x5241, "DISABLE|ENABLE", nullptr, 0, 1},
};
// The reserved first place has no storage, so the operator is the second value of the command. The
// size has a range of 3 to 7 and no list of permitted steps; the table itself accepts 4 as well as
// 3.
static K_CMD_FIELD kF551[] = {
    {"Reserved", nullptr, 0, 0, 0, 0x0200, "", nullptr, 0, 0},
    {"Operator", (void*)"preProcessing.morphType", 0, 3, 0, 0x5241, "Grow Dark|Shrink Dark|Connect Dark|Separate Dark", nullptr, 0, 1},
    {"Size", (void*)"preProcessing.morphSize", 3, 7, 3, 0x5221, "", nullptr, 0, 1},
};
static K_CMD_FIELD kF560[] = {
    {"Linear Security Level", (void*)"advanced1D.security", 0, 2, 0, 0x5241, "Aggressive|Normal|Secure", nullptr, 0, 1},
};
// The default is a single blank, which satisfies the minimum length of 1; an empty default would
// not.
static K_CMD_FIELD kF561[] = {
    {"Custom Features", (void*)"customFeatures.commandString", 1, 64, (uintptr_t)" ", 0x0211, "", nullptr, 0, 1},
};
// The third setting decides how control bytes are shown in echoes: 0 is "Control", the caret form.
// Value 1 has no option text in this row.
static K_CMD_FIELD kF701[] = {
    {"Serial Command Echo Status", RP(610), 0, 1, 0, 0x5241, "DISABLE|ENABLE", nullptr, 0, 0},
    {"Serial Command Beep Status", RP(611), 0, 1, 0, 0x5241, "DISABLE|ENABLE", nullptr, 0, 0},
    {"Control/Hex Output Mode", RP(612), 0, 1, 0, 0x5241, "Control|", nullptr, 0, 0},
};
// The separator is the first value of the command but the second byte in memory, 1262 after the
// status at 1261.
static K_CMD_FIELD kF704[] = {
    {"Quality Output Separator", RP(1262), 1, 127, 44, 0x0201, "", nullptr, 0, 0},
    {"Reads/Trigger Status", RP(1261), 0, 1, 0, 0x5241, "DISABLE|ENABLE", nullptr, 0, 0},
};
// Three settings from three different places: 908 follows the last output record, 1044 and 1062
// lie among the reader settings. Default 3 is the fourth text, "Good Read".
static K_CMD_FIELD kF705[] = {
    {"Symbol Data Output Mode", RP(908), 0, 4, 3, 0x5241, "|||Good Read|", nullptr, 0, 0},
    {"When to Output Symbol Data", RP(1044), 0, 1, 0, 0x5241, "As Soon As Possible|", nullptr, 0, 0},
    {"Output Symbol ID ", RP(1062), 0, 1, 0, 0x5241, "DISABLE|ENABLE", nullptr, 0, 0},
};
static K_CMD_FIELD kF706[] = {
    {"Read Duration Status", RP(1290), 0, 1, 0, 0x5241, "DISABLE|ENABLE", nullptr, 0, 0},
    {"Separator", RP(1291), 1, 127, 32, 0x0201, "", nullptr, 0, 0},
};
static K_CMD_FIELD kF707[] = {
    {"Enabled Cycle ID or Report", RP(1292), 0, 2, 0, 0x5241, "Disabled||", nullptr, 0, 0},
    {"Separator", RP(1293), 1, 127, 32, 0x0201, "", nullptr, 0, 0},
};
static K_CMD_FIELD kF708[] = {
    {"Validation Sep", RP(1263), 0, 127, 32, 0x0201, "", nullptr, 0, 0},
    {"Grade/Value", RP(1264), 0, 1, 0, 0x5241, "GRAD|", nullptr, 0, 0},
};
// Four one-byte switches at 1265 to 1268. K710 continues the run at 1269, so a fifth switch cannot
// simply be appended at the next offset.
static K_CMD_FIELD kF709[] = {
    {"Output Contrast", RP(1265), 0, 1, 0, 0x5241, "DISABLE|ENABLE", nullptr, 0, 0},
    {"Output P.G.", RP(1266), 0, 1, 0, 0x5241, "DISABLE|ENABLE", nullptr, 0, 0},
    {"Output A.N.", RP(1267), 0, 1, 0, 0x5241, "DISABLE|ENABLE", nullptr, 0, 0},
    {"Output U.E.C.", RP(1268), 0, 1, 0, 0x5241, "DISABLE|ENABLE", nullptr, 0, 0},
};
// Ten adjacent one-byte switches from 1269 to 1278, all off by default. Here command order and
// memory order are the same.
static K_CMD_FIELD kF710[] = {
    {"Cell Damage %", RP(1269), 0, 1, 0, 0x5241, "DISABLE|ENABLE", nullptr, 0, 0},
    {"Total Read Time", RP(1270), 0, 1, 0, 0x5241, "DISABLE|ENABLE", nullptr, 0, 0},
    {"Capture Time", RP(1271), 0, 1, 0, 0x5241, "DISABLE|ENABLE", nullptr, 0, 0},
    {"Locate Time", RP(1272), 0, 1, 0, 0x5241, "DISABLE|ENABLE", nullptr, 0, 0},
    {"Decode Time", RP(1273), 0, 1, 0, 0x5241, "DISABLE|ENABLE", nullptr, 0, 0},
    {"Pixels/Element", RP(1274), 0, 1, 0, 0x5241, "DISABLE|ENABLE", nullptr, 0, 0},
    {"ECC Level", RP(1275), 0, 1, 0, 0x5241, "DISABLE|ENABLE", nullptr, 0, 0},
    {"Matrix Size", RP(1276), 0, 1, 0, 0x5241, "DISABLE|ENABLE", nullptr, 0, 0},
    {"Quiet Zone", RP(1277), 0, 1, 0, 0x5241, "DISABLE|ENABLE", nullptr, 0, 0},
    {"Symbol Angle", RP(1278), 0, 1, 0, 0x5241, "DISABLE|ENABLE", nullptr, 0, 0},
};
// The switch and its text are stored apart, at 909 and 1066. The byte after the switch belongs to
// K735.
static K_CMD_FIELD kF714[] = {
    {"Noread Status", RP(909), 0, 1, 1, 0x5241, "DISABLE|ENABLE", nullptr, 0, 0},
    {"Noread Message", RP(1066), 1, 64, (uintptr_t)"NOREAD", 0x0211, "", nullptr, 0, 0},
};
static K_CMD_FIELD kF734[] = {
    {"Output Frame #", RP(1284), 0, 1, 0, 0x5241, "DISABLE|ENABLE", nullptr, 0, 0},
    {"Output Coords", RP(1285), 0, 1, 0, 0x5241, "DISABLE|ENABLE", nullptr, 0, 0},
};
// Text of 64 characters and a terminator from 911 ends at 975, so K736's switch at 976 follows
// immediately. K736 repeats the layout for the mismatch text.
static K_CMD_FIELD kF735[] = {
    {"Match Replacement Status", RP(910), 0, 1, 0, 0x5241, "DISABLE|ENABLE", nullptr, 0, 0},
    {"Replacement Message", RP(911), 1, 64, (uintptr_t)"MATCH", 0x0211, "", nullptr, 0, 0},
};
static K_CMD_FIELD kF736[] = {
    {"Mismatch Replacement Status", RP(976), 0, 1, 0, 0x5241, "DISABLE|ENABLE", nullptr, 0, 0},
    {"Replacement Message", RP(977), 1, 64, (uintptr_t)"MISMATCH", 0x0211, "", nullptr, 0, 0},
};
static K_CMD_FIELD kF737[] = {
    {"LED Mode", RP(1294), 0, 1, 0, 0x5241, "Standard|", nullptr, 0, 0},
    {"AIM Grade", RP(1295), 0, 4, 0, 0x5241, "Final Grade||||", nullptr, 0, 0},
};
// One hundred entries of 8 bytes from 1365; the 8 stands in the default column of the index field.
// Entry 3 has its length at 1365 + 2 * 8 = 1381. The table ends at 2165, where the filters of K744
// begin. K741 works on the same entries, so a length set by either command is the length of both.
static K_CMD_FIELD kF740[] = {
    {"Format Extract Index", &wDumpWord, 1, 100, 8, 0x5322, "", nullptr, 0, 0},
    {"Start Position", RP(1367), 0, 2710, 0, 0x5222, "", nullptr, 0, 0},
    {"Length", RP(1365), 0, 2710, 0, 0x5222, "", nullptr, 0, 0},
};
// A second view of K740's entries: the length is the same two bytes at 1365, limited to 4 here,
// and the string uses the last four bytes, 1369 to 1372. The entry is then full; a terminator
// after four characters would fall on the length of the next entry, so the length field has to
// tell where the string ends.
static K_CMD_FIELD kF741[] = {
    {"Format Insert Index", &wDumpWord, 1, 100, 8, 0x5322, "", nullptr, 0, 0},
    {"Length", RP(1365), 0, 4, 0, 0x5222, "", nullptr, 0, 0},
    {"String", RP(1369), 0, 4, (uintptr_t)"", 0x0231, "", nullptr, 0, 0},
};
// Entry size 1: a hundred switches from 9365 to 9464, directly before K224's setting. It has the
// same number of entries as K740 and K741, and the status of entry n is at 9364 + n.
static K_CMD_FIELD kF742[] = {
    {"Format Assign Index", &wDumpWord, 1, 100, 1, 0x5322, "", nullptr, 0, 0},
    {"Assign Status", RP(9365), 0, 1, 0, 0x5241, "DISABLE|ENABLE", nullptr, 0, 0},
};
static K_CMD_FIELD kF743[] = {
    {"Format Status", RP(1046), 0, 1, 0, 0x5241, "DISABLE|ENABLE", nullptr, 0, 0},
};
// One hundred filters of 72 bytes: 2165 + 100 * 72 = 9365, the first byte of K742. Within an entry
// the 64 data bytes start at offset 7 and end at 70, which leaves one byte for a terminator. A
// longer data string therefore needs a larger entry size, and with it new offsets for K742, K224
// and the settings behind them.
static K_CMD_FIELD kF744[] = {
    {"Filter Index", &wDumpWord, 1, 100, 72, 0x5322, "", nullptr, 0, 0},
    {"Code Type", RP(2167), 0, 18, 0, 0x5241, "Any type||||||||||||||||||", nullptr, 0, 0},
    {"Length", RP(2165), 0, 64, 0, 0x5222, "", nullptr, 0, 0},
    {"Wildcard", RP(2168), 1, 127, 42, 0x8221, "", nullptr, 0, 0},
    {"Placeholder", RP(2169), 1, 127, 63, 0x5221, "", nullptr, 0, 0},
    {"Data String", RP(2172), 1, 64, (uintptr_t)"", 0x0231, "", nullptr, 0, 0},
    {"Unused", RP(2170), 0, 0, 0, 0x5221, "", nullptr, 0, 0},
    {"Database Number", RP(2171), 0, 10, 0, 0x5221, "", nullptr, 0, 0},
};
// Goes up to 100, the number of entries in K744, and 0 means that none is counted. Raising it
// without enlarging that table would count entries that lie in K742's bytes.
static K_CMD_FIELD kF745[] = {
    {"Number of Filters", RP(1048), 0, 100, 0, 0x5222, "", nullptr, 0, 0},
};
static K_CMD_FIELD kF750[] = {
    {"Green LED Mode", RP(116), 0, 5, 2, 0x5241, "||Hand Presentation|||", nullptr, 0, 0},
    {"X Finder Mode", RP(117), 0, 3, 3, 0x5241, "|||Always On", nullptr, 0, 0},
    {"LED On Time", RP(118), 0, 65535, 25, 0x5222, "", nullptr, 0, 0},
};
// Seven one-byte settings in memory order, 1297 to 1303, followed at once by the burst count of
// K241 at 1304.
static K_CMD_FIELD kF757[] = {
    {"Quibex Enable", RP(1297), 0, 1, 0, 0x5241, "DISABLE|ENABLE", nullptr, 0, 0},
    {"Quibex Port", RP(1298), 0, 4, 0, 0x5241, "RS232||||", nullptr, 0, 0},
    {"Quibex Image Mode", RP(1299), 0, 4, 0, 0x5241, "Disabled||||", nullptr, 0, 0},
    {"Img Format", RP(1300), 0, 1, 1, 0x5241, "|Compressed", nullptr, 0, 0},
    {"Img Quality", RP(1301), 1, 100, 90, 0x5221, "", nullptr, 0, 0},
    {"Object Info Status", RP(1302), 0, 1, 0, 0x5241, "DISABLE|ENABLE", nullptr, 0, 0},
    {"Grade Status", RP(1303), 0, 1, 0, 0x5241, "DISABLE|ENABLE", nullptr, 0, 0},
};
static K_CMD_FIELD kF759[] = {
    {"Database ID Status", RP(1286), 0, 1, 0, 0x5241, "DISABLE|ENABLE", nullptr, 0, 0},
    {"ID Separator", RP(1287), 0, 127, 32, 0x0201, "", nullptr, 0, 0},
};
// The type is a two-byte value at the odd offset 12519, so it needs the same bytewise access as
// K409's threshold. Offset 12518 has no field.
static K_CMD_FIELD kF763[] = {
    {"Image Storage Staus", RP(12517), 0, 1, 0, 0x5241, "DISABLE|ENABLE", nullptr, 0, 0},
    {"Stored Image Type", RP(12519), 1, 15, 2, 0x5222, "", nullptr, 0, 0},
    {"Image Storage", RP(12521), 0, 1, 0, 0x5241, "First image in a read cycle|", nullptr, 0, 0},
    {"Image File Format", RP(12522), 0, 1, 0, 0x5241, "PNG|", nullptr, 0, 0},
    {"Image Quality", RP(12523), 1, 100, 90, 0x5221, "", nullptr, 0, 0},
    {"Image Scale", RP(12524), 0, 2, 0, 0x5241, "Full||", nullptr, 0, 0},
    {"File Save Option", RP(12525), 1, 3, 1, 0x5221, "", nullptr, 0, 0},
};
// The bar in the default host text is part of the text; bars divide options in the text column
// alone. The 255 characters and the terminator take 12529 to 12784, and the next setting is at
// 12785, so the maximum is also the limit of the space.
static K_CMD_FIELD kF764[] = {
    {"Image Storage Location", RP(12526), 0, 1, 0, 0x5241, "RAM|", nullptr, 0, 0},
    {"FTP Host Info", RP(12529), 1, 255, (uintptr_t)"user|password@xxx.xxx.xxx.xxx:21", 0x0211, "", nullptr, 0, 0},
    {"Transfer Optimization", RP(12527), 0, 1, 0, 0x5241, "Speed|", nullptr, 0, 0},
    {"Max Ram Drv Size", RP(12528), 1, 50, 20, 0x5221, "", nullptr, 0, 0},
    {"Flash Save Image Until", RP(12785), 1, 2, 1, 0x5241, "|System Reset|", nullptr, 0, 0},
    {"Action at Image Storage Limit", RP(12786), 0, 1, 0, 0x5241, "Stop|", nullptr, 0, 0},
};
static K_CMD_FIELD kF770[] = {
    {"Button Mode", RP(1328), 0, 4, 1, 0x5241, "|Enabled|||", nullptr, 0, 0},
    {"Button Default", RP(1329), 0, 1, 1, 0x5241, "DISABLE|ENABLE", nullptr, 0, 0},
    {"Save IP to DB", RP(1330), 0, 1, 1, 0x5241, "DISABLE|ENABLE", nullptr, 0, 0},
    {"Save PowerOn", RP(1331), 0, 1, 0, 0x5241, "DISABLE|ENABLE", nullptr, 0, 0},
};
// Four button positions choose from the same ten functions, 0 to 9. Each line gives an option text
// just for its own default, so the texts differ while the meaning of a number is shared: 7, 2, 1
// and 3 are the defaults.
static K_CMD_FIELD kF771[] = {
    {"Button Opt 1", RP(1332), 0, 9, 7, 0x5241, "|||||||Target system||", nullptr, 0, 0},
    {"Button Opt 2", RP(1333), 0, 9, 2, 0x5241, "||Calibration|||||||", nullptr, 0, 0},
    {"Button Opt 3", RP(1334), 0, 9, 1, 0x5241, "|Read Rate||||||||", nullptr, 0, 0},
    {"Button Opt 4", RP(1335), 0, 9, 3, 0x5241, "|||Save for Power On||||||", nullptr, 0, 0},
};
// First of three equal commands for the outputs. Each output has a record of 28 bytes starting at
// 824, 852 and 880, and K780 to K782 cover bytes 5 to 9 of it: 824 + 5 = 829, then 857 and 885.
static K_CMD_FIELD kF780[] = {
    {"Trend Analysis Mode", RP(829), 0, 2, 1, 0x5241, "|Noread|", nullptr, 0, 0},
    {"Trigger Evaluation Period", RP(830), 0, 255, 0, 0x5221, "", nullptr, 0, 0},
    {"Number to Output On", RP(831), 0, 255, 0, 0x5221, "", nullptr, 0, 0},
    {"Reads per Trigger Threshold", RP(832), 0, 65535, 0, 0x5222, "", nullptr, 0, 0},
};
static K_CMD_FIELD kF781[] = {
    {"Trend Analysis Mode", RP(857), 0, 2, 1, 0x5241, "|Noread|", nullptr, 0, 0},
    {"Trigger Evaluation Period", RP(858), 0, 255, 0, 0x5221, "", nullptr, 0, 0},
    {"Number to Output On", RP(859), 0, 255, 0, 0x5221, "", nullptr, 0, 0},
    {"Reads per Trigger Threshold", RP(860), 0, 65535, 0, 0x5222, "", nullptr, 0, 0},
};
static K_CMD_FIELD kF782[] = {
    {"Trend Analysis Mode", RP(885), 0, 2, 1, 0x5241, "|Noread|", nullptr, 0, 0},
    {"Trigger Evaluation Period", RP(886), 0, 255, 0, 0x5221, "", nullptr, 0, 0},
    {"Number to Output On", RP(887), 0, 255, 0, 0x5221, "", nullptr, 0, 0},
    {"Reads per Trigger Threshold", RP(888), 0, 65535, 0, 0x5222, "", nullptr, 0, 0},
};
// One byte of the output record, number 10: 834, 862 and 890 for the three outputs. The place
// before it is reserved, so the threshold switch is the second value of the command.
static K_CMD_FIELD kF790[] = {
    {"Diagnostic Unused #1", nullptr, 0, 0, 0, 0x0200, "", nullptr, 0, 0},
    {"Service Threshold Out", RP(834), 0, 1, 0, 0x5241, "DISABLE|ENABLE", nullptr, 0, 0},
};
static K_CMD_FIELD kF791[] = {
    {"Diagnostic Unused #2", nullptr, 0, 0, 0, 0x0200, "", nullptr, 0, 0},
    {"Service Threshold Out", RP(862), 0, 1, 0, 0x5241, "DISABLE|ENABLE", nullptr, 0, 0},
};
static K_CMD_FIELD kF792[] = {
    {"Diagnostic Unused #3", nullptr, 0, 0, 0, 0x0200, "", nullptr, 0, 0},
    {"Service Threshold Out", RP(890), 0, 1, 0, 0x5241, "DISABLE|ENABLE", nullptr, 0, 0},
};
// Four pairs of switch and threshold at bytes 11 to 18 of the output record, 835 to 842 for output
// 1. K801 and K802 repeat them 28 and 56 bytes higher. The default threshold 2 is the text "Grade
// C".
static K_CMD_FIELD kF800[] = {
    {"Out1 AIM Cont", RP(835), 0, 1, 0, 0x5241, "DISABLE|ENABLE", nullptr, 0, 0},
    {"AIM Cont Thresh", RP(836), 0, 3, 2, 0x5241, "||Grade C|", nullptr, 0, 0},
    {"Out1 AIM P.G.", RP(837), 0, 1, 0, 0x5241, "DISABLE|ENABLE", nullptr, 0, 0},
    {"AIM P.G. Thresh", RP(838), 0, 3, 2, 0x5241, "||Grade C|", nullptr, 0, 0},
    {"Out1 AIM A.N.", RP(839), 0, 1, 0, 0x5241, "DISABLE|ENABLE", nullptr, 0, 0},
    {"AIM A.N. Thresh", RP(840), 0, 3, 2, 0x5241, "||Grade C|", nullptr, 0, 0},
    {"Out1 AIM U.E.", RP(841), 0, 1, 0, 0x5241, "DISABLE|ENABLE", nullptr, 0, 0},
    {"AIM U.E. Thresh", RP(842), 0, 3, 2, 0x5241, "||Grade C|", nullptr, 0, 0},
};
static K_CMD_FIELD kF801[] = {
    {"Out2 AIM Cont", RP(863), 0, 1, 0, 0x5241, "DISABLE|ENABLE", nullptr, 0, 0},
    {"AIM Cont Thresh", RP(864), 0, 3, 2, 0x5241, "||Grade C|", nullptr, 0, 0},
    {"Out2 AIM P.G.", RP(865), 0, 1, 0, 0x5241, "DISABLE|ENABLE", nullptr, 0, 0},
    {"AIM P.G. Thresh", RP(866), 0, 3, 2, 0x5241, "||Grade C|", nullptr, 0, 0},
    {"Out2 AIM A.N.", RP(867), 0, 1, 0, 0x5241, "DISABLE|ENABLE", nullptr, 0, 0},
    {"AIM A.N. Thresh", RP(868), 0, 3, 2, 0x5241, "||Grade C|", nullptr, 0, 0},
    {"Out2 AIM U.E.", RP(869), 0, 1, 0, 0x5241, "DISABLE|ENABLE", nullptr, 0, 0},
    {"AIM U.E. Thresh", RP(870), 0, 3, 2, 0x5241, "||Grade C|", nullptr, 0, 0},
};
static K_CMD_FIELD kF802[] = {
    {"Out3 AIM Cont", RP(891), 0, 1, 0, 0x5241, "DISABLE|ENABLE", nullptr, 0, 0},
    {"AIM Cont Thresh", RP(892), 0, 3, 2, 0x5241, "||Grade C|", nullptr, 0, 0},
    {"Out3 AIM P.G.", RP(893), 0, 1, 0, 0x5241, "DISABLE|ENABLE", nullptr, 0, 0},
    {"AIM P.G. Thresh", RP(894), 0, 3, 2, 0x5241, "||Grade C|", nullptr, 0, 0},
    {"Out3 AIM A.N.", RP(895), 0, 1, 0, 0x5241, "DISABLE|ENABLE", nullptr, 0, 0},
    {"AIM A.N. Thresh", RP(896), 0, 3, 2, 0x5241, "||Grade C|", nullptr, 0, 0},
    {"Out3 AIM U.E.", RP(897), 0, 1, 0, 0x5241, "DISABLE|ENABLE", nullptr, 0, 0},
    {"AIM U.E. Thresh", RP(898), 0, 3, 2, 0x5241, "||Grade C|", nullptr, 0, 0},
};
// Start of the output record: selection, state, two-byte pulse width and mode take bytes 0 to 4.
// Three records of 28 bytes run from 824 to 907, and K705 begins at 908. When a field is added to
// one output, add it at the same record offset for the other two.
static K_CMD_FIELD kF810[] = {
    {"Output1 On", RP(824), 0, 7, 0, 0x5241, "Mismatch or Noread|Match or Goodread|Mismatch|Noread|Trend Analysis|Validation|Diagnostics|In Readcycle", nullptr, 0, 0},
    {"Output State", RP(825), 0, 1, 0, 0x5241, "Normally Open|Normally Close", nullptr, 0, 0},
    {"Pulse Width mS", RP(826), 0, 65535, 500, 0x5222, "", nullptr, 0, 0},
    {"Output Mode", RP(828), 0, 3, 0, 0x5241, "Pulse|Latch Mode 1 [Unlatch on Setup Button]|Latch Mode 2 [Unlatch Opposite Condition]|Latch Mode 3 [Unlatch Re-Enter Read Cycle]", nullptr, 0, 0},
};
static K_CMD_FIELD kF811[] = {
    {"Output2 On", RP(852), 0, 7, 0, 0x5241, "Mismatch or Noread|Match or Goodread|Mismatch|Noread|Trend Analysis|Validation|Diagnostics|In Readcycle", nullptr, 0, 0},
    {"Output State", RP(853), 0, 1, 0, 0x5241, "Normally Open|Normally Close", nullptr, 0, 0},
    {"Pulse Width mS", RP(854), 0, 65535, 500, 0x5222, "", nullptr, 0, 0},
    {"Output Mode", RP(856), 0, 3, 0, 0x5241, "Pulse|Latch Mode 1 [Unlatch on Setup Button]|Latch Mode 2 [Unlatch Opposite Condition]|Latch Mode 3 [Unlatch Re-Enter Read Cycle]", nullptr, 0, 0},
};
// Differs from outputs 1 and 2 in its first field: the range goes to 8 and has a ninth text, "Use
// As External Illum Strobe". Value 8 is refused for the other two as out of range.
static K_CMD_FIELD kF812[] = {
    {"Output3 On", RP(880), 0, 8, 0, 0x5241, "Mismatch or Noread|Match or Goodread|Mismatch|Noread|Trend Analysis|Validation|Diagnostics|In Readcycle|Use As External Illum Strobe", nullptr, 0, 0},
    {"Output State", RP(881), 0, 1, 0, 0x5241, "Normally Open|Normally Close", nullptr, 0, 0},
    {"Pulse Width mS", RP(882), 0, 65535, 500, 0x5222, "", nullptr, 0, 0},
    {"Output Mode", RP(884), 0, 3, 0, 0x5241, "Pulse|Latch Mode 1 [Unlatch on Setup Button]|Latch Mode 2 [Unlatch Opposite Condition]|Latch Mode 3 [Unlatch Re-Enter Read Cycle]", nullptr, 0, 0},
};
// The storage is a plain variable outside gRamPara, as with K901 and K890, so KStorageInRamPara
// tells it apart from a saved setting.
static K_CMD_FIELD kF900[] = {
    {"USB MSC Driver", &gUMSPass, 0, 1, 0, 0x5241, "DISABLE|ENABLE", nullptr, 0, 0},
};
static K_CMD_FIELD kF901[] = {
    {"Reset Ombrano EULA", &gEulaReset, 0, 1, 0, 0x5241, "DISABLE|ENABLE", nullptr, 0, 0},
};
static K_CMD_FIELD kF890[] = {
    {"Focus Debug", &FocusDebugVar, 0, 255, 0, 0x5221, "", nullptr, 0, 0},
};
// Rows are found by a linear search, so they need not be sorted: K890 stands after K901. The field
// count is written by hand and must equal the length of the array it goes with; the number after
// it is 10 or 100 for the commands with indexed entries. K529 has two rows whose option masks
// exclude each other. The row with number 0 ends every search, so new rows go before it. Queued
// queries carry the row index, not the K number.
K_COMMAND gKCommand[] = {
    {10, 0x20, 0x00000000, 0, SelfTestHndl, kF10, 9, 0, nullptr},
    {11, 0x20, 0x00000000, 0, StdCmdHndl, kF11, 3, 0, nullptr},
    {12, 0x20, 0x00000000, 0, StdCmdHndl, kF12, 12, 0, nullptr},
    {14, 0x20, 0x00000000, 0, ReadOnlyCmdHndl, kF14, 2, 0, nullptr},
    {33, 0x20, 0x00000000, 0, ReadOnlyCmdHndl, kF33, 2, 0, nullptr},
    {100, 0x10, 0x00000000, 0, StdCmdHndl, kF100, 4, 1, nullptr},
    {126, 0x10, 0x00000000, 0, K126CmdHndl, kF126, 5, 1, EIP_UpdateBootparams},
    {127, 0x10, 0x00000000, 0, StdCmdHndl, kF127, 2, 1, nullptr},
    {128, 0x10, 0x00000000, 0, StdCmdHndl, kF128, 1, 1, nullptr},
    {129, 0x10, 0x00000000, 0, StdCmdHndl, kF129, 1, 1, nullptr},
    {140, 0x10, 0x00000000, 0, StdCmdHndl, kF140, 2, 1, fInit_Proto},
    {141, 0x10, 0x00000000, 0, StdCmdHndl, kF141, 2, 1, nullptr},
    {142, 0x10, 0x00000000, 0, StdCmdHndl, kF142, 2, 1, nullptr},
    {143, 0x10, 0x00000000, 0, StdCmdHndl, kF143, 1, 1, nullptr},
    {145, 0x10, 0x00000000, 0, StdCmdHndl, kF145, 1, 1, nullptr},
    {147, 0x10, 0x00000000, 0, StdCmdHndl, kF147, 6, 1, nullptr},
    {148, 0x10, 0x00000000, 0, StdCmdHndl, kF148, 6, 1, nullptr},
    {149, 0x10, 0x00000000, 0, USBCmdHndl, kF149, 5, 1, fInit_KeyboardLayout},
    {163, 0x10, 0x00000000, 0, EIPByteSwapCmdHndl, kF163, 1, 1, nullptr},
    {164, 0x10, 0x00000000, 0, ProfinetCmdHndl, kF164, 1, 1, nullptr},
    {165, 0x10, 0x00000000, 0, PNIOByteSwapCmdHndl, kF165, 1, 1, nullptr},
    {200, 0x10, 0x00000000, 0, StdCmdHndl, kF200, 3, 1, fInit_Trigger},
    {201, 0x10, 0x00000000, 0, StdCmdHndl, kF201, 1, 1, nullptr},
    {202, 0x10, 0x00000000, 0, StdCmdHndl, kF202, 1, 1, fInit_Trigger},
    {220, 0x10, 0x00000000, 0, StdCmdHndl, kF220, 2, 1, fInit_Reader},
    {221, 0x10, 0x00000000, 0, StdCmdHndl, kF221, 1, 1, fInit_Reader},
    {222, 0x10, 0x00000000, 0, StdCmdHndl, kF222, 2, 1, fInit_Reader},
    {223, 0x10, 0x00000000, 0, StdCmdHndl, kF223, 7, 1, fInit_Reader},
    {224, 0x10, 0x00000000, 0, StdCmdHndl, kF224, 1, 1, fReadInitClrDB},
    {225, 0x10, 0x00000000, 0, StdCmdHndl, kF225, 1, 1, fInitNewMaster},
    {228, 0x10, 0x00000000, 0, StdCmdHndl, kF228, 1, 1, fInit_Reader},
    {229, 0x10, 0x00000000, 0, SerialTrgCharCmdHndl, kF229, 1, 1, fInit_Reader},
    {230, 0x10, 0x00000000, 0, SerialTrgCharCmdHndl, kF230, 1, 1, fInit_Reader},
    {231, 0x10, 0x00000000, 0, DBK231CmdHndl, kF231, 2, 10, fInit_Reader},
    {241, 0x10, 0x00000000, 0, StdCmdHndl, kF241, 6, 1, fInit_ReadnRapCheck},
    {242, 0x10, 0x00000000, 0, StdCmdHndl, kF242, 8, 1, fInit_Reader},
    {244, 0x10, 0x00000000, 0, StdCmdHndl, kF244, 2, 1, fInitStorage},
    {245, 0x10, 0x00000000, 0, StdCmdHndl, kF245, 1, 1, fInit_Reader},
    {252, 0x10, 0x00000000, 0, StdCmdHndl, kF252, 2, 1, fInitCam_Reader},
    {255, 0x10, 0x00000000, 0, K255CmdHndl, kF255, 12, 10, fInitCam_Reader},
    {256, 0x10, 0x00000000, 0, StdCmdHndl, kF256, 4, 1, fInit_Reader},
    {406, 0x10, 0x00000000, 0, ReadOnlyCmdHndl, kF406, 6, 1, nullptr},
    {407, 0x10, 0x00000000, 0, TimeHndl, kF407, 1, 1, nullptr},
    {409, 0x10, 0x00000000, 0, StdCmdHndl, kF409, 4, 1, fInitService},
    {412, 0x10, 0x00000000, 0, StdCmdHndl, kF412, 1, 1, nullptr},
    {453, 0x10, 0x00000000, 0, StdCmdHndl, kF453, 3, 1, nullptr},
    {458, 0x10, 0x00000000, 0, StdCmdHndl, kF458, 1, 1, nullptr},
    {459, 0x10, 0x00000000, 0, StdCmdHndl, kF459, 1, 1, nullptr},
    {460, 0x10, 0x00000000, 0, StdCmdHndl, kF460, 6, 1, nullptr},
    {470, 0x10, 0x00000000, 0, StdCmdHndl, kF470, 7, 1, nullptr},
    {471, 0x10, 0x00000000, 0, StdCmdHndl, kF471, 8, 1, nullptr},
    {472, 0x10, 0x00000000, 0, StdCmdHndl, kF472, 7, 1, nullptr},
    {473, 0x10, 0x00000000, 0, StdCmdHndl, kF473, 7, 1, nullptr},
    {474, 0x10, 0x00000000, 0, StdCmdHndl, kF474, 9, 1, nullptr},
    {475, 0x10, 0x00000000, 0, StdCmdHndl, kF475, 3, 1, nullptr},
    {476, 0x10, 0x00000000, 0, StdCmdHndl, kF476, 6, 1, nullptr},
    {477, 0x10, 0x00000000, 0, StdCmdHndl, kF477, 8, 1, nullptr},
    {479, 0x10, 0x00000000, 0, StdCmdHndl, kF479, 8, 1, nullptr},
    {480, 0x10, 0x00000000, 0, StdCmdHndl, kF480, 1, 1, nullptr},
    {481, 0x10, 0x00000000, 0, StdCmdHndl, kF481, 4, 1, nullptr},
    {482, 0x10, 0x00000000, 0, StdCmdHndl, kF482, 1, 1, nullptr},
    {483, 0x10, 0x00000000, 0, StdCmdHndl, kF483, 1, 1, nullptr},
    {484, 0x10, 0x00000000, 0, StdCmdHndl, kF484, 3, 1, nullptr},
    {485, 0x10, 0x00000000, 0, StdCmdHndl, kF485, 4, 1, nullptr},
    {497, 0x10, 0x00000000, 0, StdCmdHndl, kF497, 2, 1, nullptr},
    {516, 0x10, 0x00000000, 0, WoiCmdHndl, kF516, 4, 1, fInit_Camera},
    {519, 0x10, 0x00000000, 0, StdCmdHndl, kF519, 1, 1, nullptr},
    {525, 0x10, 0x00000000, 0, FocusCmdHndl, kF525, 4, 1, fInit_Focus},
    {529, 0x10, 0x00000800, 1, StdCmdHndl, kF529, 8, 1, nullptr},
    {529, 0x10, 0x80000800, 0, StdCmdHndl, kF529_2, 8, 1, nullptr},
    {536, 0x10, 0x00000000, 0, StdCmdHndl, kF536, 4, 1, fInit_Illum},
    {541, 0x10, 0x00000000, 0, StdCmdHndl, kF541, 2, 1, fInit_Camera},
    {542, 0x10, 0x00000000, 0, StdCmdHndl, kF542, 1, 1, fInit_Camera},
    {543, 0x10, 0x00000000, 0, ColorProcessHndl, kF543, 1, 1, nullptr},
    {544, 0x10, 0x00000000, 0, ColorProcessHndl, kF544, 3, 1, fInit_Camera},
    {550, 0x10, 0x00000000, 0, StdCmdHndl, kF550, 1, 1, nullptr},
    {551, 0x10, 0x00000000, 0, StdCmdHndl, kF551, 3, 1, nullptr},
    {560, 0x10, 0x00000000, 0, StdCmdHndl, kF560, 1, 1, nullptr},
    {561, 0x10, 0x00000000, 0, StdCmdHndl, kF561, 1, 1, nullptr},
    {701, 0x10, 0x00000000, 0, StdCmdHndl, kF701, 3, 1, nullptr},
    {704, 0x10, 0x00000000, 0, StdCmdHndl, kF704, 2, 1, fInit_Reader},
    {705, 0x10, 0x00000000, 0, StdCmdHndl, kF705, 3, 1, fInit_Reader},
    {706, 0x10, 0x00000000, 0, StdCmdHndl, kF706, 2, 1, nullptr},
    {707, 0x10, 0x00000000, 0, StdCmdHndl, kF707, 2, 1, nullptr},
    {708, 0x10, 0x00000000, 0, StdCmdHndl, kF708, 2, 1, nullptr},
    {709, 0x10, 0x00000000, 0, StdCmdHndl, kF709, 4, 1, fInit_Reader},
    {710, 0x10, 0x00000000, 0, StdCmdHndl, kF710, 10, 1, fInit_Reader},
    {714, 0x10, 0x00000000, 0, StdCmdHndl, kF714, 2, 1, nullptr},
    {734, 0x10, 0x00000000, 0, StdCmdHndl, kF734, 2, 1, nullptr},
    {735, 0x10, 0x00000000, 0, StdCmdHndl, kF735, 2, 1, nullptr},
    {736, 0x10, 0x00000000, 0, StdCmdHndl, kF736, 2, 1, nullptr},
    {737, 0x10, 0x00000000, 0, StdCmdHndl, kF737, 2, 1, fInitReadRateLeds},
    {740, 0x10, 0x00000000, 0, StdCmdHndl, kF740, 3, 100, nullptr},
    {741, 0x10, 0x00000000, 0, InsertCmdHndl, kF741, 3, 100, nullptr},
    {742, 0x10, 0x00000000, 0, StdCmdHndl, kF742, 2, 100, nullptr},
    {743, 0x10, 0x00000000, 0, StdCmdHndl, kF743, 1, 1, nullptr},
    {744, 0x10, 0x00000000, 0, StdCmdHndl, kF744, 8, 100, fInit_Reader},
    {745, 0x10, 0x00000000, 0, StdCmdHndl, kF745, 1, 1, fInit_Reader},
    {750, 0x10, 0x00000000, 0, StdCmdHndl, kF750, 3, 1, fInitK750Cmd},
    {757, 0x10, 0x00000000, 0, StdCmdHndl, kF757, 7, 1, fInitQuibex},
    {759, 0x10, 0x00000000, 0, StdCmdHndl, kF759, 2, 1, nullptr},
    {763, 0x10, 0x00000000, 0, ImgSaveCmdHndl, kF763, 7, 1, nullptr},
    {764, 0x10, 0x00000000, 0, ImgSaveCmdHndl, kF764, 6, 1, nullptr},
    {770, 0x10, 0x00000000, 0, ButnCmdHndl, kF770, 4, 1, fInitButton},
    {771, 0x10, 0x00000000, 0, ButnCmdHndl, kF771, 4, 1, nullptr},
    {780, 0x10, 0x00000000, 0, StdCmdHndl, kF780, 4, 1, fInit_ReadOutput},
    {781, 0x10, 0x00000000, 0, StdCmdHndl, kF781, 4, 1, fInit_ReadOutput},
    {782, 0x10, 0x00000000, 0, StdCmdHndl, kF782, 4, 1, fInit_ReadOutput},
    {790, 0x10, 0x00000000, 0, StdCmdHndl, kF790, 2, 1, nullptr},
    {791, 0x10, 0x00000000, 0, StdCmdHndl, kF791, 2, 1, nullptr},
    {792, 0x10, 0x00000000, 0, StdCmdHndl, kF792, 2, 1, nullptr},
    {800, 0x10, 0x00000000, 0, StdCmdHndl, kF800, 8, 1, nullptr},
    {801, 0x10, 0x00000000, 0, StdCmdHndl, kF801, 8, 1, nullptr},
    {802, 0x10, 0x00000000, 0, StdCmdHndl, kF802, 8, 1, nullptr},
    {810, 0x10, 0x00000000, 0, StdCmdHndl, kF810, 4, 1, fInit_Output1},
    {811, 0x10, 0x00000000, 0, StdCmdHndl, kF811, 4, 1, fInit_Output2},
    {812, 0x10, 0x00000000, 0, StdCmdHndl, kF812, 4, 1, fInit_Output3},
    {900, 0x10, 0x00000000, 0, StdCmdHndl, kF900, 1, 0, fInit_UMSEnable},
    {901, 0x10, 0x00000000, 0, StdCmdHndl, kF901, 1, 0, fInit_ResetEULA},
    {890, 0x10, 0x00000000, 0, StdCmdHndl, kF890, 1, 0, nullptr},
    {0, 0, 0, 0, nullptr, nullptr, 0, 0, nullptr},
};

#undef RP
#undef DG
#undef ST
#undef SA

uint16_t KCommandRowCount() {
    // Counts up to the closing row and does not include it. Rows that the hardware does not admit
    // are counted too, so both rows of K529 are in the result.
    uint16_t n = 0;
    while (gKCommand[n].wKNumber != 0) n++;
    return n;
}

bool ThisPlatform(uint16_t model, uint16_t flags) {
    // With the two audience flags removed, the rest is one model number, compared as a whole and
    // not bit by bit. A row can thus be meant for one model or, with 0, for all of them, but not
    // for a selection of models.
    uint16_t only = flags & ~(KFLAG_CUSTOMER | KFLAG_FACTORY);
    return only == 0 || only == model;
}

// The top two bits of the mask choose the test, the lower thirty name the options. Mask 0x00000800
// asks for the option and 0x80000800 for its absence, the pair used by K529: with capabilities
// 0x8000 the first row is admitted, with 0 the second.
bool HasThisHWoption(uint32_t caps, uint32_t mask) {
    if (mask == 0) return true;
    // Option bits in the mask are numbered four places lower than in the capability word:
    // capability 0x8000 becomes 0x800. Forgetting the shift when a new mask is written would test
    // a different option.
    uint32_t c = caps >> 4;
    uint32_t m = mask & 0x3FFFFFFF;
    bool all = (c & m) == m;
    bool some = (c & m) != 0;
    // Mode 0 needs at least one of the named options, mode 1 all of them, mode 2 none, and mode 3
    // is met when at least one is missing. For a mask with a single option, modes 0 and 1 agree,
    // and so do 2 and 3.
    switch (mask >> 30) {
    case 0: return some;
    case 1: return all;
    case 2: return !some;
    default: return !all;
    }
}

bool HasThisFWoption() { return true; }

// Both conditions must hold, and the model and capabilities are asked for anew on each call.
// Whether a row exists for a host is therefore a property of the hardware, not of the table alone.
bool KRowAdmitted(const K_COMMAND& row) {
    return ThisPlatform(static_cast<uint16_t>(BPM_GetDevCapsHWModel()), row.wFlags) &&
           HasThisHWoption(BPM_GetDevCaps(), row.lHWOptionMask);
}

uint16_t GetKCommandIndex(uint16_t knum) {
    // Returns the first admitted row with that number, so if two rows of one number were both
    // admitted, the later one could not be reached. Number 0 finds nothing, because the loop stops
    // at the closing row before comparing it.
    for (uint16_t i = 0; gKCommand[i].wKNumber != 0; i++) {
        if (gKCommand[i].wKNumber == knum && KRowAdmitted(gKCommand[i])) return i;
    }
    return KCMD_NO_ROW;
}

// Compares the address of the field array, not its contents, and does not ask whether the row is
// admitted: both arrays of K529 give 529. A copy of an array, or a pointer into its middle, gives
// 0.
uint16_t GetKCommandNumber(const K_CMD_FIELD* fields) {
    for (uint16_t i = 0; gKCommand[i].wKNumber != 0; i++) {
        if (gKCommand[i].fields == fields) return gKCommand[i].wKNumber;
    }
    return 0;
}

bool KStorageInRamPara(const void* storage) {
    // Compared as integers, since the pointer may belong to a different object altogether, such as
    // a dump variable or a decoder parameter name. The end is exclusive: the last address accepted
    // is base + kRamParaSize - 1. Just the start of a field is tested, not whether all its bytes
    // lie inside.
    auto p = reinterpret_cast<uintptr_t>(storage);
    auto base = reinterpret_cast<uintptr_t>(&gRamPara);
    return storage && p >= base && p < base + kRamParaSize;
}
