/*
 * Keeps one settings tree in a file-level variable and moves field descriptors into and out of it.
 * A tree must be created or parsed first; until then a path lookup comes back empty. The field
 * functions walk a field's path to its element, then the writers add or update attributes there
 * and the reader turns attributes back into the descriptor. Nothing here locks the tree, so
 * callers must keep its use to one task at a time.
 */
#include "settings/xml_settings.h"

#include "xml/xml_node.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

XMLNode gSettingsTree;   // the "root" element, empty until created or parsed

struct TypeName {
    uint16_t code;
    const char* name;
    int width;   // storage bytes of a number; 0 for texts and the database index
    bool isSigned;
};

// Codes and names are both unique, so either lookup can stop at its first match. currentValue
// copies width bytes into a 64-bit variable, so no row may have a width above 8.
const TypeName kTypes[] = {
    {0x0201, "char", 1, false},  {0x0211, "string", 0, false}, {0x0231, "xstring", 0, false},
    {0x5221, "u8", 1, false},    {0x5222, "u16", 2, false},    {0x5224, "flag", 4, false},
    {0x5241, "enum", 1, false},  {0x5621, "s8", 1, true},      {0x5622, "s16", 2, true},
    {0x5624, "s32", 4, true},    {0x8221, "x8", 1, false},     {0x8222, "x16", 2, false},
    {0x8224, "x32", 4, false},   {0x5322, "dbindex", 0, false},
};

const TypeName* typeOf(uint16_t code) {
    for (const TypeName& t : kTypes) {
        if (t.code == code) return &t;
    }
    return nullptr;
}

// "u32" is accepted as a second name for code 0x5224. The table holds one name per code, so such a
// field is written back as "flag".
const TypeName* typeByName(const char* name) {
    if (!name) return nullptr;
    if (strcmp(name, "u32") == 0) return typeOf(0x5224);
    for (const TypeName& t : kTypes) {
        if (strcmp(t.name, name) == 0) return &t;
    }
    return nullptr;
}

bool isText(uint16_t code) { return code == 0x0211 || code == 0x0231; }

// Two digits per byte and a closing "00", so the text "AB" becomes "414200" and an empty text is
// "00", not an empty attribute.
std::string hexText(const uint8_t* bytes, size_t n) {
    std::string out;
    char pair[3];
    for (size_t k = 0; k < n; ++k) {
        snprintf(pair, sizeof pair, "%02X", bytes[k]);
        out += pair;
    }
    return out + "00";
}

// Hex pairs up to the "00" terminator (or the end) back into bytes.
std::string unhexText(const char* hex) {
    std::string out;
    // Testing both characters keeps the step of two from jumping over the end of the string; a
    // single digit left at the end is dropped.
    for (const char* p = hex; p[0] && p[1]; p += 2) {
        char pair[3] = {p[0], p[1], 0};
        char* end = nullptr;
        long v = strtol(pair, &end, 16);
        // A pair that is not hexadecimal ends the text just as "00" does, and what was decoded
        // before it is kept.
        if (*end || v == 0) break;
        out += static_cast<char>(v);
    }
    return out;
}

std::string currentValue(const XML_SETTING_FIELD& f, const TypeName& t, int entry) {
    if (f.type == 0x5322 || !f.storage) return "0";
    // Entries count from 0 and lie entryDistance bytes apart: entry 2 at a distance of 40 is read
    // from offset 80.
    const uint8_t* p = static_cast<const uint8_t*>(f.storage) + static_cast<size_t>(entry) * f.entryDistance;
    if (isText(f.type)) {
        // A 0x0231 text may fill its whole width, while 0x0211 gives up the last byte to the
        // terminator: a width of 8 yields at most 7 characters. The test for a width of 0 keeps
        // the unsigned subtraction from wrapping.
        size_t n = f.type == 0x0231 ? strnlen(reinterpret_cast<const char*>(p), f.width)
                                    : strnlen(reinterpret_cast<const char*>(p), f.width ? f.width - 1 : 0);
        return hexText(p, n);
    }
    uint64_t raw = 0;
    memcpy(&raw, p, static_cast<size_t>(t.width));   // little-endian, like the record
    int64_t v = static_cast<int64_t>(raw);
    if (t.isSigned) {
        int bits = 8 * t.width;
        // Moves the value's sign bit up to bit 63 and lets the right shift copy it back down. For
        // an s8 the shift is 56, so 0xFF becomes -1 and 0x7F stays 127.
        v = static_cast<int64_t>(raw << (64 - bits)) >> (64 - bits);
    }
    return std::to_string(v);
}

