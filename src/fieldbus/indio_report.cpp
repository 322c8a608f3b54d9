/*
 * Pulls the total decode time out of the engine's XML report text and stores it, in milliseconds,
 * in gIODCRecords for the field buses. indIO_ParseXmlReport creates one parser object on its first
 * call and reuses it; the object locates the zqTime element, reads its attribute by plain string
 * search and converts the figure. The same object owns a bounded node list, which is emptied
 * before each later parse. The totals are static members, so all instances share them and
 * constructing another instance resets them.
 */
#include "fieldbus/indio_report.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "fieldbus/industrial_io.h"

int32_t IndIOReportClass::iTotalDecodeTime;
int32_t IndIOReportClass::iTotalDecodeTime2;

namespace {

IndIOReportClass* gReport;

bool nameEnds(char c) { return c == 0 || c == '>' || c == '/' || std::isspace(static_cast<unsigned char>(c)); }

}  // namespace

int indIOXmlHelper::FindTagPostionsInString(const std::string& text, size_t start, const char* name, size_t* open,
                                            size_t* openEnd, size_t* end) {
    std::string head = std::string("<") + name;
    size_t at = start;
    for (;;) {
        at = text.find(head, at);
        if (at == std::string::npos) return 0;
        // A longer name with the same start is skipped: a search for zqTime passes over <zqTimeout
        // and goes on behind it.
        if (nameEnds(at + head.size() < text.size() ? text[at + head.size()] : 0)) break;
        at += head.size();
    }
    size_t close = text.find('>', at);
    if (close == std::string::npos) return 0;
    // These two are written before the closing tag is looked for, so they can be set although the
    // result is 0; callers must test the result.
    if (open) *open = at;
    if (openEnd) *openEnd = close;
    if (text[close - 1] == '/') {
        if (end) *end = close;
        return 1;
    }
    size_t closing = text.find(std::string("</") + name, close);
    if (closing == std::string::npos) return 0;
    if (end) *end = closing;
    return 1;
}

std::string indIOXmlHelper::FindAttributeInElement(const std::string& text, size_t start, const char* name) {
    size_t limit = text.find('>', start);
    if (limit == std::string::npos) limit = text.size();
    for (size_t eq = text.find('=', start); eq != std::string::npos && eq < limit; eq = text.find('=', eq + 1)) {
        // The name is read backwards from the '='. In <zqTime total = "12"> that leads over the
        // blank to total, and the step forward then finds the opening quote.
        size_t wordEnd = eq;
        while (wordEnd > start && std::isspace(static_cast<unsigned char>(text[wordEnd - 1]))) --wordEnd;
        size_t wordStart = wordEnd;
        while (wordStart > start && !std::isspace(static_cast<unsigned char>(text[wordStart - 1]))) --wordStart;
        if (text.compare(wordStart, wordEnd - wordStart, name) != 0) continue;
        size_t q = eq + 1;
        while (q < limit && std::isspace(static_cast<unsigned char>(text[q]))) ++q;
        if (q >= limit || (text[q] != '"' && text[q] != '\'')) continue;
        size_t closing = text.find(text[q], q + 1);
        if (closing == std::string::npos || closing > limit) continue;
        return text.substr(q + 1, closing - q - 1);
    }
    return "";
}

IndIOReportClass::IndIOReportClass() {
    iTotalDecodeTime = 0;
    iTotalDecodeTime2 = 0;
}

void IndIOReportClass::ParseReport(const char* report) {
    if (!report || !report[0]) return;
    iTotalDecodeTime = 0;
    iTotalDecodeTime2 = 0;
    std::string text(report);
    size_t open = 0, openEnd = 0, end = 0;
    long total = 0;
    if (indIOXmlHelper::FindTagPostionsInString(text, 0, "zqTime", &open, &openEnd, &end)) {
        std::string value = indIOXmlHelper::FindAttributeInElement(text, open, "total");
        // A missing attribute gives an empty string and so 0; total="12345" microseconds ends as
        // 12 ms, the fraction being dropped.
        total = std::strtol(value.c_str(), nullptr, 10);
        if (total < 0) total = 0;
    }
    iTotalDecodeTime = static_cast<int32_t>(total / 1000);
    gIODCRecords.wDecodeTime = static_cast<uint16_t>(iTotalDecodeTime);
}

int IndIOReportClass::AddNode(int x, int y, int height, int width, int symbology, double value, const char* text) {
    if (nodes_.size() >= kMaxNodes) {
        printf("list<T> too long\n");
        return -1;
    }
    nodes_.push_back({static_cast<uint16_t>(x), static_cast<uint16_t>(y), static_cast<uint16_t>(height),
                      static_cast<uint16_t>(width), static_cast<uint32_t>(symbology), value, text ? text : ""});
    return 0;
}

const char* IndIOReportClass::SymbolData(int index) const {
    const Node* n = GetListItemI(index);
    return n ? n->text.c_str() : "";
}

// The pointer goes into the vector, so it holds only until the next AddNode or ClearList, as does
// the text pointer from SymbolData.
const IndIOReportClass::Node* IndIOReportClass::GetListItemI(int index) const {
    return index >= 0 && static_cast<size_t>(index) < nodes_.size() ? &nodes_[static_cast<size_t>(index)] : nullptr;
}

void IndIOReportClass::ClearList() { nodes_.clear(); }

void indIO_ParseXmlReport(const char* report) {
    if (!gReport) gReport = new IndIOReportClass();
    else gReport->ClearList();
    gReport->ParseReport(report);
}
