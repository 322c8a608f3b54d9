// "sysdflt.cfg" in "/sd0:0/Config/": the XML description of every customer K command
// (format of xml_settings.h). The start-up reads the part and build numbers from its
// root element as plain text, for the version reports.
#pragma once

#include <cstdint>

// Each up to 64 characters; "N/A" when the file or the attribute is missing.
extern char gCfgPartNumber[65];
extern char gCfgBuildNumber[65];

// Reads the text behind partnumber=" and, from there on, behind build=" (each up to 64
// bytes, cut at the first double quote). 1 when both were found, else 0.
int GetCfg_Part_N_Build_Number();

// The file offset of the first occurrence of text at or after start; -1 when absent or
// when the file cannot be read.
long file_str_search(const char* path, long start, const char* text);

// The acceptance test on the file's text: the declaration <?xml version="1.0"
// encoding="utf-8"?>, "<root " and "</root>" present, the product "Tesselume", and
// either a part number outside the pattern "62-8xxx11-xx" or the build "005".
int SystemConfigVersionIsGood();

// The loading and creating path of the file (no caller in the running system). Each
// customer row's first field is one element, its other fields one per entry.
extern uint8_t haveXMLfileOnHand;
int ParseCustCmdXmlFile(const char* path, const char* rootName, const char* product);   // 0 or -1
void GetAllCustCmdFromXML(int dataFlag);
void SetAllCustCmdToXML();
int CreateCustCmdXmlFile(const char* path);   // 0 written, -1 not
int WriteCustCmdXmlFile(const char* path);    // 0 or -1
int CloseCustCmdXmlFile();                    // 0 or -1
void FreeMemOnAllCustCmd();
void GetSystemConfig(int dataFlag);
// A binary dump of the table for tools: the record's default header (with size word
// and CRC), then per field its override flag, minimum, maximum, type code, default and
// its name and option text (lengths as 32-bit words before texts). Returns 0, -1 when
// the file cannot be written.
int WriteRawCmdfieldCfg(const char* path);
