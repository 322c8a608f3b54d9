// Decode-report parsing for the field buses: the total decode time of a read cycle is
// only written into the decoding engine's per-cycle XML report, so at the end of every
// cycle the IO block update hands a copy of that text to indIO_ParseXmlReport
// (industrial_io.h), which finds the figure with two small string searches (no XML
// parser) and stores it in the decode-report block.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

class indIOXmlHelper {
public:
    // From start, the first "<" followed by the name (and a blank, ">" or "/"), its ">"
    // and, unless the element is empty ("/>"), the position of its closing tag. 1 with
    // the three positions, 0 when there is none.
    static int FindTagPostionsInString(const std::string& text, size_t start, const char* name, size_t* open,
                                       size_t* openEnd, size_t* end);
    // The value of the attribute within the open tag that starts at start: the text
    // between the quotes (double or single) after "name ="; "" when there is none.
    static std::string FindAttributeInElement(const std::string& text, size_t start, const char* name);
};

class IndIOReportClass {
public:
    struct Node {
        uint16_t x, y, height, width;
        uint32_t symbology;
        double value;
        std::string text;
    };
    static constexpr size_t kMaxNodes = 436;

    IndIOReportClass();
    // Nothing for an empty report; else the total decode time (zqTime's "total" in us)
    // in ms into the decode-report block and iTotalDecodeTime, 0 when it is missing.
    void ParseReport(const char* report);
    // Appends a node; 0, or -1 ("list<T> too long") beyond kMaxNodes.
    int AddNode(int x, int y, int height, int width, int symbology, double value, const char* text);
    const char* SymbolData(int index) const;       // "" beyond the list
    const Node* GetListItemI(int index) const;     // null beyond the list
    void ClearList();
    int Count() const { return static_cast<int>(nodes_.size()); }
    static int TotalDecodeTime() { return iTotalDecodeTime; }

    static int32_t iTotalDecodeTime;
    static int32_t iTotalDecodeTime2;

private:
    std::vector<Node> nodes_;
};
