// PROFINET records of the device: the record dispatch, records 1, 2 and 50, the
// PROFIenergy service record 0x80A0 and the asynchronous answers of the shell.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "fieldbus/pnio_app.h"
#include "fieldbus/pnio_os.h"

// Serves PROFINET record reads and writes. The two dispatchers route index 0x80A0 to the
// PROFIenergy handlers and pass the rest to the PnUsr functions, except that most other writes
// above 0x7FFF are refused at once. An energy request is a write that leaves its answer in one
// static buffer, and the following read of 0x80A0 collects it, so the write has to come first. In
// asynchronous mode a read only stores a handle and a buffer, and a shell command completes it
// later. Results are 1 for accepted and 0 for refused, with the reason in the error structure.
uint8_t CurrentPE_Mode = 0xFF;
// At 1, PnUsr_cbf_rec_read defers its answer to the shell functions at the end; energy reads do
// not go through that test.
uint32_t AsyncRecRdWrMode;

namespace {

// Bounds the records that reach PnUsr_cbf_rec_write. Energy requests are checked against their own
// block length instead.
constexpr uint32_t kMaxWrite = 50;
constexpr int kIparSize = 64;
// One 32-bit word per slot (first index) and subslot, zero until record 50 is written. The bytes
// are copied in and out without swapping, so a read returns them in the order in which they were
// written.
uint32_t gIpar[kIparSize][kIparSize];

// The PROFIenergy answer waiting for the next read of 0x80A0.
uint8_t gPeResponse[64];
// Number of valid bytes in gPeResponse. The longest answer is get mode with 44 bytes, which fits
// the 64.
uint32_t gPeLength;
// Set by pending() and cleared by the read that collects the answer. There is one buffer for the
// whole device, so a new request replaces an answer nobody has read yet.
bool gPePending;

// Null while no asynchronous answer is owed; finishAsync relies on that.
void* AsyncRecHndl;
uint8_t* pAsyncRecBuf;
uint32_t AsyncRecLen;

// Fills the four code fields and leaves the others as the dispatcher cleared them. A null pointer
// is accepted and nothing is reported.
void setError(PNIO_ERR_STAT* e, uint8_t code, uint8_t decode, uint8_t code1, uint8_t code2) {
    if (!e) return;
    e->ErrCode = code;
    e->ErrDecode = decode;
    e->ErrCode1 = code1;
    e->ErrCode2 = code2;
}

// Writes the low 16 bits and drops the rest. putBe32 counts on this: for 0x12345678 its second
// call passes the full value and stores 0x56 0x78.
void putBe16(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}
void putBe32(uint8_t* p, uint32_t v) {
    putBe16(p, v >> 16);
    putBe16(p + 2, v);
}
// Sends the float's bit pattern with the high byte first: 10.0f is 0x41200000 and goes out as 41
// 20 00 00. The memcpy reads the bits without breaking the aliasing rules.
void putFloat(uint8_t* p, float f) {
    uint32_t v;
    std::memcpy(&v, &f, 4);
    putBe32(p, v);
}

void printData(const uint8_t* data, uint32_t length) {
    printf("##REC_DATA = ");
    for (uint32_t i = 0; i < length; ++i) printf("0x%02x ", data[i]);
    printf("\n\n");
}

// The energy-saving mode's record (get mode) and the status record (PEM status), by
// the state the reader is in.
void modeRecord(uint8_t* p, uint8_t modeId) {
    bool paused = CurrentPE_Mode != 0xFF;
    // The record takes bytes 0 to 33. With the 10-byte header before it that makes the 44 bytes
    // the get mode service announces, so a field added here needs a new length there.
    p[0] = modeId;
    p[1] = 0;
    putBe32(p + 2, 600);
    putBe32(p + 6, paused ? 0 : 0xFFFFFFFFu);
    putBe32(p + 10, paused ? 1800 : 0);
    putBe32(p + 14, 600);
    putBe32(p + 18, 0xFFFFFFFFu);
    putFloat(p + 22, paused ? 10.0f : 30.0f);
    putFloat(p + 26, 0.0f);
    putFloat(p + 30, paused ? 5.0f : 0.0f);
}

// Fills 22 bytes, which with the 10-byte header are the 32 announced by service 4. A mode of 0xFF
// means ready to operate, and then both leading bytes are 0xFF too.
void statusRecord(uint8_t* p) {
    bool paused = CurrentPE_Mode != 0xFF;
    p[0] = paused ? 1 : 0xFF;
    p[1] = paused ? 1 : 0xFF;
    putBe32(p + 2, paused ? 1800 : 0);
    putBe32(p + 6, 0xFFFFFFFFu);
    putFloat(p + 10, paused ? 10.0f : 30.0f);
    putFloat(p + 14, 0.0f);
    putFloat(p + 18, paused ? 5.0f : 0.0f);
}

void pending(uint32_t length) {
    gPeLength = length;
    gPePending = true;
}

}  // namespace

