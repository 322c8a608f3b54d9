/*
 * Keeps a slot's settings as a tree of named elements whose attribute values are stored as text,
 * and turns that tree into XML, a symbology bit field and typed decode settings. A tree starts as
 * a copy of the built-in table; later calls change values but add no element or attribute. Access
 * by name goes through find, which gives null for an unknown name: number and text then fall back
 * to 0 and an empty string, and setters do nothing. LinearSetup::from reads the tree into plain
 * fields for a decode and limits the numbers that the scan steps or divides by.
 */
#include "linear_config.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "reader/decoder_api.h"
#include "xml/xml_node.h"

namespace {

struct DefaultAttr {
    const char* name;
    // Carried into the tree, where it decides whether assign keeps a value as given or reduces it
    // to a decimal number, and whether render applies its modes.
    bool isText;
    const char* value;
};

struct DefaultElement {
    const char* name;
    std::vector<DefaultAttr> attrs;
};

// The four symbologies with the attributes and defaults the full engine uses for them,
// then the linear finder's own elements.
const std::vector<DefaultElement>& defaults() {
    // Built on the first call, so it is filled whenever a LinearConfig is constructed. The names
    // are string literals that live as long as the program, which lets the trees copy bare
    // pointers.
    static const std::vector<DefaultElement> kDefaults = {
        {"code39", {{"enabled", false, "1"}, {"checkDigit", false, "0"}, {"checkDigitOut", false, "0"},
                    {"characterGap", false, "0"}, {"fixedLength", false, "0"}, {"length1", false, "10"},
                    {"fullAscii", false, "0"}}},
        {"code128", {{"enabled", false, "1"}, {"fixedLength", false, "0"}, {"length1", false, "10"},
                     {"modeEAN", false, "0"}, {"formatEAN", false, "0"}, {"enableEANRecSep", false, "0"},
                     {"EANRecSep", true, ","}, {"enableEANBracket", false, "0"}, {"enableEANPad", false, "1"}}},
        {"i2of5", {{"enabled", false, "1"}, {"checkDigit", false, "0"}, {"checkDigitOut", false, "0"},
                   {"length1", false, "16"}, {"length2", false, "6"}, {"guardBar", false, "0"},
                   {"rangeMode", false, "1"}}},
        {"upc", {{"enabled", false, "1"}, {"modeEAN", false, "1"}, {"supplementalMode", false, "0"},
                 {"separatorStatus", false, "0"}, {"separator", true, ","}, {"supplementalType", false, "0"},
                 {"formatEasA", false, "1"}}},
        {"fast9", {{"thresh", false, "20"}}},
        {"binary1D", {{"fixed", false, "0"}}},
        {"finder1D", {{"lineStep", false, "2"}, {"directions", false, "4"}, {"minLines", false, "2"}}},
        {"debugTest", {{"enabled", false, "0"}}},
        {"zqImageInfo", {{"enabled", false, "0"}}},
    };
    return kDefaults;
}

}  // namespace

void LinearAppendEscaped(std::string& out, const std::string& v) {
    // Read as unsigned, so bytes from 0x80 up, such as UTF-8 parts, do not fall under the control
    // character test and pass through unchanged.
    for (unsigned char c : v) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        default:
            if (c < 0x20) {
                char buf[8];
                // Decimal reference: byte 0x1D becomes &#29;. The longest, &#31;, needs six bytes
                // with its terminator.
                std::snprintf(buf, sizeof buf, "&#%u;", c);
                out += buf;
            } else {
                out += static_cast<char>(c);
            }
        }
    }
}

namespace {

// The first vGridConfig element of a text that may hold other documents around it.
std::string configElement(const char* text) {
    static const char kOpen[] = "<vGridConfig";
    static const char kClose[] = "</vGridConfig>";
    const char* p = text;
    while ((p = std::strstr(p, kOpen)) != nullptr) {
        // The character after the name must end it, so an element such as vGridConfigX is passed
        // over and the search goes on behind it.
        char next = p[sizeof kOpen - 1];
        if (next == '>' || next == '/' || next == ' ' || next == '\t' || next == '\r' || next == '\n') break;
        p += sizeof kOpen - 1;
    }
    if (!p) return {};
    // Cut at the first closing tag, so documents that follow do not reach the parser. Without one,
    // a self-closed element ends at its own bracket, and anything else runs to the end of the
    // text.
    if (const char* end = std::strstr(p, kClose)) return std::string(p, end + sizeof kClose - 1);
    if (const char* gt = std::strchr(p, '>'); gt && gt > p && gt[-1] == '/') return std::string(p, gt + 1);
    return std::string(p);
}

}  // namespace

