// Static files and directory listings from "document_root". Files are sent as bytes in
// slices while the send buffer drains; nothing is ever run.
#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "web/web_internal.h"

namespace {

// Answers GET and HEAD requests by mapping the URL path onto the document root. serveStatic opens
// the path and decides: a regular file is sent, a directory without a trailing slash is
// redirected, and otherwise an index file, a listing or an error follows. For a file body,
// sendOpenFile writes the headers and leaves the descriptor and the remaining byte count in the
// connection. pumpFile then moves the bytes into the send buffer piece by piece, and has to be
// called again as that buffer drains until fileLeft reaches 0.
struct Mime {
    const char* ext;
    const char* type;
};
// Keys must be lower case, because mimeOf compares them with the lowered result of extensionOf.
const Mime kMime[] = {
    {"html", "text/html; charset=utf-8"}, {"htm", "text/html; charset=utf-8"},
    {"shtml", "text/html; charset=utf-8"}, {"css", "text/css"},
    {"js", "application/javascript"},      {"mjs", "application/javascript"},
    {"json", "application/json"},          {"map", "application/json"},
    {"txt", "text/plain; charset=utf-8"},  {"xml", "text/xml"},
    {"png", "image/png"},                  {"jpg", "image/jpeg"},
    {"jpeg", "image/jpeg"},                {"gif", "image/gif"},
    {"bmp", "image/bmp"},                  {"tif", "image/tiff"},
    {"tiff", "image/tiff"},                {"svg", "image/svg+xml"},
    {"ico", "image/x-icon"},               {"webp", "image/webp"},
    {"woff", "font/woff"},                 {"woff2", "font/woff2"},
    {"ttf", "font/ttf"},                   {"otf", "font/otf"},
    {"wasm", "application/wasm"},          {"pdf", "application/pdf"},
    {"zip", "application/zip"},            {"gz", "application/gzip"},
};

// Index names the kit never picks: they would be run as scripts by servers that do.
const char* const kScriptExts[] = {"cgi", "php", "lp", "shtml", "shtm", "ssi", "pl", "py", "lua", "asp"};

// Returns the text after the last dot, lowered and without the dot: "a.tar.GZ" gives "gz". A dot
// before the last slash belongs to a directory, so "/v1.2/readme" gives an empty string.
std::string extensionOf(const std::string& name) {
    size_t dot = name.rfind('.');
    size_t slash = name.rfind('/');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return "";
    std::string ext = name.substr(dot + 1);
    // The cast matters for bytes above 127: tolower is undefined for negative values, which a
    // plain char can hold.
    for (char& ch : ext) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    return ext;
}

const char* mimeOf(const std::string& name) {
    std::string ext = extensionOf(name);
    for (const Mime& m : kMime)
        if (ext == m.ext) return m.type;
    // Unlisted or absent extensions go out as plain bytes, which browsers usually download instead
    // of showing.
    return "application/octet-stream";
}

// Makes text fit for both element content and quoted attributes, hence the two quote characters.
std::string htmlEscape(const std::string& s) {
    std::string out;
    for (char ch : s) {
        switch (ch) {
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '&': out += "&amp;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&#39;"; break;
        default: out += ch;
        }
    }
    return out;
}

// Encodes one path segment byte by byte, so a space becomes %20. A slash is encoded too, so
// callers add their own separators.
std::string urlEncode(const std::string& s) {
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    // Reading the bytes as unsigned keeps ch >> 4 between 0 and 15, a valid index into hex.
    for (unsigned char ch : s) {
        if (std::isalnum(ch) || std::strchr("-._~", ch)) {
            out += static_cast<char>(ch);
        } else {
            out += '%';
            out += hex[ch >> 4];
            out += hex[ch & 15];
        }
    }
    return out;
}

// Sends a small, complete response in one write. For HEAD the body is left out, but Content-Length
// still gives the size a GET would receive.
void reply(mgk::Conn* c, int status, const char* reason, const std::string& headers, const std::string& body,
           bool head) {
    std::string text = "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\nDate: " +
                       mgk::httpDate(time(nullptr)) + "\r\n" + headers +
                       "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
    if (!head) text += body;
    c->pub.status_code = status;
    mg_write(&c->pub, text.data(), text.size());
}

// Builds the whole page in memory. Its links are relative, so it relies on serveStatic having
// redirected paths that lack the final slash.
void listDirectory(mgk::Conn* c, const std::string& dir, bool head) {
    DIR* d = opendir(dir.c_str());
    if (!d) {
        mgk::sendError(c, 404, "Not Found");
        return;
    }
    struct Entry {
        std::string name;
        bool isDir;
        long long size;
        time_t mtime;
    };
    std::vector<Entry> entries;
    while (dirent* e = readdir(d)) {
        std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        struct stat st {};
        // stat follows symbolic links, so a link to a directory is listed as a directory, while a
        // dangling link or an entry deleted since readdir is left out.
        if (stat((dir + "/" + name).c_str(), &st) != 0) continue;
        entries.push_back({name, S_ISDIR(st.st_mode), static_cast<long long>(st.st_size), st.st_mtime});
    }
    closedir(d);
    // Directories come first; within each group names are compared byte by byte, so "Z" sorts
    // before "a".
    std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
        return a.isDir != b.isDir ? a.isDir : a.name < b.name;
    });
    std::string title = htmlEscape(c->path);
    std::string body = "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>Index of " + title +
                       "</title></head><body><h1>Index of " + title +
                       "</h1><table><tr><th>Name</th><th>Modified</th><th>Size</th></tr>\n";
    // The root has no parent to link to.
    if (c->path != "/") body += "<tr><td><a href=\"../\">../</a></td><td></td><td></td></tr>\n";
    for (const Entry& e : entries) {
        char when[32];
        struct tm tm {};
        // Times are shown in UTC, independent of the server's time zone.
        gmtime_r(&e.mtime, &tm);
        strftime(when, sizeof when, "%Y-%m-%d %H:%M", &tm);
        std::string shown = htmlEscape(e.name) + (e.isDir ? "/" : "");
        // The same name is encoded twice for two contexts: percent-encoded in the link,
        // HTML-escaped in the visible text.
        body += "<tr><td><a href=\"" + urlEncode(e.name) + (e.isDir ? "/" : "") + "\">" + shown + "</a></td><td>" +
                when + "</td><td>" + (e.isDir ? std::string("-") : std::to_string(e.size)) + "</td></tr>\n";
    }
    body += "</table></body></html>\n";
    reply(c, 200, "OK", "Content-Type: text/html; charset=utf-8\r\n", body, head);
}