// ---- dispatch ------------------------------------------------------------------------------------------------

uint32_t PNIO_cbf_rec_write(uint32_t dev, uint32_t api, uint16_t arNum, uint16_t session, uint32_t sequence,
                            const PNIO_DEV_ADDR* addr, uint32_t index, uint32_t length, const uint8_t* data,
                            PNIO_ERR_STAT* error) {
    // The energy handlers return nothing, so the dispatcher reads their outcome from ErrCode.
    // Clearing it first keeps an old code from looking like a refusal.
    if (error) std::memset(error, 0, sizeof *error);
    if (index == 0x80A0) {
        PROFIenergy_RequestHandler(addr, length, data, error);
        return error && error->ErrCode ? 0 : 1;
    }
    // Index 0x8030 passes this test but has no case in PnUsr_cbf_rec_write, so it is refused there
    // with 0xB6 instead of 0xB0 here.
    if (index > 0x7FFF && index != 0x8030) {
        setError(error, 0xDF, 0x80, 0xB0, 0x00);
        return 0;
    }
    return PnUsr_cbf_rec_write(dev, api, arNum, session, sequence, addr, index, length, data, error);
}

uint32_t PNIO_cbf_rec_read(uint32_t dev, uint32_t api, uint16_t arNum, uint16_t session, uint32_t sequence,
                           const PNIO_DEV_ADDR* addr, uint32_t index, uint32_t* length, uint8_t* buffer,
                           PNIO_ERR_STAT* error) {
    if (error) std::memset(error, 0, sizeof *error);
    // Both pointers are checked before the dispatch because the readers behind it use them without
    // a test of their own.
    if (!length) {
        PNIO_TrcPrintf("ERROR: PNIO_cbf_rec_read() called with zero pBufLen !\n");
        return 0;
    }
    if (!buffer) {
        PNIO_TrcPrintf("ERROR: PNIO_cbf_rec_read() called with zero pBuffer !\n");
        return 0;
    }
    if (index == 0x80A0) {
        PROFIenergy_ResponseHandler(addr, length, buffer, error);
        return error && error->ErrCode ? 0 : 1;
    }
    return PnUsr_cbf_rec_read(dev, api, arNum, session, sequence, addr, index, length, buffer, error);
}

// ---- records 1, 2, 50 -------------------------------------------------------------------------------------------

uint32_t PnUsr_cbf_rec_write(uint32_t, uint32_t api, uint16_t, uint16_t, uint32_t sequence, const PNIO_DEV_ADDR* addr,
                             uint32_t index, uint32_t length, const uint8_t* data, PNIO_ERR_STAT* error) {
    // Without an address the record counts as slot 0, subslot 0.
    uint32_t slot = addr ? addr->Slot : 0, subslot = addr ? addr->Subslot : 0;
    if (length > kMaxWrite) {
        printf("Error: provided record data (%d) index = %d  > expected data (%d)\n", static_cast<int>(length),
               static_cast<int>(index), static_cast<int>(kMaxWrite));
        return 0;
    }
    // Records 1 and 2 are only printed; record 50 is the one whose data is kept.
    switch (index) {
    case 1:
        printf("##WRITE startup-Record from GSD file , Api=%d Slot=%d Subslot=%d Len=%d, Sequ_nr=%d\n",
               static_cast<int>(api), static_cast<int>(slot), static_cast<int>(subslot), static_cast<int>(length),
               static_cast<int>(sequence));
        break;
    case 2:
        printf("##WRITE Demo-Record , Api=%d Slot=%d Subslot=%d Len=%d, Sequ_nr=%d\n", static_cast<int>(api),
               static_cast<int>(slot), static_cast<int>(subslot), static_cast<int>(length), static_cast<int>(sequence));
        break;
    case 50: {
        printf("##download iPar example, Api=%d Slot=%d Subslot=%d Len=%d, RecordIndex=%d\n", static_cast<int>(api),
               static_cast<int>(slot), static_cast<int>(subslot), static_cast<int>(length), static_cast<int>(index));
        if (slot >= kIparSize || subslot >= kIparSize) {   // the store has slots and subslots 0-63
            setError(error, 0xDF, 0x80, 0xB2, 0x00);
            return 0;
        }
        // Starting from zero defines the bytes a short record does not bring: AA BB is stored as
        // AA BB 00 00. Of a longer record the first four bytes count, and null data stores 0.
        uint32_t v = 0;
        if (data) std::memcpy(&v, data, length < 4 ? length : 4);
        gIpar[slot][subslot] = v;
        break;
    }
    default: setError(error, 0xDF, 0x80, 0xB6, 0x00); return 0;
    }
    printf("##WRITE_REC RQ, Api=%d Slot=%d Subslot=%d Index=0x%x, Len=%d, Sequ_nr=%d\n", static_cast<int>(api),
           static_cast<int>(slot), static_cast<int>(subslot), static_cast<unsigned>(index), static_cast<int>(length),
           static_cast<int>(sequence));
    if (data) printData(data, length);
    return 1;
}

