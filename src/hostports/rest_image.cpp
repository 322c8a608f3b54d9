/*
 * Answers an HTTP image request by calling the image server directly and collecting its result
 * from globals. Tx_RestImage stores the buffer, its length and its ownership; RestGetImageAPI
 * reads them as soon as the server call returns, so the hand-over must have happened by then. The
 * globals hold a single result, so pImageRequested turns further requests away until the reply is
 * sent and the globals are cleared. CWebImageRequest is separate from this path and parses a wider
 * set of keys into its own fields.
 */
#include "hostports/rest_image.h"

#include <taskLib.h>

#include <cstdlib>
#include <cstring>

#include <web/mongoose.h>

#include "hostports/http_header.h"
#include "hostports/image_server.h"
#include "hostports/web_server.h"
#include "runtime/debug_log.h"
#include "runtime/strings_util.h"

int pImageRequested;
int answeredback;
uint8_t* ImageData;
uint32_t ImageLength;
int FreeImgMem;
int g_DebugRESTImageAPI;

namespace {

// In VxWorks a larger number means a lower priority, so 69 gives way to tasks that 57 would hold
// back.
constexpr int kYieldPriority = 69;   // below the reader and the image task
constexpr int kHttpPriority = 57;

// Matches anywhere in the text, so keys and values in ParseRestImageQuery need only contain the
// word, and the order of the tests decides when several fit.
bool has(const std::string& s, const char* word) { return s.find(word) != std::string::npos; }

}  // namespace

REST_IMAGE_QUERY ParseRestImageQuery(const char* query) {
    REST_IMAGE_QUERY q;
    std::vector<std::string> keys, values;
    SplitQuery(query, keys, values);
    for (size_t i = 0; i < keys.size(); ++i) {
        const std::string& k = keys[i];
        const std::string& v = values[i];
        if (has(k, "format")) {
            // A value without lower-case "png" selects JPEG; leaving the key out keeps the PNG
            // default.
            q.format = has(v, "png") ? 1 : 0;
        } else if (has(k, "decimate")) {
            // The digits are tried from 0 to 3 and the first one found wins: "2" gives 2, "10"
            // gives 0, and "5" falls through to 1.
            q.scale = has(v, "0") ? 0 : has(v, "1") ? 1 : has(v, "2") ? 2 : has(v, "3") ? 3 : 1;
        } else if (has(k, "compressed")) {
            q.compressed = has(v, "1") ? 1 : 0;
        } else if (has(k, "type")) {
            if (has(v, "last")) q.choice = 0;
            else if (has(v, "noread")) q.choice = 1;
            else if (has(v, "goodread")) q.choice = 2;
        } else if (has(k, "uid")) {
            // Read as hexadecimal, so "1A" is 26. Text that is not a number gives 0, which
            // RestGetImageAPI takes as no id.
            q.uid = static_cast<uint32_t>(std::strtoul(v.c_str(), nullptr, 16));
        } else if (has(k, "quality")) {
            // Passed on without a range check. A value without digits gives 0, not the default of
            // 95.
            q.quality = static_cast<uint32_t>(std::strtol(v.c_str(), nullptr, 10));
        }
    }
    return q;
}

// Keeps the pointer without copying, so the buffer must stay valid until RestGetImageAPI has
// written it. A nonzero freeIt hands over ownership, and the buffer must then come from malloc, as
// it is released with std::free.
int Tx_RestImage(uint32_t length, uint8_t* data, uint8_t, uint8_t freeIt) {
    FreeImgMem = freeIt;
    ImageData = data;
    ImageLength = length;
    answeredback = 1;
    if (g_DebugRESTImageAPI)
        DebugWndMsg(DBG_NO_REPEAT_CHECK | DBG_INFO, "Image base=%p size=%d freeit=%d converted\n",
                    static_cast<void*>(data), static_cast<int>(length), freeIt);
    return 1;
}