LinearConfig::LinearConfig() {
    for (const DefaultElement& d : defaults()) {
        LinearElement e{d.name, {}};
        for (const DefaultAttr& a : d.attrs) e.attrs.push_back(LinearAttr{a.name, a.isText, a.value});
        elements_.push_back(std::move(e));
    }
}

std::string LinearConfig::toXml() const {
    std::string out = "<vGridConfig version=\"1.0.0\">";
    for (const LinearElement& e : elements_) {
        out += '<';
        out += e.name;
        for (const LinearAttr& a : e.attrs) {
            out += ' ';
            out += a.name;
            out += "=\"";
            LinearAppendEscaped(out, a.value);
            out += '"';
        }
        out += "/>";
    }
    out += "</vGridConfig>";
    return out;
}

void LinearConfig::setFromXml(const char* text) {
    if (!text) return;
    std::string element = configElement(text);
    // No element found leaves the tree as it was.
    if (element.empty()) return;
    XMLNode root = XMLNode::parseString(element.c_str(), "vGridConfig");
    if (root.isEmpty()) return;
    int n = root.nChildNode();
    for (int i = 0; i < n; ++i) {
        XMLNode child = root.getChildNode(i);
        const char* name = child.getName();
        if (!name) continue;
        int na = child.nAttribute();
        for (int k = 0; k < na; ++k) {
            const char* an = child.getAttributeName(k);
            const char* av = child.getAttributeValue(k);
            if (!an || !av) continue;
            // Names the tree lacks are skipped. Values go in one at a time in document order, so a
            // repeated attribute ends with its last value.
            if (LinearAttr* a = find(name, an)) assign(*a, av);
        }
    }
}

// The pointer leads into the tree's own vectors. They do not grow after construction, so it stays
// good until the tree is assigned over or destroyed.
LinearAttr* LinearConfig::find(const char* element, const char* attr) {
    if (!element || !attr) return nullptr;
    for (LinearElement& e : elements_) {
        if (std::strcmp(e.name, element) != 0) continue;
        for (LinearAttr& a : e.attrs)
            if (std::strcmp(a.name, attr) == 0) return &a;
    }
    return nullptr;
}

const LinearAttr* LinearConfig::find(const char* element, const char* attr) const {
    // The cast is sound because the other overload only searches and changes nothing.
    return const_cast<LinearConfig*>(this)->find(element, attr);
}

LinearAttr* LinearConfig::find(const char* dottedName) {
    if (!dottedName) return nullptr;
    // Split at the first dot: code39.enabled gives element code39 and attribute enabled. A name
    // without a dot matches nothing.
    const char* dot = std::strchr(dottedName, '.');
    if (!dot) return nullptr;
    std::string element(dottedName, dot);
    return find(element.c_str(), dot + 1);
}

const LinearAttr* LinearConfig::find(const char* dottedName) const {
    return const_cast<LinearConfig*>(this)->find(dottedName);
}

int32_t LinearConfig::number(const char* element, const char* attr) const {
    const LinearAttr* a = find(element, attr);
    return a ? static_cast<int32_t>(std::strtol(a->value.c_str(), nullptr, 10)) : 0;
}

void LinearConfig::setNumber(const char* element, const char* attr, int32_t v) {
    if (LinearAttr* a = find(element, attr)) a->value = std::to_string(v);
}

const std::string& LinearConfig::text(const char* element, const char* attr) const {
    // Static, because the function returns a reference that must outlive the call.
    static const std::string kNone;
    const LinearAttr* a = find(element, attr);
    return a ? a->value : kNone;
}

