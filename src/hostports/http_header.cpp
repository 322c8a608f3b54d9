/*
 * Builds the header block of HTTP/1.1 replies and reads the request data that mongoose has parsed.
 * Enum values index httpHeaderStrings directly, and several searches run over a range of them, so
 * the table and the HTTP_HEADER enum must keep the same order. A reply starts with its status,
 * collects entries through AddHeader, and is turned into text by GenerateHeaderString. The request
 * helpers go the other way, from text in the connection to an enum value or to key and value
 * lists.
 */
#include "hostports/http_header.h"

#include <cstring>
#include <ctime>

#include <web/mongoose.h>

#include "runtime/strings_util.h"

// Entries 24 and 36 are the standard texts: a PNG is sent as raw bytes, and a status
// line carries its code.
const char* const httpHeaderStrings[HTTP_HEADER_COUNT] = {
    "",
    "GET", "POST", "PUT", "DELETE", "HEAD", "OPTIONS",
    "EOL",
    "200 OK", "400 Bad Request", "404 Not Found", "405 Method Not Allowed", "406 Not Acceptable",
    "415 Unsupported Media Type", "500 Internal Server Error",
    "EOL",
    "Content-Type: ",
    "text/plain", "text/html", "application/xhtml+xml", "application/json", "image/gif", "image/jpeg", "image/tif",
    "image/png", "image/x-ms-bmp", "image/svg+xml",
    "EOL",
    "Date: ", "Cache-Control: ", "Last-Modified: ", "Expires: ", "MIME-Version: ",
    "end",
    "Pragma: ", "Access-Control-Allow-Origin: ", "204 No Content", "503 Server Is Busy", "Server: ",
    "Transfer-Encoding: ",
    "403 Forbidden",
};

