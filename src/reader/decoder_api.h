// The interface between the application and a loaded decoding engine.
//
// How it works. The engine is a module linked into the running system at the start of
// the image-processing task (decoder_loader.h). The loader hands the engine's one
// exported entry, InitDecoderInterface, the object zqInterface; the engine stores its
// functions into zqInterface's table of named entries through InitCall and fetches the
// application's decoder lock through RetrieveCall("Take") / RetrieveCall("Give"). The
// application calls the engine only through the wrapper methods of decoderAPI, one per
// entry; a wrapper of an empty entry returns the entry's empty result, so the reader
// runs without an engine (no symbols, empty texts, zero fields, false statuses).
//
// The engine calls back only through the virtual methods of decoderInterface (Take,
// Give, ExitCheck) and the application symbols it resolves by name (Label,
// gbPreQualLabelBuffer, gZQReport, glastDecodeTime, gRamPara, gReadCycleInfo,
// gReadCycleParam, ip_PostDecode, JovGetClock, the base64 and rc4Encode helpers and
// the XMLNode parser). This header is all an engine needs of the application: it holds
// no record of the board, since the engine is built apart and must not depend on them.
//
// Texts returned by the engine are the engine's and stay valid until its next call of
// the same kind; callers copy what they keep. Slot numbers above 2 mean the engine's
// current slot. Configuration calls come from the command and process tasks and are
// not serialised with a decode running on "t_ip".
#pragma once

#include <cstdint>

class Csema;

// Engine configuration slots.
enum : uint32_t {
    ZQ_SLOT_USER = 0,          // what K commands and the parameter files change
    ZQ_SLOT_CALIBRATION = 1,   // auto-calibration
    ZQ_SLOT_WORK = 2,          // working copy for one configuration-database entry
};

// Modes of GetNamedAttribute: 0 plain value; the others the K-command echo form, text
// values unchanged (1), as two upper-case hex digits per character (2), with control
// characters in caret notation (3).
enum : int {
    ZQ_ATTR_PLAIN = 0,
    ZQ_ATTR_ECHO = 1,
    ZQ_ATTR_HEX = 2,
    ZQ_ATTR_CARET = 3,
};

// The symbology bit field of SetSymbologyField / GetSymbologyField, in the order of the
// "Code Types" options. ZQ_BIT_ALL alone selects every symbology but Pharmacode and is
// never reported back.
enum : uint32_t {
    ZQ_BIT_ALL = 1u << 0,
    ZQ_BIT_DATAMATRIX = 1u << 1,
    ZQ_BIT_QR = 1u << 2,
    ZQ_BIT_CODE128 = 1u << 3,
    ZQ_BIT_CODE39 = 1u << 4,
    ZQ_BIT_CODABAR = 1u << 5,
    ZQ_BIT_CODE93 = 1u << 6,
    ZQ_BIT_I2OF5 = 1u << 7,
    ZQ_BIT_UPC = 1u << 8,
    ZQ_BIT_PDF417 = 1u << 9,
    ZQ_BIT_MICROPDF = 1u << 10,
    ZQ_BIT_BC412 = 1u << 11,
    ZQ_BIT_PHARMA = 1u << 12,
    ZQ_BIT_DATABAR14 = 1u << 13,
    ZQ_BIT_DATABAR_LIMITED = 1u << 14,
    ZQ_BIT_DATABAR_EXPANDED = 1u << 15,
    ZQ_BIT_MICRO_QR = 1u << 16,
    ZQ_BIT_AZTEC = 1u << 17,
    ZQ_BIT_POSTAL = 1u << 18,
    ZQ_BIT_COMPOSITE = 1u << 19,
};

