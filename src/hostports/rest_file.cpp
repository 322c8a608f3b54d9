/*
 * Serves file requests over HTTP by mapping the URI to a path below the web root and then listing,
 * sending, storing or removing what is there. Rest_File is the entry: it has RestFilePath check
 * the URI, applies the account rule to writes, and touches the file system after both have passed.
 * The method then picks a handler, which sends the reply itself, either as a bare status or
 * through replyText with header and body in one block.
 */
#include "hostports/rest_file.h"

#include <dirent.h>
#include <stdio.h>
#include <sys/stat.h>

#include <cstring>

#include <web/mongoose.h>

#include "hostports/http_header.h"
#include "hostports/web_server.h"

namespace {

constexpr size_t kPrefixLength = 12;   // "/api/v1/file"

std::string jsonEscape(const char* s) {
    std::string out;
    for (const char* p = s; *p; ++p) {
        // Where char is signed, a byte from 0x80 up would be negative and fall into the control
        // character branch without this cast.
        auto ch = static_cast<unsigned char>(*p);
        if (ch == '"' || ch == '\\') {
            out += '\\';
            out += static_cast<char>(ch);
        } else if (ch < 0x20) {
            char esc[8];
            snprintf(esc, sizeof esc, "\\u%04x", ch);
            out += esc;
        } else {
            out += static_cast<char>(ch);
        }
    }
    return out;
}

// A directory that exists but cannot be opened counts as no directory here.
bool isDirectory(const std::string& path) {
    DIR* d = opendir(path.c_str());
    if (!d) return false;
    closedir(d);
    return true;
}

bool isFile(const std::string& path) {
    FILE* f = fopen(path.c_str(), "r");
    if (!f) return false;
    fclose(f);
    return true;
}

void replyText(mg_connection* conn, HttpHeader& h, const std::string& body) {
    // The header is built from the body's size before the two are joined. Sizes, not terminators,
    // set the length, so a file with zero bytes in it is sent whole.
    std::string text = h.GenerateHeaderString(static_cast<uint32_t>(body.size()));
    text += body;
    mg_write_immediate(conn, text.data(), text.size());
}

// On false nothing has been sent, which leaves the caller free to send an error reply.
bool listDirectory(mg_connection* conn, const std::string& path) {
    std::string listing;
    if (!RestFileListing(path, &listing)) return false;
    HttpHeader h(HTTP_200_OK);
    h.AddHeader(HTTP_ACCESS_CONTROL_ALLOW_ORIGIN, "");
    h.AddHeader(HTTP_APPLICATION_JSON, "");
    h.AddHeader(HTTP_CACHE_CONTROL, "no-cache");
    replyText(conn, h, listing);
    return true;
}

bool readWhole(const std::string& path, std::string* bytes) {
    FILE* f = fopen(path.c_str(), "rb");
    if (!f) return false;
    char block[4096];
    size_t n;
    while ((n = fread(block, 1, sizeof block, f)) > 0) bytes->append(block, n);
    // fread returns 0 at the end of the file and on an error alike; ferror tells them apart, so a
    // partly read file is not reported as complete.
    bool ok = !ferror(f);
    fclose(f);
    return ok;
}

void getFile(mg_connection* conn, const std::string& path) {
    std::string bytes;
    if (!readWhole(path, &bytes)) {
        ReplyWithErrorStatus(conn);
        return;
    }
    HttpHeader h(HTTP_200_OK);
    std::string now = GetTimeNow();
    h.AddHeader(HTTP_ACCESS_CONTROL_ALLOW_ORIGIN, "*");
    // The reply type follows what the request names, JSON before HTML, and not the file's
    // extension; plain text is the default.
    HTTP_HEADER type = HTTP_TEXT_PLAIN;
    if (HttpContentTypeContains(conn, HTTP_APPLICATION_JSON)) type = HTTP_APPLICATION_JSON;
    else if (HttpContentTypeContains(conn, HTTP_TEXT_HTML)) type = HTTP_TEXT_HTML;
    h.AddHeader(type, "");
    h.AddHeader(HTTP_CACHE_CONTROL, "no-cache");
    h.AddHeader(HTTP_DATE, now.c_str());
    h.AddHeader(HTTP_LAST_MODIFIED, now.c_str());
    h.AddHeader(HTTP_EXPIRES, "Sun, 17 Jan 2038 19:14:07 GMT");
    h.AddHeader(HTTP_MIME_VERSION, "1.0");
    replyText(conn, h, bytes);
}

void postFile(mg_connection* conn, const std::string& root, const std::string& path) {
    // Creates the folders from the top down. For root "/web" and path "/web/user/a/b.txt" it tries
    // "/web", "/web/user" and "/web/user/a". Results are ignored because a folder usually exists
    // already; a real failure shows up when the file is opened.
    for (size_t i = root.size(); i < path.size(); ++i)
        if (path[i] == '/' || path[i] == '\\') mkdir(path.substr(0, i).c_str(), 0777);
    FILE* f = fopen(path.c_str(), "wb");
    if (!f) {
        ReplyWithStatus(conn, HTTP_500_INTERNAL_SERVER_ERROR);
        return;
    }
    // An empty body is valid and leaves an empty file.
    bool ok = conn->content_len == 0 || fwrite(conn->content, 1, conn->content_len, f) == conn->content_len;
    // fclose writes out buffered data and can fail even when fwrite succeeded. It stands first in
    // the condition so that the file is closed after a failed write too.
    ok = fclose(f) == 0 && ok;
    if (!ok) {
        remove(path.c_str());   // no half-written file is left behind
        ReplyWithStatus(conn, HTTP_500_INTERNAL_SERVER_ERROR);
        return;
    }
    ReplyWithStatus(conn, HTTP_200_OK);
}

// A failed removal, a missing file included, is answered with 204 instead of an error status.
void deleteFile(mg_connection* conn, const std::string& path) {
    if (remove(path.c_str()) != 0) {
        ReplyWithStatus(conn, HTTP_204_NO_CONTENT);
        return;
    }
    HttpHeader h(HTTP_200_OK);
    h.AddHeader(HTTP_TEXT_PLAIN, "");
    h.AddHeader(HTTP_CACHE_CONTROL, "no-cache");
    replyText(conn, h, "");
}

}  // namespace

