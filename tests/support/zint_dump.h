// A symbol's modules as the zint tool dumps them (`zint --dump`: one row of hex digits
// per module row), for tests that draw symbols into their own images. Header-only, so
// host-side test programs that link none of the firmware can use it too.
#pragma once

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace vxtest {

// `args` are zint's options (symbology, data, ...). Lines that are not modules (zint's
// messages) are skipped; the rows come back padded to one width, none when zint
// refused the data.
inline std::vector<std::vector<uint8_t>> zintDumpArgs(const std::string& args) {
    std::string cmd = "zint --dump " + args + " 2>&1";
    std::vector<std::vector<uint8_t>> rows;
    FILE* f = ::popen(cmd.c_str(), "r");
    if (!f) return rows;
    char line[8192];
    size_t width = 0;
    while (std::fgets(line, sizeof line, f)) {
        std::vector<uint8_t> row;
        for (char* p = line; *p && *p != '\n'; ++p) {
            if (*p == ' ') continue;
            if (!std::isxdigit(static_cast<unsigned char>(*p))) {
                row.clear();
                break;
            }
            int v = std::isdigit(static_cast<unsigned char>(*p)) ? *p - '0' : std::tolower(*p) - 'a' + 10;
            for (int b = 3; b >= 0; --b) row.push_back(static_cast<uint8_t>((v >> b) & 1));
        }
        if (row.empty()) continue;
        if (row.size() > width) width = row.size();
        rows.push_back(row);
    }
    ::pclose(f);
    for (auto& r : rows) r.resize(width, 0);
    return rows;
}

// The same for symbology `type` (zint's -b number) and `data`, quoted for the shell.
inline std::vector<std::vector<uint8_t>> zintDump(const std::string& type, const std::string& data,
                                                  const std::string& extra = "") {
    std::string quoted;
    for (char c : data) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return zintDumpArgs("-b " + type + " " + extra + " -d '" + quoted + "'");
}

}  // namespace vxtest
