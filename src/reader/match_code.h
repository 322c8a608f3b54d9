// Match code and output filters.
//
// Output filters (K744, K745) decide which decoded symbols may qualify at all and which
// output slot each one takes. Match code (K223, K224, K231) compares the qualified
// symbols of a cycle with up to ten master symbols in gRamPara: exactly, with a wild
// card, over a block of positions, or as a sequence number that advances after every
// match. Everything here runs in the reader task (the masters are also written by K
// commands from the command task; the reader holds "s_proc" for the cycle).
#pragma once

#include <cstdint>

struct stSymbolRec;
struct stReadCycleRec;
struct FILTER_ENTRY;

// Match kinds ("Matchcode Type Mode").
enum : uint8_t { MATCHCODE_OFF = 0, MATCHCODE_ENABLED = 1, MATCHCODE_WILDCARD = 2, MATCHCODE_SEQUENTIAL = 3 };

// {AIM letter, "Code Type"} rows, in the firmware's order.
struct OOFID_ROW {
    uint8_t aimLetter;
    uint8_t codeType;
};
constexpr int kOOFIDRows = 19;
extern const OOFID_ROW OOFIDTable[kOOFIDRows];

// The "Code Type" of a symbol for the field bus. Several symbologies share an AIM
// letter ('C', 'L', 'e', 'Q'), so the letter alone would give MicroPDF417, composite
// and Micro QR the bit of PDF417, GS1 DataBar and QR: the row whose letter and code
// type both agree with the symbol wins; without one (or with symbology -1) the first
// row of the letter; 0 when no row has the letter.
int GetFilterType(uint8_t aimLetter, int symbology = -1);

// 1 accepted, 0 rejected. With claim set, the accepted symbol takes its output slot
// (LabelOrderA) and its filterIndex is set. No filters: every symbol is accepted.
int MatchOutputFilter(stSymbolRec* symbol, int claim);
// One filter against one symbol: 1 accepted, 0 rejected.
int FilterCompare(const FILTER_ENTRY* filter, const stSymbolRec* symbol);
// The filter's "Data String" against the symbol's data: 1 match, 0 none.
int UserStringMatch(const FILTER_ENTRY* filter, const stSymbolRec* symbol);

// The match of one cycle: learns masters when asked, runs the match kind, sets the
// cycle's mismatch and output counts, the output-data flag and the match or mismatch
// status, and clears the new-master request. Nothing with match code off except the
// output count (the good count unless "Symbol Data Output Mode" is 0).
void IsMatchCodeNeed();
// Runs the configured kind over the qualified records (each gets MATCH_MATCH or
// MATCH_MISMATCH) and marks the cycle's last decoded image. The mismatch count.
int MatchMasterLabels();
int NormalMatchMasterLabels();
int BlockMatchMaster();
int WildCardMatchMaster();
// 1 when the master matches the data (wild-card rules), else 0.
int WildCardMatching(const uint8_t* master, int masterLength, const uint8_t* data, int dataLength);
int SequentialMatchMaster();
// Advances master 0 by "Sequence Step Interval" (increment or decrement). 1 advanced,
// 0 not (field not numeric, too long, shorter than the step text, block outside master
// 0). The change is kept in RAM and marked for saving (SaveChangedMasterLabels).
int SequenceMasterLabel();
// Digit-wise add / subtract of the decimal text step to / from the field of width
// digits, right-aligned, keeping the width (the carry or borrow out of the left is
// dropped). 1 done, 0 when the field is wider than 128 or shorter than the step.
int AddBigNumInASCII(uint8_t* field, int width, const char* step);
int SubBigNumInASCII(uint8_t* field, int width, const char* step);

// Learns the cycle's qualified symbols as masters first, first + 1, ... (1-based).
void SaveAllNewMasterLabel(int first);
// Stores one record as master number (1-based); nothing above the database size.
void SaveNewMasterLabel(stReadCycleRec* record, int master);
// Address of master k (0-based) in gRamPara, or null when k is not below the database
// size.
uint8_t* PointToMasterLabelByIndex(int k);

// Masters that changed since the last save (learned or advanced) are written into the
// power-on parameter set, so that a restart goes on from them instead of repeating
// used sequence numbers. Only the master block of the stored set changes (settings
// not saved by the host stay unsaved). 1 written, 0 nothing to write, -1 when the
// stored set is missing, invalid or could not be written (the masters stay marked).
int SaveChangedMasterLabels();
// 1 while masters changed in RAM wait for SaveChangedMasterLabels.
int MasterLabelsChanged();
