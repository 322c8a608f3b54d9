/*
 * Holds the symbology settings as a list of strings that runs parallel to a fixed table of
 * element, attribute and default, and converts them to and from XML, a symbology bit field and
 * single named values. Find turns a name into a table index, and the same index addresses the
 * value list, so the table's order fixes both storage and XML output. ApplyXml cuts its element
 * out of the surrounding text, walks it recursively and stores through SetAt, which normalises
 * numbers. ToXml goes over the table once and needs the rows of one element side by side. The
 * symbology bits are not stored but worked out from the attributes at each call.
 */
#include "engine_config.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "xml/xml_node.h"

namespace vgrid {
namespace {

// One row of the settings table; its position is the index of its value in every ConfigTree.
struct Attr {
    // A dotted path for a nested element; ToXml writes the part after the dot as the tag and the
    // part before it as the parent's closing tag.
    const char* element;
    const char* name;
    // Copied unchanged into a new tree and compared as text by ToXml, so a number must stand here
    // just as NumberText would write it ("10", not "010").
    const char* def;
    // True keeps a value as given; false passes it through NumberText when it is set.
    bool text;
    bool quietAtDefault = false;   // written only once it differs from its default
};

// In the order of the configuration XML. The report element carries two nested
// elements; their attributes follow its own.
const Attr kAttrs[] = {
    {"code39", "enabled", "1", false}, {"code39", "checkDigit", "0", false},
    {"code39", "checkDigitOut", "0", false}, {"code39", "characterGap", "0", false},
    {"code39", "fixedLength", "0", false}, {"code39", "length1", "10", false},
    {"code39", "fullAscii", "0", false},
    {"code128", "enabled", "1", false}, {"code128", "fixedLength", "0", false},
    {"code128", "length1", "10", false}, {"code128", "modeEAN", "0", false},
    {"code128", "formatEAN", "0", false}, {"code128", "enableEANRecSep", "0", false},
    {"code128", "EANRecSep", ",", true}, {"code128", "enableEANBracket", "0", false},
    {"code128", "enableEANPad", "1", false},
    {"codabar", "enabled", "0", false}, {"codabar", "startStopMatch", "1", false},
    {"codabar", "startStopOut", "1", false}, {"codabar", "characterGap", "0", false},
    {"codabar", "fixedLength", "0", false}, {"codabar", "length1", "10", false},
    {"codabar", "checkDigit", "0", false}, {"codabar", "checkDigitOut", "0", false},
    {"code93", "enabled", "0", false}, {"code93", "fixedLength", "0", false},
    {"code93", "length1", "10", false},
    {"i2of5", "enabled", "1", false}, {"i2of5", "checkDigit", "0", false},
    {"i2of5", "checkDigitOut", "0", false}, {"i2of5", "length1", "16", false},
    {"i2of5", "length2", "6", false}, {"i2of5", "guardBar", "0", false},
    {"i2of5", "rangeMode", "1", false},
    {"bc412", "enabled", "0", false}, {"bc412", "checkDigitOut", "0", false},
    {"bc412", "fixedLength", "0", false}, {"bc412", "length1", "10", false},
    {"databar14", "enabled", "0", false},
    {"databarLimited", "enabled", "0", false},
    {"databarExpanded", "enabled", "0", false}, {"databarExpanded", "fixedLength", "0", false},
    {"databarExpanded", "length1", "14", false},
    {"upc", "enabled", "1", false}, {"upc", "modeEAN", "1", false},
    {"upc", "supplementalMode", "0", false}, {"upc", "separatorStatus", "0", false},
    {"upc", "separator", ",", true}, {"upc", "supplementalType", "0", false},
    {"upc", "formatEasA", "1", false},
    {"pharmaCode", "enabled", "0", false}, {"pharmaCode", "polarity", "1", false},
    {"pharmaCode", "fixedLength", "0", false}, {"pharmaCode", "length1", "5", false},
    {"pharmaCode", "minimumBars", "4", false}, {"pharmaCode", "barWidthMode", "0", false},
    {"pharmaCode", "decodeReverse", "0", false}, {"pharmaCode", "barThreshold", "10", false},
    {"postal", "mode", "0", false}, {"postal", "postnet", "1", false},
    {"postal", "planet", "1", false}, {"postal", "intelligentMail", "1", false},
    {"postal", "austrailiaPost", "0", false}, {"postal", "royalMail", "0", false},
    {"postal", "dutchPost", "0", false}, {"postal", "japanPost", "0", false},
    {"postal", "upu", "0", false},
    {"pdf417", "enabled", "0", false}, {"pdf417", "fixedLength", "0", false},
    {"pdf417", "length1", "10", false},
    {"micropdf", "enabled", "0", false}, {"micropdf", "fixedLength", "0", false},
    {"micropdf", "length1", "10", false},
    {"composite", "mode", "0", false}, {"composite", "separatorStatus", "0", false},
    {"composite", "separator", ",", true},
    {"datamatrix", "enabled", "1", false},
    {"convolutionalDM", "ecc000", "0", false}, {"convolutionalDM", "ecc010", "0", false},
    {"convolutionalDM", "ecc040", "0", false}, {"convolutionalDM", "ecc050", "0", false},
    {"convolutionalDM", "ecc060", "0", false}, {"convolutionalDM", "ecc070", "0", false},
    {"convolutionalDM", "ecc080", "0", false}, {"convolutionalDM", "ecc090", "0", false},
    {"convolutionalDM", "ecc100", "0", false}, {"convolutionalDM", "ecc110", "0", false},
    {"convolutionalDM", "ecc120", "0", false}, {"convolutionalDM", "ecc130", "0", false},
    {"convolutionalDM", "ecc140", "0", false},
    {"qr2005", "model1", "1", false}, {"qr2005", "model2", "1", false},
    {"qr2005", "micro", "1", false},
    {"aztec", "enabled", "0", false},
    {"dotCode", "enabled", "0", false}, {"dotCode", "rotationMode", "0", false},
    {"preProcessing", "skew", "0", false}, {"preProcessing", "lowResolution", "0", false},
    {"preProcessing", "morphEnable", "0", false}, {"preProcessing", "morphType", "0", false},
    {"preProcessing", "morphSize", "3", false},
    {"preProcessing", "linearApertureStatus", "0", false},
    {"preProcessing", "linearApertureSize", "0", false},
    {"advanced1D", "security", "0", false}, {"advanced1D", "damaged", "0", false},
    {"advancedReport", "symbolHistogram", "0", false},
    {"advancedReport.linear", "analog", "0", false},
    {"advancedReport.linear", "digital", "0", false},
    {"advancedReport.rawData", "status", "0", false},
    // The host's custom feature text (K561): kept for the host, out of the built-in
    // default text while it holds its default.
    {"customFeatures", "commandString", " ", true, true},
};
constexpr int kAttrCount = sizeof(kAttrs) / sizeof(kAttrs[0]);

// The element part of a nested element ("advancedReport.linear" -> "linear").
const char* LeafName(const char* element) {
    // Without a dot the whole name is its own leaf, so callers need not tell nested elements
    // apart.
    const char* dot = std::strrchr(element, '.');
    return dot ? dot + 1 : element;
}

// Accepts the full path or the bare leaf: "advancedReport.linear" and "linear" both match the
// nested row, but "other.linear" does not.
bool SameElement(const char* tableElement, const char* element) {
    return std::strcmp(tableElement, element) == 0 || std::strcmp(LeafName(tableElement), element) == 0;
}

// Decimal text of a number value, as the K commands and the XML show it.
std::string NumberText(const char* value) {
    // A 64-bit long takes at most 20 characters with its sign, so 24 bytes hold it and the
    // terminating NUL.
    char buf[24];
    // Leading digits count and the rest is dropped: "007" gives "7", "12abc" gives "12", and null,
    // empty or non-numeric text gives "0".
    std::snprintf(buf, sizeof buf, "%ld", std::strtol(value ? value : "", nullptr, 10));
    return buf;
}

// Ties one bit of the symbology field to the attributes it reads and switches.
struct Bit {
    uint32_t bit;
    // Shorter rows end in null pointers, but the Data Matrix row fills all 14 places and has no
    // terminator, so loops must be bounded by the array as well. A longer row needs a larger
    // array.
    const char* attrs[14];
};

// The attributes each symbology bit stands for.
const Bit kBits[] = {
    {1u << 1, {"datamatrix.enabled", "convolutionalDM.ecc000", "convolutionalDM.ecc010",
               "convolutionalDM.ecc040", "convolutionalDM.ecc050", "convolutionalDM.ecc060",
               "convolutionalDM.ecc070", "convolutionalDM.ecc080", "convolutionalDM.ecc090",
               "convolutionalDM.ecc100", "convolutionalDM.ecc110", "convolutionalDM.ecc120",
               "convolutionalDM.ecc130", "convolutionalDM.ecc140"}},
    {1u << 2, {"qr2005.model1", "qr2005.model2"}},
    {1u << 3, {"code128.enabled"}},
    {1u << 4, {"code39.enabled"}},
    {1u << 5, {"codabar.enabled"}},
    {1u << 6, {"code93.enabled"}},
    {1u << 7, {"i2of5.enabled"}},
    {1u << 8, {"upc.enabled"}},
    {1u << 9, {"pdf417.enabled"}},
    {1u << 10, {"micropdf.enabled"}},
    {1u << 11, {"bc412.enabled"}},
    {1u << 12, {"pharmaCode.enabled"}},
    {1u << 13, {"databar14.enabled"}},
    {1u << 14, {"databarLimited.enabled"}},
    {1u << 15, {"databarExpanded.enabled"}},
    {1u << 16, {"qr2005.micro"}},
    {1u << 17, {"aztec.enabled"}},
    {1u << 18, {"postal.postnet", "postal.planet", "postal.intelligentMail", "postal.austrailiaPost",
                "postal.royalMail", "postal.dutchPost", "postal.japanPost", "postal.upu"}},
    {1u << 19, {"composite.mode"}},
};

// The same eight attributes as bit 18 of kBits; SetPostal clears them before it picks a type, so a
// new postal code belongs in both lists.
const char* const kPostal[] = {"postal.postnet", "postal.planet", "postal.intelligentMail",
                               "postal.austrailiaPost", "postal.royalMail", "postal.dutchPost",
                               "postal.japanPost", "postal.upu"};

// Stores the node's attributes, then descends with the path extended by a dot, so "linear" inside
// "advancedReport" is looked up as "advancedReport.linear". Attributes the table does not know are
// passed over, and their siblings and children are still read.
void ApplyElement(ConfigTree& tree, const XMLNode& node, const std::string& path) {
    for (int i = 0; i < node.nAttribute(); ++i) {
        int index = ConfigTree::Find(path.c_str(), node.getAttributeName(i));
        if (index >= 0) tree.SetAt(index, node.getAttributeValue(i));
    }
    for (int i = 0; i < node.nChildNode(); ++i) {
        XMLNode child = node.getChildNode(i);
        const char* name = child.getName();
        if (name) ApplyElement(tree, child, path.empty() ? name : path + "." + name);
    }
}

}  // namespace

// Values are appended in table order, which makes a table index valid for values_ from the start.
ConfigTree::ConfigTree() {
    values_.reserve(kAttrCount);
    for (const Attr& a : kAttrs) values_.emplace_back(a.def);
}

int ConfigTree::Count() { return kAttrCount; }
bool ConfigTree::IsText(int index) { return kAttrs[index].text; }

// A linear search in which the first matching row wins; -1 stands for an unknown name or a null
// argument.
int ConfigTree::Find(const char* element, const char* attribute) {
    if (!element || !attribute) return -1;
    for (int i = 0; i < kAttrCount; ++i)
        if (std::strcmp(kAttrs[i].name, attribute) == 0 && SameElement(kAttrs[i].element, element)) return i;
    return -1;
}

int ConfigTree::Find(const char* name) {
    if (!name) return -1;
    // The last dot separates the attribute, so "advancedReport.linear.analog" splits into
    // "advancedReport.linear" and "analog". A name with no dot, or with nothing before it, is
    // refused.
    const char* dot = std::strrchr(name, '.');
    if (!dot || dot == name) return -1;
    std::string element(name, dot - name);
    return Find(element.c_str(), dot + 1);
}

// The index is not checked here; it must come from Find with -1 ruled out, or lie below Count().
// Null becomes "" for text and "0" for a number.
void ConfigTree::SetAt(int index, const char* value) {
    values_[index] = kAttrs[index].text ? std::string(value ? value : "") : NumberText(value);
}

// Returns 1 when the name is known and 0 when it is not, in which case nothing changes.
int ConfigTree::Set(const char* name, const char* value) {
    int index = Find(name);
    if (index < 0) return 0;
    SetAt(index, value);
    return 1;
}

// def answers only for an unknown name, not for an attribute that holds its default; a text
// attribute reads as 0.
int ConfigTree::Num(const char* name, int def) const {
    int index = Find(name);
    if (index < 0) return def;
    return kAttrs[index].text ? 0 : std::atoi(values_[index].c_str());
}

// Writes the decimal text directly, already in the form NumberText gives; an unknown name is
// ignored.
void ConfigTree::SetNum(const char* name, int value) {
    int index = Find(name);
    if (index >= 0) values_[index] = std::to_string(value);
}

std::string ConfigTree::ToXml() const {
    std::string out = "<vGridConfig version=\"1.0.0\">";
    int i = 0;
    // Each pass handles one element's run of rows and moves i past it, either by skipping the run
    // or by writing it.
    while (i < kAttrCount) {
        const char* element = kAttrs[i].element;
        // The flag of the run's first row decides for the whole element, which is left out only if
        // all its values equal their defaults.
        if (kAttrs[i].quietAtDefault) {
            bool atDefault = true;
            int j = i;
            for (; j < kAttrCount && std::strcmp(kAttrs[j].element, element) == 0; ++j)
                atDefault = atDefault && values_[j] == kAttrs[j].def;
            if (atDefault) {
                i = j;
                continue;
            }
        }
        bool nested = std::strchr(element, '.') != nullptr;
        out += '<';
        out += LeafName(element);
        for (; i < kAttrCount && std::strcmp(kAttrs[i].element, element) == 0; ++i) {
            out += ' ';
            out += kAttrs[i].name;
            out += "=\"";
            AppendXmlEscaped(out, values_[i].data(), values_[i].size());
            out += '"';
        }
        // The next row is a child if its element is this name followed by a dot; testing the dot
        // keeps a name that merely begins with the same letters from counting. The start tag then
        // stays open: <advancedReport ...><linear .../><rawData .../></advancedReport>.
        bool hasChildren = !nested && i < kAttrCount && std::strncmp(kAttrs[i].element, element, std::strlen(element)) == 0 &&
                           kAttrs[i].element[std::strlen(element)] == '.';
        if (hasChildren) {
            out += '>';
            continue;
        }
        out += "/>";
        // Close a parent whose last nested element this was.
        if (nested) {
            std::string parent(element, std::strrchr(element, '.') - element);
            // The parent is closed once the next row no longer starts with its name and a dot, or
            // the table ends.
            bool more = i < kAttrCount && std::strncmp(kAttrs[i].element, parent.c_str(), parent.size()) == 0 &&
                        kAttrs[i].element[parent.size()] == '.';
            if (!more) out += "</" + parent + ">";
        }
    }
    out += "</vGridConfig>";
    return out;
}

// Changes only the attributes the text names; the others keep their values. Null text, or text
// without a complete vGridConfig element, leaves the tree as it was.
void ConfigTree::ApplyXml(const char* text) {
    std::string slice = FindElementText(text, "vGridConfig");
    if (slice.empty()) return;
    XMLNode root = XMLNode::parseString(slice.c_str(), "vGridConfig");
    if (root.isEmpty()) return;
    // Starts at the root's children, so the root's own attributes, such as version, are not looked
    // up.
    for (int i = 0; i < root.nChildNode(); ++i) {
        XMLNode child = root.getChildNode(i);
        if (child.getName()) ApplyElement(*this, child, child.getName());
    }
}

// One attribute that is on is enough to set its row's bit. A new tree gives 0x5019E: bits 1 to 4,
// 7, 8, 16 and 18, the last from the three postal attributes that default to 1.
uint32_t ConfigTree::SymbologyField() const {
    uint32_t bits = 0;
    for (const Bit& b : kBits)
        for (const char* attr : b.attrs)
            if (attr && On(attr)) bits |= b.bit;
    return bits;
}

void ConfigTree::SetSymbologyField(uint32_t bits) {
    // Only the exact value 1 has this meaning. No row uses bit 0, so 3 switches on bit 1's
    // attributes and turns the other rows off.
    if (bits == 1u) bits = ~(1u << 12);   // everything but Pharmacode
    for (const Bit& b : kBits) {
        bool on = (bits & b.bit) != 0;
        for (const char* attr : b.attrs) {
            if (!attr) break;
            // Composite is on for any mode but 0; keep a chosen mode when it stays on.
            if (b.bit == (1u << 19) && on && On(attr)) continue;
            // A row is switched as a whole: bit 1 turns on datamatrix and all the ecc attributes
            // together, and a clear bit turns them all off.
            SetNum(attr, on ? 1 : 0);
        }
    }
}

// Adds what the source has on and turns nothing off.
void ConfigTree::Merge(const ConfigTree& source) {
    for (const Bit& b : kBits)
        for (const char* attr : b.attrs) {
            if (!attr) break;
            // Copies the source's value rather than 1, so a composite mode arrives as chosen; an
            // attribute already on here keeps its own value.
            if (source.On(attr) && !On(attr)) Set(attr, source.At(Find(attr)).c_str());
        }
    if (!source.On("i2of5.enabled")) return;
    int l1 = Num("i2of5.length1"), l2 = Num("i2of5.length2"), s = source.Num("i2of5.length2");
    // Either attribute may hold the lower end, so the order is remembered and the end that moves
    // is written back to its own attribute. With 16 and 6 here, a source length2 of 20 makes
    // length1 20, 4 makes length2 4, and 10 moves neither.
    bool lowIsFirst = l1 <= l2;
    int lo = lowIsFirst ? l1 : l2, hi = lowIsFirst ? l2 : l1;
    if (s < lo) SetNum(lowIsFirst ? "i2of5.length1" : "i2of5.length2", s);
    else if (s > hi) SetNum(lowIsFirst ? "i2of5.length2" : "i2of5.length1", s);
    // l1 and l2 are still the lengths from before the widening, so a new length between the ends
    // sets rangeMode as well.
    if (s != l1 && s != l2) SetNum("i2of5.rangeMode", 1);
}

// Clears all postal attributes first, so at most one type remains. The three flags count only for
// type 1, and a type outside 1 to 6 leaves everything off; postal.mode is not touched.
void ConfigTree::SetPostal(uint32_t type, bool postnet, bool planet, bool intelligentMail) {
    for (const char* attr : kPostal) SetNum(attr, 0);
    switch (type) {
    case 1:
        SetNum("postal.postnet", postnet);
        SetNum("postal.planet", planet);
        SetNum("postal.intelligentMail", intelligentMail);
        break;
    case 2: SetNum("postal.austrailiaPost", 1); break;
    case 3: SetNum("postal.japanPost", 1); break;
    case 4: SetNum("postal.royalMail", 1); break;
    case 5: SetNum("postal.dutchPost", 1); break;
    case 6: SetNum("postal.upu", 1); break;
    default: break;
    }
}

const std::string& DefaultConfigurationXml() {
    // Built on the first call and kept until the program ends, so the returned reference stays
    // valid.
    static const std::string text = ConfigTree().ToXml();
    return text;
}

// Mode 2 writes each byte as two hex digits ("," becomes "2C"); mode 3 writes control characters
// in caret form. Numbers, and text in other modes, come back unchanged.
std::string EchoForm(const std::string& value, bool isText, int mode) {
    if (mode == 0 || !isText || mode == 1) return value;
    std::string out;
    // Unsigned, so a byte such as 0xE9 prints as E9 and is not sign-extended or taken for a
    // control character.
    for (unsigned char c : value) {
        char buf[4];
        if (mode == 2) {
            std::snprintf(buf, sizeof buf, "%02X", c);
            out += buf;
        } else if (mode == 3 && c < 0x20) {
            out += '^';
            // Carriage return, 13, becomes 77, the letter M, and so reads ^M.
            out += static_cast<char>(c + 64);
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

// Returns the first such element with its tags, or an empty string if the text is null or the
// element is missing or not closed.
std::string FindElementText(const char* text, const char* root) {
    if (!text) return {};
    std::string open = std::string("<") + root;
    const char* p = text;
    while ((p = std::strstr(p, open.c_str())) != nullptr) {
        // The character after the name must end it, so a longer name with the same beginning is
        // passed over and the search goes on behind it.
        char next = p[open.size()];
        if (next == ' ' || next == '>' || next == '/' || next == '\t' || next == '\r' || next == '\n') break;
        p += open.size();
    }
    if (!p) return {};
    const char* tagEnd = std::strchr(p, '>');
    if (!tagEnd) return {};
    // A self-closing element has no closing tag to look for and ends here.
    if (tagEnd[-1] == '/') return std::string(p, tagEnd + 1);
    std::string close = std::string("</") + root + ">";
    const char* end = std::strstr(tagEnd, close.c_str());
    if (!end) return {};
    return std::string(p, end + close.size());
}

// Appends to out without clearing it. Each byte outside printable ASCII gets its own reference, so
// the two UTF-8 bytes C3 A9 become &#xC3;&#xA9; and are not joined into one character.
void AppendXmlEscaped(std::string& out, const char* text, size_t length) {
    for (size_t i = 0; i < length; ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&apos;"; break;
        default:
            if (c < 0x20 || c >= 0x7F) {
                char buf[8];
                std::snprintf(buf, sizeof buf, "&#x%02X;", c);
                out += buf;
            } else {
                out += static_cast<char>(c);
            }
        }
    }
}

}  // namespace vgrid
