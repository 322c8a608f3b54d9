// The linear engine's configuration: one tree of elements and attributes per slot.
//
// Attributes are addressed "element.attribute" with the names of the configuration
// XML. Numbers are kept as their decimal text, texts as given, so the tree serialises
// back exactly as it was set. Nothing here locks: the engine's entries run with the
// CPU held (no switch point inside), and a decode works on its own copy (LinearSetup).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct LinearAttr {
    const char* name;
    bool isText;
    std::string value;
};

struct LinearElement {
    const char* name;
    std::vector<LinearAttr> attrs;
};

class LinearConfig {
public:
    // The built-in defaults.
    LinearConfig();

    // The tree as "<vGridConfig version=\"1.0.0\">...</vGridConfig>", no white space.
    std::string toXml() const;
    // Sets every attribute that the first vGridConfig element of the text names and
    // this tree has; the others keep their values.
    void setFromXml(const char* text);

    // "element.attribute": the attribute, null when the tree has none.
    LinearAttr* find(const char* dottedName);
    const LinearAttr* find(const char* dottedName) const;
    LinearAttr* find(const char* element, const char* attr);
    const LinearAttr* find(const char* element, const char* attr) const;

    // Numbers read in decimal (a text that is no number reads 0).
    int32_t number(const char* element, const char* attr) const;
    void setNumber(const char* element, const char* attr, int32_t v);
    const std::string& text(const char* element, const char* attr) const;

    // The value as text: mode 0 plain, 2 hex per character, 3 control characters in
    // caret notation, any other mode the text unchanged. Numbers are decimal in every mode.
    static std::string render(const LinearAttr& a, int mode);
    // Stores text into the attribute (numbers normalised to decimal).
    static void assign(LinearAttr& a, const char* text);

    // The symbology bit field of the four symbologies this engine reads.
    uint32_t symbologyField() const;
    void setSymbologyField(uint32_t bits);
    // Switches on what src has on; widens the Interleaved 2 of 5 lengths to src's length2.
    void mergeSymbologies(const LinearConfig& src);

private:
    std::vector<LinearElement> elements_;
};

// Appends v to out as XML attribute text (markup characters and control characters as
// character references).
void LinearAppendEscaped(std::string& out, const std::string& v);

// What one decode pass needs of a slot, copied so that configuration calls made while
// the pass runs change nothing under it.
struct LinearSetup {
    bool code39 = false, code128 = false, i2of5 = false, upc = false;
    bool c39Check = false, c39CheckOut = false, c39FullAscii = false;
    bool c39Fixed = false;
    int c39Length = 0;
    bool c128Fixed = false;
    int c128Length = 0;
    bool i25Check = false, i25CheckOut = false, i25Range = true;
    int i25Length1 = 0, i25Length2 = 0;
    bool upcEan = true;
    int upcSupplemental = 0;     // 0 ignored, 1 read when present, 2 required
    bool upcSeparator = false;
    std::string upcSeparatorText;
    int minContrast = 0;         // fast9.thresh: lines of less grey range are skipped
    bool fixedThreshold = false; // binary1D.fixed
    int lineStep = 2;            // finder1D.lineStep, pixels between scan lines
    int directions = 4;          // finder1D.directions over 180 degrees
    int minLines = 2;            // finder1D.minLines
    bool debugLines = false;     // debugTest.enabled
    bool imageInfo = false;      // zqImageInfo.enabled

    static LinearSetup from(const LinearConfig& c);
};