// Sends an opened file (st its status); the file is closed once it is sent.
void sendOpenFile(mgk::Conn* c, int fd, const struct stat& st, const std::string& file, bool head) {
    // Takes ownership of fd. Size and date come from the status of the open descriptor, and
    // Content-Length fixes how many bytes pumpFile must deliver.
    std::string text = "HTTP/1.1 200 OK\r\nDate: " + mgk::httpDate(time(nullptr)) +
                       "\r\nLast-Modified: " + mgk::httpDate(st.st_mtime) + "\r\nContent-Type: " + mimeOf(file) +
                       "\r\nContent-Length: " + std::to_string(st.st_size) + "\r\n\r\n";
    c->pub.status_code = 200;
    mg_write(&c->pub, text.data(), text.size());
    // With no body to send, the descriptor is closed at once and the connection's file fields stay
    // untouched.
    if (head || st.st_size == 0) {
        close(fd);
        return;
    }
    // From here the connection owns the descriptor, and closeFile releases it. The headers are
    // written before the first pump, so they precede the file's bytes.
    c->fileFd = fd;
    c->fileLeft = static_cast<uint64_t>(st.st_size);
    mgk::pumpFile(c);
}

void sendFile(mgk::Conn* c, const std::string& file, bool head) {
    int fd = open(file.c_str(), O_RDONLY);
    struct stat st {};
    // The check is made on the opened descriptor, not the path, so the file examined is the one
    // sent even if the name is replaced meanwhile.
    if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        if (fd >= 0) close(fd);
        mgk::sendError(c, 404, "Not Found");
        return;
    }
    sendOpenFile(c, fd, st, file, head);
}

}  // namespace