std::string defaultValue(const XML_SETTING_FIELD& f) {
    if (f.type == 0x5322) return "0";
    if (isText(f.type)) return hexText(reinterpret_cast<const uint8_t*>(f.defText.data()), f.defText.size());
    return std::to_string(f.defValue);
}

XMLNode childNamed(XMLNode cur, const std::string& name, bool create) {
    XMLNode c = cur.getChildNode(name.c_str(), 0);
    if (c.isEmpty() && create) c = cur.addChild(name.c_str());
    return c;
}

XMLNode childWith(XMLNode cur, const std::string& name, const std::string& attr, const std::string& value,
                  bool create) {
    XMLNode c = cur.getChildNodeWithAttribute(name.c_str(), attr.c_str(), value.c_str());
    if (c.isEmpty() && create) {
        c = cur.addChild(name.c_str());
        // The new element gets the attribute it was searched by, so the next walk along the same
        // path finds it instead of adding another.
        c.addAttribute(attr.c_str(), value.c_str());
    }
    return c;
}

// The element of a field's path; empty when a step is missing (and create is false).
XMLNode walk(const std::string& path, int entry, bool create) {
    if (gSettingsTree.isEmpty()) return XMLNode();
    // cur has to be a handle on the same tree, not a separate copy: children added through it must
    // show up under gSettingsTree.
    XMLNode cur = gSettingsTree;
    std::string name, attr, value;
    int state = 0;   // 0 element name, 1 attribute name, 2 value
    // For "comms.enum(uid=rs232_1_baud)" the "." steps into "comms", "=" ends the attribute name,
    // and ")" steps into the "enum" child whose uid is "rs232_1_baud".
    for (char c : path) {
        if (state == 0) {
            if (c == '(') {
                state = 1;
            } else if (c == '.') {
                // After a segment with parentheses the name is already empty, because ")" made the
                // step; the "." then only separates.
                if (!name.empty()) cur = childNamed(cur, name, create);
                name.clear();
            } else {
                name += c;
            }
        } else if (state == 1) {
            if (c == '=') state = 2;
            else attr += c;
        } else if (c == ')') {
            // Only a "$" at the very end is replaced: for entry 2 the value "port$" becomes
            // "port3".
            if (!value.empty() && value.back() == '$') {
                value.pop_back();
                value += std::to_string(entry + 1);
            }
            cur = childWith(cur, name, attr, value, create);
            name.clear();
            attr.clear();
            value.clear();
            state = 0;
        } else {
            value += c;
        }
        if (cur.isEmpty()) return cur;
    }
    // A path that ends in a plain name has no closing character to trigger its last step, so it is
    // taken here.
    if (!name.empty()) cur = childNamed(cur, name, create);
    return cur;
}

// An attribute already present wins, so adding a setting twice neither doubles nor refreshes
// anything. A changed current value goes in through xml_setSetting.
void addIfMissing(XMLNode& e, const char* name, const std::string& value) {
    if (!e.isAttributeSet(name)) e.addAttribute(name, value.c_str());
}

// Does not know the size of out, so the caller must have checked the length; a null text becomes
// an empty string.
void copyOut(char* out, const char* text) {
    strcpy(out, text ? text : "");
}