int RestGetImageAPI(mg_connection* conn) {
    if (pImageRequested) {
        ReplyWithStatus(conn, HTTP_503_SERVER_BUSY);
        return 0;
    }
    pImageRequested = 1;
    // Task id 0 means the calling task, which lowers its own priority for the time the image is
    // being made.
    if (IsBksvrPrioInRun()) taskPrioritySet(0, kYieldPriority);
    answeredback = 0;
    REST_IMAGE_QUERY q = ParseRestImageQuery(conn->query_string);
    // A nonzero uid overrides the type key.
    uint32_t choice = q.uid ? SERVE_IMAGE_BY_ID : q.choice;
    if (g_DebugRESTImageAPI)
        DebugWndMsg(DBG_NO_REPEAT_CHECK | DBG_INFO,
                    "Image requested scale %d format %d decimate %d whichone %d compressed %d uid %d quality %f\n",
                    static_cast<int>(q.scale), static_cast<int>(q.format), 0, static_cast<int>(choice),
                    static_cast<int>(q.compressed), static_cast<int>(q.uid), static_cast<double>(q.quality));
    BksvrProcessImgServeNow(q.scale, q.format, 0, choice, q.compressed, q.uid, q.quality);

    // The length is 0 at start-up and reset after each request, so it is still 0 here if the
    // server handed nothing over, and the client gets 204.
    if (ImageLength) {
        HttpHeader h(HTTP_200_OK);
        std::string now = GetTimeNow();
        h.AddHeader(HTTP_DATE, now.c_str());
        h.AddHeader(HTTP_SERVER, "Mongoose");
        h.AddHeader(HTTP_PRAGMA, "no-cache");
        h.AddHeader(HTTP_CACHE_CONTROL, "no-cache");
        h.AddHeader(HTTP_ACCESS_CONTROL_ALLOW_ORIGIN, "*");
        h.AddHeader(q.format ? HTTP_IMAGE_PNG : HTTP_IMAGE_JPEG, "");
        h.AddHeader(HTTP_LAST_MODIFIED, now.c_str());
        h.AddHeader(HTTP_EXPIRES, "Sun, 17 Jan 2038 19:14:07 GMT");
        h.AddHeader(HTTP_MIME_VERSION, "1.0");
        std::string head = h.GenerateHeaderString(ImageLength);
        // Header and image go out in two writes, which avoids copying the image into the header
        // string.
        mg_write_immediate(conn, head.data(), head.size());
        mg_write_immediate(conn, ImageData, ImageLength);
        if (FreeImgMem) {
            if (g_DebugRESTImageAPI)
                DebugWndMsg(DBG_NO_REPEAT_CHECK | DBG_INFO, "Image sent free ImageData %p length %d\n",
                            static_cast<void*>(ImageData), static_cast<int>(ImageLength));
            std::free(ImageData);
        }
    } else {
        ReplyWithStatus(conn, HTTP_204_NO_CONTENT);
        // A hand-over of length 0 may still carry a buffer to release; free accepts null.
        if (FreeImgMem) std::free(ImageData);
    }
    // Cleared so that the next request cannot pick up this image. The busy flag goes last, since
    // dropping it earlier would admit a request while the old result is still in place.
    ImageData = nullptr;
    FreeImgMem = 0;
    ImageLength = 0;
    pImageRequested = 0;
    JovElapsedTimeWrapper(&g_Web_Stop, &g_Web_Start);
    if (MGDebugEnabled)
        DebugWndMsg(DBG_NO_REPEAT_CHECK | DBG_INFO, "Image API elapsed time %ld.%06ld\n",
                    static_cast<long>(g_Web_Stop.seconds), static_cast<long>(g_Web_Stop.useconds));
    // Runs whether or not the priority was lowered above, so the task leaves at 57 in both cases.
    taskPrioritySet(0, kHttpPriority);
    return 1;
}

CWebImageRequest::CWebImageRequest() : uid(0) { Reset(); }

// Leaves uid and sid alone, which is why the constructor sets uid itself. Since Init starts with
// this call, an object used again keeps its earlier uid and sid when the new query lacks those
// keys.
void CWebImageRequest::Reset() {
    imageA = imageB = 1;
    type = "last";
    index = 0;
    format = "png";
    graphics = passFailBorder = 0;
    // The -1 tells a dimension that the query did not name from an explicit 0.
    left = right = top = bottom = width = height = maxwidth = maxheight = -1;
    zoom = 1;
    bid = 0;
    decimate = 0;
    opt = 0;
}

void CWebImageRequest::Init(const std::vector<std::string>& keys, const std::vector<std::string>& values) {
    Reset();
    auto dec = [](const std::string& v) { return static_cast<int>(std::strtol(v.c_str(), nullptr, 10)); };
    struct IntKey {
        const char* key;
        int CWebImageRequest::*field;
    };
    // Pairs each plain decimal key with its member, so that a new integer key needs one more row
    // and no further branch.
    static const IntKey kInts[] = {
        {"uid", &CWebImageRequest::uid},       {"opt", &CWebImageRequest::opt},
        {"index", &CWebImageRequest::index},   {"left", &CWebImageRequest::left},
        {"right", &CWebImageRequest::right},   {"top", &CWebImageRequest::top},
        {"bottom", &CWebImageRequest::bottom}, {"width", &CWebImageRequest::width},
        {"height", &CWebImageRequest::height}, {"maxwidth", &CWebImageRequest::maxwidth},
        {"maxheight", &CWebImageRequest::maxheight}, {"zoom", &CWebImageRequest::zoom},
        {"decimate", &CWebImageRequest::decimate},
    };
    // Stops at the shorter list, so a key without a value is ignored. Keys must match exactly
    // here, and a repeated key overwrites the earlier value.
    for (size_t i = 0; i < keys.size() && i < values.size(); ++i) {
        const std::string& k = keys[i];
        const std::string& v = values[i];
        if (k == "image") {
            // "12.3" gives 12 and 3. Without a dot, "12" gives 12 and the second number defaults
            // to 1.
            size_t dot = v.find('.');
            imageA = dec(v.substr(0, dot));
            imageB = dot == std::string::npos ? 1 : dec(v.substr(dot + 1));
        } else if (k == "sid") {
            sid = v;
        } else if (k == "type") {
            type = v;
        } else if (k == "format") {
            format = v;
            ToLower(format);
        } else if (k == "graphics") {
            graphics = v == "on";
        } else if (k == "passfailborder") {
            passFailBorder = v == "on";
        } else if (k == "bid") {
            // Base 0 lets the prefix choose the number system: "0x1F" is 31, "010" is octal 8 and
            // "10" is ten.
            bid = std::strtoull(v.c_str(), nullptr, 0);
        } else {
            // A key not in the table changes nothing. Here uid is decimal, so "10" means 10, while
            // ParseRestImageQuery reads the same text as 16.
            for (const IntKey& e : kInts)
                if (k == e.key) this->*e.field = dec(v);
        }
    }
}