namespace mgk {

// May be called repeatedly or with no file open: -1 marks the absence of a descriptor, so a second
// call does not close a number the system may have reused.
void closeFile(Conn* c) {
    if (c->fileFd >= 0) close(c->fileFd);
    c->fileFd = -1;
    c->fileLeft = 0;
}

void pumpFile(Conn* c) {
    std::vector<char> slice(kFileSlice);
    // Refills only while less than one slice is waiting, so memory use does not grow with the
    // file. A read adds at most one slice, which keeps the buffer below two slices after each
    // append.
    while (c->fileFd >= 0 && c->fileLeft > 0 && iobuf_length(&c->send) < kFileSlice) {
        // Limiting the read to fileLeft means a file that grows during sending still yields just
        // the number of bytes announced.
        ssize_t n = read(c->fileFd, slice.data(), static_cast<size_t>(std::min<uint64_t>(kFileSlice, c->fileLeft)));
        if (n <= 0) {
            // The file shrank under us: the reply cannot be completed, so the connection ends.
            closeFile(c);
            c->flags |= CF_CLOSE_AFTER_SEND;
            return;
        }
        iobuf_append(&c->send, slice.data(), static_cast<size_t>(n));
        c->fileLeft -= static_cast<uint64_t>(n);
    }
    // The descriptor is released once the last byte is buffered, without waiting for it to reach
    // the client.
    if (c->fileLeft == 0) closeFile(c);
}

void serveStatic(Conn* c) {
    Server* s = serverOf(c->server);
    bool head = c->method == "HEAD";
    if (c->method != "GET" && !head) {
        sendError(c, 405, "Method Not Allowed", "Allow: GET, HEAD\r\n");
        return;
    }
    std::string root = *option(s, "document_root");
    while (root.size() > 1 && root.back() == '/') root.pop_back();
    // Trailing slashes are stripped from the root and from the result: root "/srv/www/" with path
    // "/docs/" gives "/srv/www/docs". The size test stops the stripping at the root, so "/" maps
    // to the root itself.
    std::string path = root + c->path;
    while (path.size() > root.size() && path.back() == '/') path.pop_back();
    // Open first: a file, the common case, then needs no second look-up of its path.
    int fd = open(path.c_str(), O_RDONLY);
    struct stat st {};
    if (fd < 0 || fstat(fd, &st) != 0) {
        if (fd >= 0) close(fd);
        sendError(c, 404, "Not Found");
        return;
    }
    if (!S_ISDIR(st.st_mode)) {
        // Devices, sockets and other special files get the same 404 as a missing name.
        if (S_ISREG(st.st_mode)) {
            sendOpenFile(c, fd, st, path, head);
        } else {
            close(fd);
            sendError(c, 404, "Not Found");
        }
        return;
    }
    // A directory is read by path further on, so its descriptor is not needed.
    close(fd);
    // Without the final slash a browser would resolve the link "a.txt" on the page for /docs to
    // /a.txt instead of /docs/a.txt. The query survives the redirect: /docs?x=1 becomes
    // /docs/?x=1.
    if (c->path.back() != '/') {
        std::string location = "Location: " + c->path + "/" + (c->query.empty() ? "" : "?" + c->query) + "\r\n";
        reply(c, 301, "Moved Permanently", location, "", head);
        return;
    }
    const std::string& list = *option(s, "index_files");
    size_t start = 0;
    // For "index.html,index.htm" (20 characters) the names end at 10 and 20, and start becomes 11
    // and then 21, which ends the loop. An empty list makes one pass with an empty name, which is
    // skipped.
    while (start <= list.size()) {
        size_t end = list.find(',', start);
        if (end == std::string::npos) end = list.size();
        std::string name = list.substr(start, end - start);
        start = end + 1;
        // A name holding a slash is ignored, so an index file comes from the requested directory
        // itself.
        if (name.empty() || name.find('/') != std::string::npos) continue;
        std::string ext = extensionOf(name);
        if (std::find(std::begin(kScriptExts), std::end(kScriptExts), ext) != std::end(kScriptExts)) continue;
        struct stat ist {};
        // The first listed name that is a regular file wins, so the order of the option is the
        // order of preference.
        if (stat((path + "/" + name).c_str(), &ist) == 0 && S_ISREG(ist.st_mode)) {
            sendFile(c, path + "/" + name, head);
            return;
        }
    }
    // Reached only when no index file matched. Any value other than exactly "yes" leaves listings
    // off and gives 403.
    if (*option(s, "enable_directory_listing") == "yes") listDirectory(c, path, head);
    else sendError(c, 403, "Forbidden");
}

}  // namespace mgk