uint32_t PnUsr_cbf_rec_read(uint32_t, uint32_t api, uint16_t, uint16_t, uint32_t sequence, const PNIO_DEV_ADDR* addr,
                            uint32_t index, uint32_t* length, uint8_t* buffer, PNIO_ERR_STAT* error) {
    uint32_t slot = addr ? addr->Slot : 0, subslot = addr ? addr->Subslot : 0;
    // Tested before the index, so in this mode even an index that would be refused below gets a
    // deferred answer.
    if (AsyncRecRdWrMode == 1) {
        // The answer follows from the shell (AsyncRecReadDoResponse*).
        std::free(pAsyncRecBuf);
        // Keeps the length the controller asked for, since finishAsync runs after this call has
        // ended and length is no longer at hand.
        AsyncRecLen = *length;
        // The buffer is zeroed and nothing fills it later, so the deferred answer carries zeros.
        // At least one byte is requested because calloc of zero bytes may return null.
        pAsyncRecBuf = static_cast<uint8_t*>(std::calloc(AsyncRecLen ? AsyncRecLen : 1, 1));
        AsyncRecHndl = PNIO_rec_set_rsp_async();
        printf("to finish async record rd/wr, press '3' for OK or '4' for ERROR\n");
        return 1;
    }
    if (index == 50) {
        if (slot >= kIparSize || subslot >= kIparSize) {
            setError(error, 0xDE, 0x80, 0xB2, 0x00);
            return 0;
        }
        // The answer is cut to the smaller of the request and the stored word: asking for 100
        // bytes yields 4, asking for 2 yields 2. The new length is passed back to the caller.
        uint32_t n = *length < 4 ? *length : 4;
        std::memcpy(buffer, &gIpar[slot][subslot], n);
        *length = n;
        printf("##READ iPar example data, Api=%d Slot=%d Subslot=%d Len=%d, RecordIndex=%d\n", static_cast<int>(api),
               static_cast<int>(slot), static_cast<int>(subslot), static_cast<int>(n), static_cast<int>(index));
        printData(buffer, n);
        return 1;
    }
    if (index == 1 || index == 2) {
        if (index == 1)
            printf("##READ startup-Record (here: demo record is returned), Api=%d Slot=%d Subslot=%d Len=%d, Sequ_nr=%d\n",
                   static_cast<int>(api), static_cast<int>(slot), static_cast<int>(subslot),
                   static_cast<int>(*length), static_cast<int>(sequence));
        else
            printf("##READ Demo-Record , Api=%d Slot=%d Subslot=%d Len=%d, Sequ_nr=%d\n", static_cast<int>(api),
                   static_cast<int>(slot), static_cast<int>(subslot), static_cast<int>(*length),
                   static_cast<int>(sequence));
        // sizeof counts the closing zero, so a read of 20 bytes returns 9: the eight letters and
        // the zero.
        static const char kDemo[] = "ABCDEFGH";
        if (*length > sizeof kDemo) *length = sizeof kDemo;
        std::memcpy(buffer, kDemo, *length);
        return 1;
    }
    // The read dispatcher lets high indices through, unlike the write dispatcher, so they are
    // refused here.
    if (index > 0x7FFF) {
        printf("##READ_REC RQ, Api=%d Slot=%d Subslot=%d Index=0x%x, Len=%d, Sequ_nr=%d\n", static_cast<int>(api),
               static_cast<int>(slot), static_cast<int>(subslot), static_cast<unsigned>(index),
               static_cast<int>(*length), static_cast<int>(sequence));
        setError(error, 0xDE, 0x80, 0xB0, 0x00);
        return 0;
    }
    // Any remaining index gets the sample text, but only for subslots up to 199 and not for slot
    // 0, subslot 1. Slot 0, subslot 2 is answered, while subslot 200 ends in the 0xA9 refusal
    // below.
    if (subslot <= 199 && !(slot == 0 && subslot == 1)) {
        static const char kData[] = "**Data1234 ReadRecord**";
        static_assert(sizeof kData == 24);
        if (*length > sizeof kData) *length = sizeof kData;
        std::memcpy(buffer, kData, *length);
        printf("##READ_REC RQ,  Api =%d Slot=%d Subslot=%d Index=0x%x, Len=%d, Sequ_nr=%d\n", static_cast<int>(api),
               static_cast<int>(slot), static_cast<int>(subslot), static_cast<unsigned>(index),
               static_cast<int>(*length), static_cast<int>(sequence));
        return 1;
    }
    setError(error, 0xDE, 0x80, 0xA9, 0x00);
    return 0;
}