std::string LinearConfig::render(const LinearAttr& a, int mode) {
    if (!a.isText || mode == ZQ_ATTR_PLAIN) return a.value;
    std::string out;
    for (unsigned char c : a.value) {
        // A text of "A," gives 412C. The unsigned byte keeps each one at two digits, which is what
        // the four-byte buffer is sized for.
        if (mode == ZQ_ATTR_HEX) {
            char buf[4];
            std::snprintf(buf, sizeof buf, "%02X", c);
            out += buf;
        } else if (mode == ZQ_ATTR_CARET && c < 0x20) {
            out += '^';
            // Adding 64 moves a control code to its caret letter: 13 becomes ^M and 29 becomes ^].
            out += static_cast<char>(c + 64);
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

void LinearConfig::assign(LinearAttr& a, const char* text) {
    // Numbers go through strtol, so "007" is stored as 7, "12abc" as 12 and "abc" as 0.
    if (a.isText)
        a.value = text;
    else
        a.value = std::to_string(std::strtol(text, nullptr, 10));
}

namespace {

struct SymbologyBit {
    uint32_t bit;
    const char* element;
};
const SymbologyBit kBits[] = {
    {ZQ_BIT_CODE128, "code128"},
    {ZQ_BIT_CODE39, "code39"},
    {ZQ_BIT_I2OF5, "i2of5"},
    {ZQ_BIT_UPC, "upc"},
};

}  // namespace

uint32_t LinearConfig::symbologyField() const {
    uint32_t bits = 0;
    for (const SymbologyBit& b : kBits)
        if (number(b.element, "enabled") != 0) bits |= b.bit;
    return bits;
}

void LinearConfig::setSymbologyField(uint32_t bits) {
    // Only the exact ZQ_BIT_ALL value means all four. Otherwise a clear bit switches its symbology
    // off, unlike mergeSymbologies, which only switches on.
    bool all = bits == ZQ_BIT_ALL;
    for (const SymbologyBit& b : kBits) setNumber(b.element, "enabled", (all || (bits & b.bit)) ? 1 : 0);
}

void LinearConfig::mergeSymbologies(const LinearConfig& src) {
    for (const SymbologyBit& b : kBits)
        if (src.number(b.element, "enabled") != 0) setNumber(b.element, "enabled", 1);
    if (src.number("i2of5", "enabled") == 0) return;
    int32_t l1 = number("i2of5", "length1");
    int32_t l2 = number("i2of5", "length2");
    // Only the source's length2 is taken over; its length1 plays no part.
    int32_t s2 = src.number("i2of5", "length2");
    // The two lengths may be stored in either order, as the defaults 16 and 6 are, so the bounds
    // are sorted first. With those, a source length2 of 4 replaces length2, and one of 20 replaces
    // length1.
    int32_t lo = std::min(l1, l2);
    int32_t hi = std::max(l1, l2);
    // The bound that moves is replaced; the other keeps its attribute.
    if (s2 < lo)
        setNumber("i2of5", l1 == lo ? "length1" : "length2", s2);
    else if (s2 > hi)
        setNumber("i2of5", l1 == hi ? "length1" : "length2", s2);
    // A length that was neither of the two needs range mode to be accepted. With 16 and 6, a
    // source length2 of 10 moves no bound but falls inside the range; a 6 leaves the mode alone.
    if (s2 != l1 && s2 != l2) setNumber("i2of5", "rangeMode", 1);
}

LinearSetup LinearSetup::from(const LinearConfig& c) {
    LinearSetup s;
    s.code39 = c.number("code39", "enabled") != 0;
    s.c39Check = c.number("code39", "checkDigit") != 0;
    s.c39CheckOut = c.number("code39", "checkDigitOut") != 0;
    s.c39FullAscii = c.number("code39", "fullAscii") != 0;
    s.c39Fixed = c.number("code39", "fixedLength") != 0;
    s.c39Length = c.number("code39", "length1");
    s.code128 = c.number("code128", "enabled") != 0;
    s.c128Fixed = c.number("code128", "fixedLength") != 0;
    s.c128Length = c.number("code128", "length1");
    s.i2of5 = c.number("i2of5", "enabled") != 0;
    s.i25Check = c.number("i2of5", "checkDigit") != 0;
    s.i25CheckOut = c.number("i2of5", "checkDigitOut") != 0;
    s.i25Range = c.number("i2of5", "rangeMode") != 0;
    s.i25Length1 = c.number("i2of5", "length1");
    s.i25Length2 = c.number("i2of5", "length2");
    s.upc = c.number("upc", "enabled") != 0;
    s.upcEan = c.number("upc", "modeEAN") != 0;
    s.upcSupplemental = c.number("upc", "supplementalMode");
    s.upcSeparator = c.number("upc", "separatorStatus") != 0;
    s.upcSeparatorText = c.text("upc", "separator");
    // Compared with the spread of 8-bit grey levels on a line, hence 0 to 255.
    s.minContrast = std::clamp<int>(c.number("fast9", "thresh"), 0, 255);
    s.fixedThreshold = c.number("binary1D", "fixed") != 0;
    // At least 1: the scan advances by this amount, and a step of 0 would never cross the window.
    s.lineStep = std::clamp<int>(c.number("finder1D", "lineStep"), 1, 64);
    // At least 1, because the scan divides the half turn by it.
    s.directions = std::clamp<int>(c.number("finder1D", "directions"), 1, 16);
    s.minLines = std::clamp<int>(c.number("finder1D", "minLines"), 1, 64);
    s.debugLines = c.number("debugTest", "enabled") != 0;
    s.imageInfo = c.number("zqImageInfo", "enabled") != 0;
    return s;
}