const char* const webDAY[7] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
const char* const webMONTH[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                  "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// The status is the first entry of the list; GenerateHeaderString relies on finding it at the
// front.
HttpHeader::HttpHeader(HTTP_HEADER status) { list_.push_back({status, ""}); }

// Entries are appended without a check for duplicates. The lookups stop at the first match, so a
// second entry of the same type has no effect on the reply.
void HttpHeader::AddHeader(HTTP_HEADER type, const char* text) { list_.push_back({type, text ? text : ""}); }

int HttpHeader::InArgList(HTTP_HEADER type) const {
    for (const auto& e : list_)
        if (e.type == type) return 1;
    return 0;
}

// The pointer refers to the stored string, so it must not be kept across a later AddHeader.
const char* HttpHeader::GetHeaderVal(HTTP_HEADER type) const {
    for (const auto& e : list_)
        if (e.type == type) return e.value.c_str();
    return "";
}

// The range is half open: low is included, high is not.
HTTP_HEADER_MAP HttpHeader::GetFirstBetween(HTTP_HEADER low, HTTP_HEADER high) const {
    for (const auto& e : list_)
        if (e.type >= low && e.type < high) return e;
    return {HTTP_NONE, ""};
}

std::string HttpHeader::GenerateHeaderString() const {
    HTTP_HEADER status = list_.front().type;
    std::string s = "HTTP/1.1 ";
    s += httpHeaderStrings[status];
    s += "\r\n";
    // Writes a line only for a type that was added, so the reply follows the fixed order below and
    // not the order of the AddHeader calls.
    auto line = [&](HTTP_HEADER type) {
        if (!InArgList(type)) return;
        s += httpHeaderStrings[type];
        s += GetHeaderVal(type);
        s += "\r\n";
    };
    for (HTTP_HEADER t : {HTTP_DATE, HTTP_SERVER, HTTP_TRANSFER_ENCODING, HTTP_ACCESS_CONTROL_ALLOW_ORIGIN, HTTP_PRAGMA,
                          HTTP_CACHE_CONTROL, HTTP_EXPIRES})
        line(t);
    s += httpHeaderStrings[HTTP_CONTENT_TYPE];
    // The content type is an entry whose type itself is the information; its value is not used.
    HTTP_HEADER_MAP type = GetFirstBetween(HTTP_TEXT_PLAIN, HTTP_EOL_TYPES);
    if (type.type != HTTP_NONE) s += httpHeaderStrings[type.type];
    s += "\r\n";
    line(HTTP_LAST_MODIFIED);
    line(HTTP_MIME_VERSION);
    // A 204 reply has no body, and so no length.
    if (status != HTTP_204_NO_CONTENT) s += "Content-Length: " + std::to_string(contentLength_) + "\r\n";
    // The empty line ends the header block; the body follows it.
    s += "\r\n";
    return s;
}

std::string HttpHeader::GenerateHeaderString(uint32_t contentLength) {
    // The length stays in the object, so a later call without an argument writes it again.
    contentLength_ = contentLength;
    return GenerateHeaderString();
}

std::string GetTimeNow() {
    time_t now = time(nullptr);
    struct tm tm {};
    gmtime_r(&now, &tm);
    char text[40];
    // Time 0 gives "Thu, 01 Jan 1970 00:00:00 GMT", 29 characters.
    snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d GMT", webDAY[tm.tm_wday % 7], tm.tm_mday,
             webMONTH[tm.tm_mon % 12], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
    return text;
}

HTTP_HEADER ContentStringToType(const char* text) {
    if (!text) return HTTP_TEXT_PLAIN;
    // The table spells this type "image/jpeg", which does not contain "jpg".
    if (std::strcmp(text, "jpg") == 0) text = "jpeg";
    // The first entry containing the text wins: "html" gives text/html, although
    // application/xhtml+xml further on contains it too.
    for (int i = HTTP_CONTENT_TYPE; i <= HTTP_IMAGE_SVG; ++i)
        if (std::strstr(httpHeaderStrings[i], text)) return static_cast<HTTP_HEADER>(i);
    return HTTP_TEXT_PLAIN;
}

HTTP_HEADER HttpMethod(const mg_connection* conn) {
    if (!conn || !conn->request_method) return HTTP_NONE;
    for (int i = HTTP_GET; i <= HTTP_OPTIONS; ++i)
        if (std::strcmp(conn->request_method, httpHeaderStrings[i]) == 0) return static_cast<HTTP_HEADER>(i);
    return HTTP_NONE;
}

// Returns the connection's own pointer, not a copy, or null when the header is absent.
const char* GetHttpHeaderValue(const mg_connection* conn, const char* name) {
    if (!conn || !name) return nullptr;
    for (int i = 0; i < conn->num_headers; ++i)
        if (StringIEqual(conn->http_headers[i].name, name)) return conn->http_headers[i].value;
    return nullptr;
}

HTTP_HEADER GetHttpHeaderEnum(const mg_connection* conn, const char* name) {
    const char* value = GetHttpHeaderValue(conn, name);
    if (!value) return HTTP_NONE;
    for (int i = 0; i <= HTTP_MIME_VERSION; ++i)
        if (std::strcmp(value, httpHeaderStrings[i]) == 0) return static_cast<HTTP_HEADER>(i);
    return HTTP_NONE;
}

int HttpContentTypeContains(const mg_connection* conn, HTTP_HEADER type) {
    const char* value = GetHttpHeaderValue(conn, "Content-Type");
    // The whole value must match, so "application/json; charset=utf-8" does not count as
    // application/json.
    return value && type >= 0 && type < HTTP_HEADER_COUNT && std::strcmp(value, httpHeaderStrings[type]) == 0;
}

int HttpAccepts(const mg_connection* conn, HTTP_HEADER type) {
    return GetHttpHeaderValue(conn, "Accept") && type < HTTP_SERVER ? 1 : 0;
}

void SplitQuery(const char* query, std::vector<std::string>& keys, std::vector<std::string>& values) {
    std::vector<std::string> params, pair;
    StringSplit(params, query ? query : "", "&", false);
    for (const std::string& p : params) {
        if (p.empty()) continue;
        StringSplit(pair, p.c_str(), "=", false);
        // Empty pieces are dropped before counting: "a=1" gives two and is kept, while "a=" gives
        // one and "a=1=2" three, and both are skipped. Keys and values therefore grow in step, and
        // the same index pairs them.
        std::vector<std::string> pieces;
        for (const std::string& x : pair)
            if (!x.empty()) pieces.push_back(x);
        if (pieces.size() != 2) continue;
        keys.push_back(pieces[0]);
        values.push_back(pieces[1]);
    }
}

int HttpParseArguments(const mg_connection* conn, std::vector<std::string>& keys, std::vector<std::string>& values) {
    if (!conn || !conn->query_string) return 0;
    SplitQuery(conn->query_string, keys, values);
    // SplitQuery appends, so entries the caller already had in keys are counted as well.
    return static_cast<int>(keys.size());
}