// Symbology numbers the engine writes into Label (1 to 15 are the output filters'
// "Code Type"; 7 is never written).
enum : uint8_t {
    ZQ_SYM_I2OF5 = 1,
    ZQ_SYM_CODE39 = 2,
    ZQ_SYM_CODE128 = 3,
    ZQ_SYM_CODABAR = 4,
    ZQ_SYM_UPC = 5,
    ZQ_SYM_PDF417 = 6,
    ZQ_SYM_CODE93 = 8,
    ZQ_SYM_PHARMA = 9,
    ZQ_SYM_DATABAR = 10,
    ZQ_SYM_MICROPDF = 11,
    ZQ_SYM_COMPOSITE = 12,
    ZQ_SYM_BC412 = 13,
    ZQ_SYM_DATAMATRIX = 14,
    ZQ_SYM_QR = 15,          // QR Code of more than 20 module rows
    ZQ_SYM_MICRO_QR = 16,    // QR-family symbol of at most 20 module rows
    ZQ_SYM_AZTEC = 17,
    ZQ_SYM_POSTAL = 18,
};

// Kinds of DecodeEvent (enAPI).
enum : int {
    ZQ_EVENT_GENERIC = 0,
    ZQ_EVENT_CODE128 = 1,
    ZQ_EVENT_CODE39 = 2,
    ZQ_EVENT_I2OF5 = 3,
    ZQ_EVENT_UPC = 4,
};

// The engine functions as stored under each name (engine's parameter order).
typedef void (*ZQ_TAKE_FN)();
typedef void (*ZQ_GIVE_FN)();
typedef int (*ZQ_EXITCHECK_FN)();
typedef const char* (*ZQ_GETPARTNUMBER_FN)();
typedef void (*ZQ_SETCONFIGURATIONINDEX_FN)(uint32_t slot);
typedef int (*ZQ_SETCONFIGURATION_FN)(uint32_t slot, const char* xml);
typedef const char* (*ZQ_GETCONFIGURATION_FN)(uint32_t slot);
typedef int (*ZQ_SETNAMEDATTRIBUTE_FN)(uint32_t slot, const char* name, const char* value);
typedef const char* (*ZQ_GETNAMEDATTRIBUTE_FN)(uint32_t slot, const char* name, int mode);
typedef bool (*ZQ_ISOPTIMIZED_FN)();
typedef void (*ZQ_SETOPTIMIZINGSTATUS_FN)(bool on);
typedef int (*ZQ_SETOPTIMIZATION_FN)(const char* xml, uint32_t slot);   // text first
typedef const char* (*ZQ_GETOPTIMIZATION_FN)(uint32_t slot);
typedef bool (*ZQ_ISTRAINED_FN)();
typedef void (*ZQ_SETTRAININGSTATUS_FN)(bool on);
typedef int (*ZQ_SETTRAINING_FN)(const char* xml, uint32_t slot);       // text first
typedef const char* (*ZQ_GETTRAINING_FN)(uint32_t slot);
typedef void (*ZQ_PROCESSSTART_FN)(void* imageRecord);
typedef void (*ZQ_PROCESSEND_FN)();
typedef void (*ZQ_SETSYMBOLOGYFIELD_FN)(uint32_t slot, uint32_t bits);
typedef uint32_t (*ZQ_GETSYMBOLOGYFIELD_FN)(uint32_t slot);
typedef void (*ZQ_MERGESYMBOLOGYCONFIGURATION_FN)(int32_t destSlot, int32_t sourceSlot);
typedef void (*ZQ_SETPOSTAL_FN)(uint32_t slot, uint32_t postalType, bool postnet, bool planet,
                                bool intelligentMail);
typedef void (*ZQ_PREPROCESS_FN)(uint8_t* pixels, int32_t stride, int32_t top, int32_t left,
                                 int32_t width, int32_t height);
typedef void (*ZQ_SETDISCRIMINATE_FN)();
typedef void (*ZQ_DECODEIMAGE_FN)(uint8_t* pixels, int32_t stride, int32_t top, int32_t left,
                                  int32_t width, int32_t height);
typedef const char* (*ZQ_GETTIMINGREPORT_FN)();
typedef int (*ZQ_DECODEEVENT_FN)(const char* text);
typedef const char* (*ZQ_DUMPSTATE_FN)();