int checkProduct(const char* product) {
    if (gSettingsTree.isEmpty()) return XML_ERR_PRODUCT;
    const char* p = gSettingsTree.getAttribute("product");
    // A null product accepts any tree that is not empty.
    if (product && (!p || strcmp(p, product) != 0)) return XML_ERR_PRODUCT;
    return XML_OK;
}

}  // namespace

const char* xml_typeName(uint16_t type) {
    const TypeName* t = typeOf(type);
    return t ? t->name : nullptr;
}

int xml_createXMLtree(const char* product, const char* partNumber, const char* build) {
    gSettingsTree = XMLNode::createXMLTopNode("root");
    if (gSettingsTree.isEmpty()) return XML_ERR_NO_ELEMENT;
    gSettingsTree.addAttribute("product", product ? product : "");
    gSettingsTree.addAttribute("partnumber", partNumber ? partNumber : "");
    gSettingsTree.addAttribute("build", build ? build : "");
    gSettingsTree.addAttribute("xmlns:xsi", "http://www.w3.org/2001/XMLSchema-instance");
    gSettingsTree.addAttribute("xsi:noNamespaceSchemaLocation", "zenby.xsd");
    return XML_OK;
}

int xml_addSetting2xml(int knum, int fieldNum, const XML_SETTING_FIELD* f, int entry) {
    if (!f) return XML_ERR_NO_FIELD;
    if (f->webPath.empty()) return XML_ERR_NO_PATH;
    const TypeName* t = typeOf(f->type);
    if (!t) return XML_ERR_TYPE;
    // This walk creates missing elements, so the checks stand before it: a field of unknown type
    // leaves no half-built path in the tree.
    XMLNode e = walk(f->webPath, entry, true);
    if (e.isEmpty()) return XML_ERR_NO_ELEMENT;
    addIfMissing(e, "knum", std::to_string(knum));
    addIfMissing(e, "field", std::to_string(fieldNum));
    addIfMissing(e, "discptn", f->name);
    addIfMissing(e, "ovrwrt_app_set", std::to_string(f->overrideFlag));
    addIfMissing(e, "max", std::to_string(f->max));
    addIfMissing(e, "min", std::to_string(f->min));
    addIfMissing(e, "type", t->name);
    addIfMissing(e, "default", defaultValue(*f));
    addIfMissing(e, "data", currentValue(*f, *t, entry));
    bool choice = f->type == 0x5241 || f->type == 0x5224;
    if (!choice && !isText(f->type) && !f->options.empty()) addIfMissing(e, "unit", f->options);
    // Written even when the options are empty, because xml_getAllSettings returns an error for a
    // choice or flag without a list.
    if (choice) addIfMissing(e, "list", f->options);
    if (f->type == 0x5241) addIfMissing(e, "excluded", "");
    if (f->type == 0x5224) {
        addIfMissing(e, "base_shift", "0");
        addIfMissing(e, "bit_mask", "0");
    }
    return XML_OK;
}

int xml_setSetting(const XML_SETTING_FIELD* f, int entry) {
    if (!f) return XML_ERR_NO_FIELD;
    if (f->webPath.empty()) return XML_ERR_NO_PATH;
    const TypeName* t = typeOf(f->type);
    if (!t) return XML_ERR_TYPE;
    XMLNode e = walk(f->webPath, entry, false);
    if (e.isEmpty()) return XML_ERR_NO_ELEMENT;
    e.updateAttribute(currentValue(*f, *t, entry).c_str(), "data", "data");
    return XML_OK;
}

