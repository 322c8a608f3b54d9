// The web handlers' reply vocabulary: the header table indexed by HTTP_HEADER, the
// reply-header builder HttpHeader, HTTP dates, content types by file type, and the
// request inspectors (method, Content-Type, Accept, header lookup, query arguments).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct mg_connection;

enum HTTP_HEADER : int {
    HTTP_NONE = 0,
    HTTP_GET = 1, HTTP_POST, HTTP_PUT, HTTP_DELETE, HTTP_HEAD, HTTP_OPTIONS,
    HTTP_EOL_METHODS = 7,
    HTTP_200_OK = 8, HTTP_400_BAD_REQUEST, HTTP_404_NOT_FOUND, HTTP_405_METHOD_NOT_ALLOWED, HTTP_406_NOT_ACCEPTABLE,
    HTTP_415_UNSUPPORTED_MEDIA_TYPE, HTTP_500_INTERNAL_SERVER_ERROR,
    HTTP_EOL_STATUS = 15,
    HTTP_CONTENT_TYPE = 16,
    HTTP_TEXT_PLAIN = 17, HTTP_TEXT_HTML, HTTP_XHTML_XML, HTTP_APPLICATION_JSON, HTTP_IMAGE_GIF, HTTP_IMAGE_JPEG,
    HTTP_IMAGE_TIF, HTTP_IMAGE_PNG, HTTP_IMAGE_BMP, HTTP_IMAGE_SVG,
    HTTP_EOL_TYPES = 27,
    HTTP_DATE = 28, HTTP_CACHE_CONTROL, HTTP_LAST_MODIFIED, HTTP_EXPIRES, HTTP_MIME_VERSION,
    HTTP_END = 33,
    HTTP_PRAGMA = 34, HTTP_ACCESS_CONTROL_ALLOW_ORIGIN, HTTP_204_NO_CONTENT, HTTP_503_SERVER_BUSY, HTTP_SERVER,
    HTTP_TRANSFER_ENCODING,
    HTTP_403_FORBIDDEN = 40,
    HTTP_HEADER_COUNT = 41,
};

extern const char* const httpHeaderStrings[HTTP_HEADER_COUNT];
extern const char* const webDAY[7];
extern const char* const webMONTH[12];

struct HTTP_HEADER_MAP {
    HTTP_HEADER type;
    std::string value;
};

class HttpHeader {
public:
    // The status entry {status, ""} and content length 0.
    explicit HttpHeader(HTTP_HEADER status);
    // Appends {type, text}; a null text is "".
    void AddHeader(HTTP_HEADER type, const char* text);
    int InArgList(HTTP_HEADER type) const;
    // The first such entry's value, or "".
    const char* GetHeaderVal(HTTP_HEADER type) const;
    // The first entry with low <= type < high, or {0, ""}.
    HTTP_HEADER_MAP GetFirstBetween(HTTP_HEADER low, HTTP_HEADER high) const;
    // The header text in its fixed order (status line; Date, Server, Transfer-Encoding,
    // Access-Control-Allow-Origin, Pragma, Cache-Control, Expires; Content-Type;
    // Last-Modified, MIME-Version; Content-Length unless the status is 204; empty line).
    std::string GenerateHeaderString() const;
    std::string GenerateHeaderString(uint32_t contentLength);

private:
    std::vector<HTTP_HEADER_MAP> list_;
    uint32_t contentLength_ = 0;
};

// The current time as an HTTP date: "Sun, 05 Jan 2025 09:05:07 GMT".
std::string GetTimeNow();
// "jpg" is taken as "jpeg"; the first index 16..26 whose text contains the text; 17 when
// none does ("png" 24, "jpeg" 22, "json" 20, "html" 18, "bmp" 25, "" 16).
HTTP_HEADER ContentStringToType(const char* text);
// 1..6 for GET, POST, PUT, DELETE, HEAD, OPTIONS (exact case); 0 otherwise.
HTTP_HEADER HttpMethod(const mg_connection* conn);
// The first request header of that name (any case), or null.
const char* GetHttpHeaderValue(const mg_connection* conn, const char* name);
// The index 0..32 whose text equals that header's value, 0 when none or missing.
HTTP_HEADER GetHttpHeaderEnum(const mg_connection* conn, const char* name);
// 1 when the request's Content-Type equals the table text of type exactly.
int HttpContentTypeContains(const mg_connection* conn, HTTP_HEADER type);
// 1 when the request carries an Accept header and type is below 38.
int HttpAccepts(const mg_connection* conn, HTTP_HEADER type);
// The query's key=value pairs (pieces that do not split into two are skipped); the
// number of keys, 0 without a query.
int HttpParseArguments(const mg_connection* conn, std::vector<std::string>& keys, std::vector<std::string>& values);
// The query's pieces cut at "&" and then at "=", empty pieces dropped.
void SplitQuery(const char* query, std::vector<std::string>& keys, std::vector<std::string>& values);
