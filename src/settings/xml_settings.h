// The XML settings helpers: K-command fields mirrored into one XML tree (the settings
// tree, the content of "sysdflt.cfg") and back. A field's web-UI identifier, for
// example "comms.enum(uid=rs232_1_baud)", is the path of its element: segments
// separated by ".", each an element name optionally followed by "(" attribute "="
// value ")", which selects the child of that name carrying that attribute value; a "$"
// ending the value stands for the database entry number + 1. The element's attributes
// hold the field's description, range, type, default and current value.
//
// The helpers read and fill an XML_SETTING_FIELD: the parts of a K-command field
// descriptor that the file carries. The command table hands its descriptors over in
// this form. Every error is a result code; nothing is printed here.
#pragma once

#include <cstdint>
#include <string>

enum : int {
    XML_OK = 0,
    XML_ERR_PRODUCT = 2,       // the parsed tree is empty or of another product
    XML_ERR_NO_PATH = 3,
    XML_ERR_NO_ELEMENT = 4,    // an element on the path is missing (or cannot be made)
    XML_ERR_NO_FIELD = 5,
    XML_ERR_TYPE = 6,
    XML_ERR_NO_MAX = 7,
    XML_ERR_NO_MIN = 8,
    XML_ERR_NO_DEFAULT = 9,
    XML_ERR_NO_LIST = 10,
    XML_ERR_HEADER = 11,       // a header attribute too long for the caller
};

struct XML_SETTING_FIELD {
    std::string name;            // "discptn"
    std::string webPath;         // the web-UI identifier
    uint16_t type = 0;           // field type code (0x5241 choice, 0x0211 text, ...)
    int64_t min = 0, max = 0;
    int64_t defValue = 0;        // numeric default
    std::string defText;         // default of a text kind
    std::string options;         // "unit" of numeric kinds, "list" of choices and flags
    uint8_t overrideFlag = 0;    // "ovrwrt_app_set"
    void* storage = nullptr;     // current value of entry 0; null for none
    uint32_t width = 0;          // bytes of a text field
    uint32_t entryDistance = 0;  // bytes between database entries
};

// The "type" name of a field type code; null for a code outside the table.
const char* xml_typeName(uint16_t type);

int xml_createXMLtree(const char* product, const char* partNumber, const char* build);
int xml_addSetting2xml(int knum, int fieldNum, const XML_SETTING_FIELD* field, int entry);
int xml_setSetting(const XML_SETTING_FIELD* field, int entry);
int xml_getAllSettings(XML_SETTING_FIELD* field, int entry);
int xml_getSetting(XML_SETTING_FIELD* field, int entry);
// Buffers of at least 17, 22 and 4 bytes.
int xml_getHeaderInfo(char* product, char* partNumber, char* build);
int xml_parseFile(const char* path, const char* rootName, const char* product);
int xml_parseString(const char* text, const char* rootName, const char* product);
int xml_writeToFile(const char* path, const char* encoding, int format);
int xml_writeToString(char* buffer, int size, int format);
int xml_deleteRootNode();
