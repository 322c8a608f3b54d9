// Makes a decoding-engine module file: the module's bytes followed by the API footer
// that the reader checks before it loads a module from the SD card, the element
// <dm api="M.m"/> written last in the file (no line end after it).
//
//   module_footer [--api M.m] INPUT OUTPUT
//
// --api defaults to the application's interface version, 1.0. Exit status 0 when the
// file was written, 1 on a usage or file error (with the reason on stderr).
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

namespace {

bool isVersion(const std::string& v) {
    size_t dot = v.find('.');
    if (dot == std::string::npos || dot == 0 || dot + 1 == v.size()) return false;
    for (size_t i = 0; i < v.size(); ++i)
        if (i != dot && (v[i] < '0' || v[i] > '9')) return false;
    return true;
}

int usage() {
    std::cerr << "usage: module_footer [--api M.m] INPUT OUTPUT\n";
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    std::string api = "1.0";
    std::vector<std::string> files;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--api") == 0) {
            if (++i >= argc) return usage();
            api = argv[i];
        } else {
            files.emplace_back(argv[i]);
        }
    }
    if (files.size() != 2 || !isVersion(api)) return usage();

    std::ifstream in(files[0], std::ios::binary);
    if (!in) {
        std::cerr << "module_footer: cannot read " << files[0] << "\n";
        return 1;
    }
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::string footer = "<dm api=\"" + api + "\"/>";

    // Written beside the target and renamed, so a build never sees half a module.
    std::string tmp = files[1] + ".tmp";
    {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        out.write(footer.data(), static_cast<std::streamsize>(footer.size()));
        if (!out) {
            std::cerr << "module_footer: cannot write " << tmp << "\n";
            return 1;
        }
    }
    if (std::rename(tmp.c_str(), files[1].c_str()) != 0) {
        std::cerr << "module_footer: cannot rename " << tmp << " to " << files[1] << "\n";
        std::remove(tmp.c_str());
        return 1;
    }
    return 0;
}