// ---- PROFIenergy -------------------------------------------------------------------------------------------------

uint32_t usr_rec_check_blockhdr(const uint8_t* request, uint16_t type, uint16_t length, uint16_t version,
                                PNIO_ERR_STAT* error) {
    // The header fields arrive high byte first. Six bytes must be readable, which the request
    // handler ensures by asking for at least ten.
    uint16_t t = static_cast<uint16_t>((request[0] << 8) | request[1]);
    uint16_t l = static_cast<uint16_t>((request[2] << 8) | request[3]);
    uint16_t v = static_cast<uint16_t>((request[4] << 8) | request[5]);
    // The first field that differs gives its position: 0 type, 1 length, 2 version. It is returned
    // as ErrCode2, so a right type with a wrong length reports 1; 0xFF means all three match.
    uint8_t field = t != type ? 0 : l != length ? 1 : v != version ? 2 : 0xFF;
    if (field == 0xFF) return 1;
    setError(error, 0xDE, 0x81, 0x08, field);
    return 0;
}

// Starts the answer from the request's first ten bytes so that bytes 4 to 7 are echoed, then
// replaces type and length. The result is 0 for a match, or 3 or 4, which the caller sends on as
// the error code.
uint32_t CheckRqHdr_SrvHdr(const uint8_t* request, uint8_t modifier, uint8_t identifier, uint8_t* response,
                           uint16_t blockLength, uint8_t responseIdentifier) {
    std::memcpy(response, request, 10);
    putBe16(response, 0x0801);
    putBe16(response + 2, blockLength);
    // On a mismatch bytes 8 and 9 still hold the request's values; PE_SetErrRsp overwrites them.
    if (request[8] != modifier) return 3;
    if (request[9] != identifier) return 4;
    response[8] = 1;
    response[9] = responseIdentifier;
    return 0;
}

// Completes an error answer whose bytes 4 to 7 are already copied from the request. The block
// length 8 does not count the type and length fields, hence the total of 12.
uint32_t PE_SetErrRsp(uint8_t* response, uint8_t code) {
    putBe16(response, 0x0801);
    putBe16(response + 2, 8);
    response[8] = 2;
    response[9] = 0xFF;
    response[10] = code;
    response[11] = 0;
    return 12;
}