bool RestFilePath(const std::string& root, const char* uri, std::string* path, bool* inUserFolder) {
    *inUserFolder = false;
    // Tests the length of the prefix but not its text, so the caller must pass a URI that was
    // already matched to this API.
    if (!uri || std::strlen(uri) < kPrefixLength) return false;
    std::string rest = uri + kPrefixLength;
    if (!rest.empty() && rest[0] != '/') return false;   // "/api/v1/files" is not below the root
    if (rest.find('\\') != std::string::npos) return false;
    size_t start = 1;
    // Checks the path one segment at a time: "/a/../b" is refused, while "/a..b" passes because
    // the dots are only part of a name. An empty rest skips the loop and yields the root itself.
    // The <= lets a trailing slash produce a last, empty segment.
    while (start <= rest.size()) {
        size_t end = rest.find('/', start);
        if (end == std::string::npos) end = rest.size();
        if (rest.compare(start, end - start, "..") == 0 && end - start == 2) return false;
        start = end + 1;
    }
    // The closing slash keeps a folder whose name merely begins the same from matching. The strict
    // size test below leaves out the user folder itself, so without an account it cannot be
    // deleted.
    std::string user = std::string("/") + kWebUserFolder + "/";
    *inUserFolder = rest.size() > user.size() && rest.compare(0, user.size(), user) == 0;
    *path = root + rest;
    return true;
}

bool RestFileListing(const std::string& dir, std::string* text) {
    DIR* d = opendir(dir.c_str());
    if (!d) return false;
    std::string entries;
    while (dirent* e = readdir(d)) {
        if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
        struct stat st {};
        // An entry that cannot be examined, for example because it was just removed, is left out
        // without failing the listing.
        if (stat((dir + "/" + e->d_name).c_str(), &st) != 0) continue;
        bool isDir = S_ISDIR(st.st_mode);
        char entry[512];
        snprintf(entry, sizeof entry, "{\"name\":\"%s\",\"dir\":%s,\"size\":%lu}", jsonEscape(e->d_name).c_str(),
                 isDir ? "true" : "false", isDir ? 0ul : static_cast<unsigned long>(static_cast<uint32_t>(st.st_size)));
        // Depends on what has been written, not on the loop count, so skipped entries leave no
        // stray comma. An empty directory gives an empty array.
        if (!entries.empty()) entries += ", ";
        entries += entry;
    }
    closedir(d);
    *text = "{\"data\":[" + entries + "]}";
    return true;
}

// Returns 0 when the request is refused before the file system is touched, and 1 once it has been
// dispatched, even if the handler then replied with an error.
int Rest_File(mg_connection* conn) {
    const std::string root = g_MongooseWebServer ? g_MongooseWebServer->root : std::string();
    std::string path;
    bool inUser = false;
    // An empty root is refused first, because the joined path would otherwise start at the top of
    // the file system.
    if (root.empty() || !RestFilePath(root, conn->uri, &path, &inUser)) {
        ReplyWithStatus(conn, HTTP_400_BAD_REQUEST);
        return 0;
    }
    HTTP_HEADER method = HttpMethod(conn);
    if ((method == HTTP_POST || method == HTTP_DELETE) && !inUser && !WebAccountConfigured()) {
        // Without a login only the user's own folder may change.
        ReplyWithStatus(conn, HTTP_403_FORBIDDEN);
        return 0;
    }
    bool dir = isDirectory(path);
    bool file = !dir && isFile(path);
    switch (method) {
    case HTTP_GET:
        if (dir) {
            if (!listDirectory(conn, path)) ReplyWithErrorStatus(conn);
        } else if (file && HttpAccepts(conn, HTTP_TEXT_PLAIN)) {
            getFile(conn, path);
        } else if (HttpContentTypeContains(conn, HTTP_APPLICATION_JSON) && isDirectory(path)) {
            listDirectory(conn, path);
        } else {
            ReplyWithErrorStatus(conn);
        }
        break;
    case HTTP_POST: postFile(conn, root, path); break;
    case HTTP_DELETE: deleteFile(conn, path); break;
    default: ReplyWithErrorStatus(conn); break;
    }
    return 1;
}