// What the engine sees of the application's interface object.
class decoderInterface {
public:
    virtual ~decoderInterface() {}
    // Stores function under name: 1, or 0 when no entry has that name.
    virtual int InitCall(void* function, const char* name) { (void)function; (void)name; return 0; }
    // The function stored under name, null when unknown or empty.
    virtual void* RetrieveCall(const char* name) { (void)name; return nullptr; }
    // Non-zero when the running decode must be abandoned.
    virtual int ExitCheck() { return 0; }
    // The decoder lock (guards gZQReport).
    virtual void Take() {}
    virtual void Give() {}
};

class decoderAPI : public decoderInterface {
public:
    decoderAPI();
    ~decoderAPI() override;
    decoderAPI(const decoderAPI&) = delete;
    decoderAPI& operator=(const decoderAPI&) = delete;

    // Clears every entry, writes the names in table order, stores take under "Take"
    // and give under "Give".
    void Reset(ZQ_TAKE_FN take, ZQ_GIVE_FN give);

    // Exact, case-sensitive name. A null function clears the entry. 1, or 0 (nothing
    // changed) for an unknown name.
    int InitCall(void* function, const char* name) override;
    void* RetrieveCall(const char* name) override;
    int ExitCheck() override;    // 0 when empty
    void Take() override;
    void Give() override;

    // Wrappers: slot first everywhere; empty results "" / 0 / false / nothing done.
    const char* GetPartNumber();
    void SetConfigurationIndex(uint32_t slot);
    int SetConfiguration(uint32_t slot, const char* xml);
    const char* GetConfiguration(uint32_t slot);
    int SetNamedAttribute(uint32_t slot, const char* name, const char* value);
    const char* GetNamedAttribute(uint32_t slot, const char* name, int mode);
    bool IsOptimized();
    void SetOptimizingStatus(bool on);
    int SetOptimization(uint32_t slot, const char* xml);
    const char* GetOptimization(uint32_t slot);
    bool IsTrained();
    void SetTrainingStatus(bool on);
    int SetTraining(uint32_t slot, const char* xml);
    const char* GetTraining(uint32_t slot);
    void ProcessStart(void* imageRecord);
    void ProcessEnd();
    void SetSymbologyField(uint32_t slot, uint32_t bits);
    uint32_t GetSymbologyField(uint32_t slot);
    void MergeSymbologyConfiguration(int32_t destSlot, int32_t sourceSlot);
    void SetPostal(uint32_t slot, uint32_t postalType, bool postnet, bool planet,
                   bool intelligentMail);
    void PreProcess(uint8_t* pixels, int32_t stride, int32_t top, int32_t left, int32_t width,
                    int32_t height);
    void SetDiscriminate();
    void DecodeImage(uint8_t* pixels, int32_t stride, int32_t top, int32_t left, int32_t width,
                     int32_t height);
    const char* GetTimingReport();
    // kind ZQ_EVENT_*: that event entry, else the generic one for the other kinds;
    // 0 when neither holds a function.
    int DecodeEvent(int kind, const char* text);
    const char* DumpState();

    // Flips m_debug and says so on the console.
    static void ToggleDebug();
    static uint8_t m_debug;

    enum { NUM_ENTRIES = 33 };

private:
    struct Entry {
        void* function;
        const char* name;
    };
    void* Fn(int index) const { return m_entries[index].function; }
    Entry m_entries[NUM_ENTRIES];
};

// The single interface object; constructed empty at static initialisation.
extern decoderAPI zqInterface;
// The decoder lock: priority-inheritance mutex, guards gZQReport.
extern Csema g_decoderAccess;

// The engine module's one exported entry, found by name by the loader and never linked
// into the application: 0 when the engine is ready, non-zero otherwise.
extern "C" int InitDecoderInterface(decoderInterface* api);

// Helpers of the decoder unit over zqInterface, slot 0 unless stated.
void DecoderTake();    // g_decoderAccess, waiting forever
void DecoderGive();
int SetNamedAttribute(const char* name, const char* value);
const char* GetNamedAttribute(const char* name, int mode);
void SetCurrentSymbolField(uint32_t bits);
uint32_t GetCurrentSymbolField();
bool GetTrainStatus();
bool GetOptimizeStatus();
const char* GetDecoderPartNumber();

// Shell command: decoderAPI::ToggleDebug.
void DecoderDebug();