// Refuses in two ways. A malformed request fails the write itself through error, while a
// well-formed one with an unsupported service or variant lets the write succeed and leaves an
// error answer for the next read.
void PROFIenergy_RequestHandler(const PNIO_DEV_ADDR* addr, uint32_t length, const uint8_t* data, PNIO_ERR_STAT* error) {
    if (!addr || addr->Slot == 0) {
        setError(error, 0xDF, 0x80, 0xB0, 0x00);
        return;
    }
    // The service headers are read up to byte 9, so anything shorter cannot be examined.
    if (!data || length < 10) {
        setError(error, 0xDE, 0x81, 0x08, 0x01);
        return;
    }
    uint8_t* r = gPeResponse;
    std::memset(r, 0, sizeof gPeResponse);
    // The two lengths count differently: blockLength starts after the type and length fields,
    // responseLength is the whole answer. Start pause has 10 and 12, so its request needs 14 bytes
    // and its answer carries a block length of 8.
    struct Service {
        uint16_t blockLength;
        uint8_t modifier, identifier, responseIdentifier;
        uint16_t responseLength;
    };
    // True means the header is done and the caller must fill the body from byte 10. False means
    // the request is already settled, and the caller just returns.
    auto serve = [&](const Service& s) -> bool {
        if (!usr_rec_check_blockhdr(data, 0x0800, s.blockLength, 0x0100, error)) return false;
        // The block length in the header is only the client's claim. This test makes the later
        // reads valid, such as data[10] to data[13] of start pause, which needs 4 + 10 = 14 bytes.
        if (length < 4u + s.blockLength) {
            setError(error, 0xDE, 0x81, 0x08, 0x01);
            return false;
        }
        uint32_t bad = CheckRqHdr_SrvHdr(data, s.modifier, s.identifier, r, static_cast<uint16_t>(s.responseLength - 4),
                                         s.responseIdentifier);
        if (bad) {
            pending(PE_SetErrRsp(r, static_cast<uint8_t>(bad)));
            return false;
        }
        pending(s.responseLength);
        return true;
    };
    switch (data[6]) {
    case 1:   // start pause
        if (!serve({10, 0, 1, 1, 12})) return;
        printf("PROFIenergy command START_PAUSE, time = %dmsec  received\n",
               static_cast<int>((data[10] << 24) | (data[11] << 16) | (data[12] << 8) | data[13]));
        // Nothing in the reader pauses: it answers that it stays ready to operate.
        r[10] = 0xFF;
        r[11] = 0;
        break;
    case 2:   // end pause
        if (!serve({6, 0, 0, 1, 14})) return;
        printf("PROFIenergy command END_PAUSE received\n");
        CurrentPE_Mode = 0xFF;
        putBe32(r + 10, 0);   // it never left operation
        break;
    case 3:
        // Byte 8 must be looked at before serve, because the two variants of this service differ
        // in request and answer length.
        if (data[8] == 1) {
            if (!serve({6, 1, 0, 1, 12})) return;
            printf("PROFIenergy command QUERY_MODES received\n");
            r[10] = 1;
            r[11] = 1;
        } else if (data[8] == 2) {
            if (!serve({8, 2, 1, 2, 44})) return;
            printf("PROFIenergy command GET_MODE received\n");
            modeRecord(r + 10, data[10]);
        }
        break;
    case 4:
        if (!serve({6, 0, 0, 1, 32})) return;
        printf("PROFIenergy command PEM STATUS received\n");
        statusRecord(r + 10);
        break;
    case 5: {
        if (!serve({6, 0, 0, 1, 16})) return;
        printf("PROFIenergy command IDENTIFY received\n");
        // The five numbers after the first byte match the cases of this switch. These 6 bytes and
        // the 10 of the header are the 16 passed to serve, so a longer list needs a larger length.
        static const uint8_t kServices[] = {5, 1, 2, 3, 4, 5};
        std::memcpy(r + 10, kServices, sizeof kServices);
        break;
    }
    default:
        // This path skips serve, so the echoed header bytes must be copied here before
        // PE_SetErrRsp adds the rest.
        std::memcpy(r, data, 10);
        pending(PE_SetErrRsp(r, 1));
        break;
    }
}

void PROFIenergy_ResponseHandler(const PNIO_DEV_ADDR* addr, uint32_t* length, uint8_t* buffer, PNIO_ERR_STAT* error) {
    if (!addr || addr->Slot == 0) {
        setError(error, 0xDE, 0x80, 0xB0, 0x00);
        return;
    }
    if (!gPePending) {
        setError(error, 0xDE, 0x80, 0xB5, 0x00);
        return;
    }
    // An answer can be read once, even if the buffer is too short for it: a 20-byte read of a
    // 44-byte answer gets the first 20, and the next read is refused with 0xB5.
    gPePending = false;
    if (*length > gPeLength) *length = gPeLength;
    std::memcpy(buffer, gPeResponse, *length);
}

// ---- asynchronous answers (target shell) ------------------------------------------------------------------------

namespace {
// Common end of the four shell commands. Without an open handle it does nothing, and clearing the
// handle keeps a repeated command from answering the same request twice.
void finishAsync(bool read, bool ok) {
    static const PNIO_ERR_STAT kError{0xDE, 0x81, 0x08, 0x02, 1234, 5678};
    PNIO_ERR_STAT none{};
    if (!AsyncRecHndl) return;
    // A read answer passes the buffer and its length in the error case too; only the status
    // differs.
    if (read) PNIO_rec_read_rsp(AsyncRecHndl, pAsyncRecBuf, AsyncRecLen, ok ? &none : &kError);
    else PNIO_rec_write_rsp(AsyncRecHndl, ok ? &none : &kError);
    AsyncRecHndl = nullptr;
    std::free(pAsyncRecBuf);
    pAsyncRecBuf = nullptr;
}
}  // namespace

void AsyncRecReadDoResponseOk() { finishAsync(true, true); }
void AsyncRecReadDoResponseError() { finishAsync(true, false); }
void AsyncRecWriteDoResponseOk() { finishAsync(false, true); }
void AsyncRecWriteDoResponseError() { finishAsync(false, false); }
