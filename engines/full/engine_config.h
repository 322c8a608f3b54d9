// The engine's configuration trees: three slots (user, calibration, working copy) of
// the same elements and attributes, the configuration XML they are read from and
// written as, and the symbology bit field over them.
//
// Every attribute is kept as its text. Number attributes are parsed in decimal when
// set and printed back in decimal; text attributes (the separators) are kept as given.
// Nothing here locks: the engine object serialises callers.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vgrid {

constexpr int kSlots = 3;

class ConfigTree {
public:
    ConfigTree();   // the built-in defaults

    // "element.attribute" (also "parent.child.attribute" for the nested report
    // elements): its index, or -1 when the tree has no such attribute.
    static int Find(const char* name);
    static int Find(const char* element, const char* attribute);
    static bool IsText(int index);
    static int Count();

    // 1 when set; 0 for an unknown name.
    int Set(const char* name, const char* value);
    void SetAt(int index, const char* value);
    const std::string& At(int index) const { return values_[index]; }
    // The attribute's value as a number (text attributes give 0), or def when unknown.
    int Num(const char* name, int def = 0) const;
    bool On(const char* name) const { return Num(name) != 0; }
    void SetNum(const char* name, int value);

    // The whole tree as the configuration XML: "<vGridConfig version="1.0.0">...".
    std::string ToXml() const;
    // Applies the attributes named in the first vGridConfig element of the text;
    // attributes not named, unknown elements and unknown attributes change nothing.
    void ApplyXml(const char* text);

    // The symbology bit field (never bit 0) and its setting; bits == 1 alone switches
    // every symbology on but Pharmacode.
    uint32_t SymbologyField() const;
    void SetSymbologyField(uint32_t bits);
    // Switches on here what is on in source; widens the Interleaved 2 of 5 range.
    void Merge(const ConfigTree& source);
    // The eight postal symbologies off, then on by the postal type and switches.
    void SetPostal(uint32_t type, bool postnet, bool planet, bool intelligentMail);

    bool operator==(const ConfigTree& other) const { return values_ == other.values_; }

private:
    std::vector<std::string> values_;
};

// The built-in default configuration text (what a fresh tree serialises to).
const std::string& DefaultConfigurationXml();

// A value text in the K-command echo form of a GetNamedAttribute mode.
std::string EchoForm(const std::string& value, bool isText, int mode);

// Finds the first element named root in text: the slice from its "<root" to the end
// of its closing tag (or of its own "/>"); "" when there is none.
std::string FindElementText(const char* text, const char* root);

// Appends text to out with the five XML entities and every byte outside printable
// ASCII as a character reference.
void AppendXmlEscaped(std::string& out, const char* text, size_t length);

}  // namespace vgrid