// Fills the descriptor step by step, so an error can leave it partly changed: when "default" is
// missing, name, range and type are already overwritten.
int xml_getAllSettings(XML_SETTING_FIELD* f, int entry) {
    if (!f) return XML_ERR_NO_FIELD;
    if (f->webPath.empty()) return XML_ERR_NO_PATH;
    XMLNode e = walk(f->webPath, entry, false);
    if (e.isEmpty()) return XML_ERR_NO_ELEMENT;
    const TypeName* t = typeByName(e.getAttribute("type"));
    if (!t) return XML_ERR_TYPE;
    if (const char* d = e.getAttribute("discptn")) f->name = d;
    const char* ovr = e.getAttribute("ovrwrt_app_set");
    // "0" or "false" clears the flag and leaves the caller's range alone. A missing attribute,
    // "true" or a number from 1 up makes max and min mandatory, and the flag becomes 1 even for
    // "2".
    if (ovr && strcmp(ovr, "true") != 0 && atoi(ovr) < 1) {
        f->overrideFlag = 0;
    } else {
        const char* mx = e.getAttribute("max");
        const char* mn = e.getAttribute("min");
        if (!mx) return XML_ERR_NO_MAX;
        if (!mn) return XML_ERR_NO_MIN;
        f->max = strtoll(mx, nullptr, 10);
        f->min = strtoll(mn, nullptr, 10);
        f->overrideFlag = 1;
    }
    f->type = t->code;
    const char* def = e.getAttribute("default");
    if (!def) return XML_ERR_NO_DEFAULT;
    if (isText(t->code)) f->defText = unhexText(def);
    else f->defValue = strtoll(def, nullptr, 10);
    if (const char* u = e.getAttribute("unit")) f->options = u;
    bool choice = t->code == 0x5241 || t->code == 0x5224;
    if (choice) {
        const char* l = e.getAttribute("list");
        if (!l) return XML_ERR_NO_LIST;
        f->options = l;
    }
    return XML_OK;
}

int xml_getSetting(XML_SETTING_FIELD*, int) { return XML_OK; }

int xml_getHeaderInfo(char* product, char* partNumber, char* build) {
    if (gSettingsTree.isEmpty()) return XML_ERR_PRODUCT;
    const char* p = gSettingsTree.getAttribute("product");
    const char* n = gSettingsTree.getAttribute("partnumber");
    const char* b = gSettingsTree.getAttribute("build");
    // All three lengths are checked before the first copy, so an error leaves the buffers
    // untouched. The limits are one below the buffer sizes, leaving room for the terminator.
    if ((p && strlen(p) > 16) || (n && strlen(n) > 21) || (b && strlen(b) > 3)) return XML_ERR_HEADER;
    copyOut(product, p);
    copyOut(partNumber, n);
    copyOut(build, b);
    return XML_OK;
}

int xml_parseFile(const char* path, const char* rootName, const char* product) {
    // Opened only to prove that the file can be read; a failure here returns while the previous
    // tree is still in place.
    FILE* f = path ? fopen(path, "rb") : nullptr;
    if (!f) return 1;
    fclose(f);
    gSettingsTree = XMLNode::openFileHelper(path, rootName);
    return checkProduct(product) == XML_OK ? 0 : 1;
}

// Returns the XML_ERR code itself, where xml_parseFile reduces it to 1. The new tree replaces the
// old one before the product is checked.
int xml_parseString(const char* text, const char* rootName, const char* product) {
    gSettingsTree = XMLNode::parseString(text, rootName);
    return checkProduct(product);
}

int xml_writeToFile(const char* path, const char* encoding, int format) {
    if (gSettingsTree.isEmpty()) return 1;
    return gSettingsTree.writeToFile(path, encoding, static_cast<char>(format)) == eXMLErrorNone ? 0 : 1;
}

int xml_writeToString(char* buffer, int size, int format) {
    if (gSettingsTree.isEmpty() || !buffer || size <= 0) return 0;
    int len = 0;
    XMLSTR s = gSettingsTree.createXMLString(format, &len);
    if (!s) return 0;
    int result = 0;
    // len leaves out the terminator, so a text of 100 characters needs a size of 101. A text that
    // does not fit gives 0 and is not cut.
    if (len < size) {
        memcpy(buffer, s, static_cast<size_t>(len) + 1);
        result = len;
    }
    XMLNode::freeXMLString(s);
    return result;
}

int xml_deleteRootNode() {
    gSettingsTree = XMLNode();
    return gSettingsTree.isEmpty() ? XML_OK : XML_ERR_NO_ELEMENT;
}
