// Acquisition configuration: one camera setup in a small definition file (key, tabs,
// value, "//" comments, "//FC:" CRC footer). AcqCfg reads the file, keeps the values
// and a saved copy, and writes changed photometry back with a fresh footer; other
// parts subscribe to auto-calibration and white-balance results through two lists.
// Nothing in the running system creates an object, so pAcqCfgObj stays null.
#pragma once

#include <cstdint>
#include <cstdio>
#include <vector>

typedef int (*AUTOCAL_CALLBACK)(uint32_t id, int gain, int exposure, int focus, int focusMin, int focusMax, int);
typedef int (*WBALCAL_CALLBACK)(uint32_t id, int red, int blue, int green, int);

struct tagAutoCalCallBackInfo {
    AUTOCAL_CALLBACK function;
    uint32_t id;
};
struct tagWbalCalCallBackInfo {
    WBALCAL_CALLBACK function;
    uint32_t id;
};

extern std::vector<tagAutoCalCallBackInfo> g_vecAutoCalCallbacks;
extern std::vector<tagWbalCalCallBackInfo> g_vecWBalCalCallbacks;

void AddAutoCalCallback(AUTOCAL_CALLBACK function, uint32_t id);
void RemoveAutoCalCallback(uint32_t id);
// Calls every entry whose identifier is not 0, in order, with its identifier first.
void InvokeAutoCalCallbacks(int gain, int exposure, int focus, int focusMin, int focusMax, int);
void AddWBalCalCallback(WBALCAL_CALLBACK function, uint32_t id);
void RemoveWBalCalCallback(uint32_t id);
void InvokeWBalCalCallbacks(int red, int blue, int green, int);

class AcqCfg {
public:
    AcqCfg();
    virtual ~AcqCfg();
    AcqCfg(const AcqCfg&) = delete;
    AcqCfg& operator=(const AcqCfg&) = delete;

    virtual int Create(const char* path);
    virtual int WriteFile();
    virtual int GetGain() { return m_gain; }
    virtual int GetExposure() { return m_exposure; }
    virtual int GetFocus() { return m_focus; }
    virtual int GetFocusMin() { return m_focusMin; }
    virtual int GetFocusMax() { return m_focusMax; }
    virtual int GetOffset() { return m_offset; }
    virtual int GetWBGainRed() { return m_wbRed; }
    virtual int GetWBGainBlue() { return m_wbBlue; }
    virtual int GetWBGainGreen() { return m_wbGreen; }
    virtual int UpdateGain(int v) { m_gain = v; return 1; }
    virtual int UpdateExposure(int v) { m_exposure = v; return 1; }
    virtual int UpdateFocus(int v) { m_focus = v; return 1; }
    virtual int UpdateFocusRange(int lo, int hi) { m_focusMin = lo; m_focusMax = hi; return 1; }
    virtual int UpdateOffset(int v) { m_offset = v; return 1; }
    virtual int UpdateWBGainRed(int v) { m_wbRed = v; return 1; }
    virtual int UpdateWBGainBlue(int v) { m_wbBlue = v; return 1; }
    virtual int UpdateWBGainGreen(int v) { m_wbGreen = v; return 1; }
    virtual int GetSavedGain() { return m_saved.gain; }
    virtual int GetSavedExposure() { return m_saved.exposure; }
    virtual int GetSavedFocus() { return m_saved.focus; }
    virtual int GetSavedOffset() { return m_saved.offset; }
    virtual int GetSavedWBGainRed() { return m_saved.wbRed; }
    virtual int GetSavedWBGainBlue() { return m_saved.wbBlue; }
    virtual int GetSavedWBGainGreen() { return m_saved.wbGreen; }
    virtual void AbortAutoCal() {}
    virtual int DoAutoCal() { return -1; }
    virtual int RestoreFactoryWBAL() { return -1; }
    virtual int PrimeCamera() { return -1; }
    virtual int UpdateFocusLimits() { m_focusMin = m_focusMax = 0; return -1; }
    virtual void SetAutoCalMode(int) {}
    virtual void SetCalFocusUnits(int) {}
    virtual void SetCalFocusMode(int) {}
    virtual void SetCalExposureMode(int) {}
    virtual void SetCalGainMode(int) {}
    virtual void SetCalROIframeMode(int) {}
    virtual void SetSubSampleStatus(int) {}
    virtual int WhiteBalanceSupported() { return 0; }
    virtual int ApplyConfiguration(int gain, int exposure, int focus, int focusMin, int focusMax);
    virtual int ApplyConfiguration();
    virtual int ApplyWbalConfiguration(int red, int blue, int green);
    virtual int ApplyWbalConfiguration();

    const char* GetCameraName() const { return m_cameraName; }
    int GetDigitizerType() const { return m_digitizerType; }
    int GetDigitizerSubtype() const { return m_digitizerSubtype; }
    const char* GetFilePath() const { return m_path; }

    // The value text of `key` (first line beginning with it, "//" comment cut, "=" and
    // white space skipped, non-printable characters removed); false when missing.
    bool GetStringFromFile(const char* key, char* out, int size);
    int GetIntFromFile(const char* key, int fallback);
    int GetHexIntFromFile(const char* key, int fallback);
    static void RemoveCommentFromFile(char* line);

protected:
    void TakeSavedCopy();
    FILE* m_file = nullptr;
    char m_path[256] = {};
    char m_fileName[64] = {};
    char m_cameraName[64] = "Default Camera";
    int m_digitizerType = 0, m_digitizerSubtype = 0;
    int m_gain = 0, m_exposure = 0, m_focus = 0, m_focusMin = 0, m_focusMax = 0, m_offset = 0;
    int m_wbRed = 0, m_wbBlue = 0, m_wbGreen = 0;
    struct {
        int gain, exposure, focus, offset, wbRed, wbBlue, wbGreen;
    } m_saved = {};
    char m_cameraNameCopy[64] = {};
};

class AcqCfgVessimo : public AcqCfg {
public:
    ~AcqCfgVessimo() override = default;
    int Create(const char* path) override;
};

AcqCfg* GetAcqCfgObjectPtr();
int AcqCfgDump();
