// The firmware's side of the web: the reply header vocabulary, the request inspectors,
// the REST queries and paths, the text check of the data channel, the channels' origin
// rule, the command bridge into port 9, and the image server's choice and encoding.
#include <gtest/gtest.h>

#include <png.h>

#include <cstdlib>
#include <cstring>
#include <regex>
#include <string>
#include <vector>

#include <web/mongoose.h>

#include "hostports/host_ports.h"
#include "hostports/http_header.h"
#include "hostports/image_server.h"
#include "hostports/rest_file.h"
#include "hostports/rest_image.h"
#include "hostports/web_callbacks.h"
#include "hostports/web_server.h"
#include "hostports/web_sockets.h"
#include "reader/image_task.h"
#include "runtime/event_flags.h"
#include "settings/boot_params.h"
#include "vx_test.h"

#include "ftp_peer.h"
#include "image_tools.h"

#include <climits>
#include <unistd.h>

#include <vx/io.h>

#include "board/net_drive.h"
#include "net/net.h"

namespace {

// A request as the kit hands it over.
struct FakeRequest {
    // Value-initialised, so num_headers starts at 0 and fields no test sets, such as the content,
    // stay null or zero.
    mg_connection conn{};
    // Only the pointers are stored, so the method, query and header strings must outlive the
    // request. The tests pass literals or table entries for that reason. Headers land in the order
    // given, and num_headers ends as their count.
    explicit FakeRequest(const char* method, std::vector<std::pair<const char*, const char*>> headers = {},
                         const char* query = nullptr) {
        conn.request_method = method;
        conn.uri = "/";
        conn.query_string = query;
        for (auto& h : headers) conn.http_headers[conn.num_headers++] = {h.first, h.second};
    }
};

TEST(HttpHeaderTest, HeaderTextInItsFixedOrder) {
    HttpHeader ok(HTTP_200_OK);
    ok.AddHeader(HTTP_TEXT_PLAIN, "");
    ok.AddHeader(HTTP_SERVER, "Mongoose");
    ok.AddHeader(HTTP_PRAGMA, "no-cache");
    ok.AddHeader(HTTP_CACHE_CONTROL, "no-cache");
    ok.AddHeader(HTTP_ACCESS_CONTROL_ALLOW_ORIGIN, "*");
    EXPECT_EQ(ok.GenerateHeaderString(0),
              "HTTP/1.1 200 OK\r\nServer: Mongoose\r\nAccess-Control-Allow-Origin: *\r\nPragma: no-cache\r\n"
              "Cache-Control: no-cache\r\nContent-Type: text/plain\r\nContent-Length: 0\r\n\r\n");

    // A second Date does not replace the first, and with no type added the Content-Type line is
    // still written, with an empty value. The length passed to GenerateHeaderString becomes
    // Content-Length, here 12.
    HttpHeader dates(HTTP_503_SERVER_BUSY);
    dates.AddHeader(HTTP_DATE, "first");
    dates.AddHeader(HTTP_DATE, "second");
    dates.AddHeader(HTTP_MIME_VERSION, "1.0");
    dates.AddHeader(HTTP_LAST_MODIFIED, "lm");
    EXPECT_EQ(dates.GenerateHeaderString(12), "HTTP/1.1 503 Server Is Busy\r\nDate: first\r\nContent-Type: \r\n"
                                              "Last-Modified: lm\r\nMIME-Version: 1.0\r\nContent-Length: 12\r\n\r\n");
    // A 204 carries its code and no length.
    EXPECT_EQ(HttpHeader(HTTP_204_NO_CONTENT).GenerateHeaderString(0),
              "HTTP/1.1 204 No Content\r\nContent-Type: \r\n\r\n");
    EXPECT_STREQ(httpHeaderStrings[HTTP_IMAGE_PNG], "image/png");
}

// An unknown extension falls back to text/plain, while an empty one gives HTTP_CONTENT_TYPE, so a
// caller can tell "no extension" from "not recognised".
TEST(HttpHeaderTest, ContentTypesAndDates) {
    struct Case {
        const char* text;
        HTTP_HEADER type;
    } const kCases[] = {{"png", HTTP_IMAGE_PNG},  {"jpg", HTTP_IMAGE_JPEG}, {"jpeg", HTTP_IMAGE_JPEG},
                        {"json", HTTP_APPLICATION_JSON}, {"html", HTTP_TEXT_HTML}, {"bmp", HTTP_IMAGE_BMP},
                        {"xyz", HTTP_TEXT_PLAIN}, {"", HTTP_CONTENT_TYPE}};
    for (const Case& c : kCases) EXPECT_EQ(ContentStringToType(c.text), c.type) << c.text;
    // Checks the shape of the date only: an English day name, a two-digit day, month name, year,
    // time and GMT. The time itself changes from run to run, so no exact text can be expected.
    std::regex rfc7231("(Sun|Mon|Tue|Wed|Thu|Fri|Sat), [0-3][0-9] (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) "
                       "[0-9]{4} [0-2][0-9]:[0-5][0-9]:[0-6][0-9] GMT");
    EXPECT_TRUE(std::regex_match(GetTimeNow(), rfc7231)) << GetTimeNow();
}

TEST(HttpHeaderTest, RequestInspectors) {
    // The name is in lower case and the value carries a charset, and HttpContentTypeContains
    // answers 0 for it, against 1 for the bare text/plain below. GetHttpHeaderValue finds the same
    // header whatever the case of its name.
    FakeRequest json("GET", {{"content-type", "application/json; charset=utf-8"}, {"Accept", "*/*"}});
    EXPECT_EQ(HttpContentTypeContains(&json.conn, HTTP_APPLICATION_JSON), 0);
    EXPECT_EQ(HttpAccepts(&json.conn, HTTP_IMAGE_GIF), 1);
    EXPECT_STREQ(GetHttpHeaderValue(&json.conn, "CONTENT-TYPE"), "application/json; charset=utf-8");
    FakeRequest plain("Post", {{"Content-Type", "text/plain"}});
    EXPECT_EQ(HttpContentTypeContains(&plain.conn, HTTP_TEXT_PLAIN), 1);
    EXPECT_EQ(HttpAccepts(&plain.conn, HTTP_TEXT_PLAIN), 0);
    EXPECT_EQ(GetHttpHeaderEnum(&plain.conn, "Content-Type"), HTTP_TEXT_PLAIN);
    EXPECT_EQ(HttpMethod(&plain.conn), HTTP_NONE);   // the method is compared exactly
    EXPECT_EQ(HttpMethod(&json.conn), HTTP_GET);
    EXPECT_EQ(HttpMethod(nullptr), HTTP_NONE);
    // Split at "&", this gives a=1, an empty piece, b=2, c, d=4=5 and =6. The empty piece, the one
    // without "=", the one with two and the one without a key are dropped, which leaves two pairs
    // at matching indexes in keys and values.
    FakeRequest query("GET", {}, "a=1&&b=2&c&d=4=5&=6");
    std::vector<std::string> keys, values;
    EXPECT_EQ(HttpParseArguments(&query.conn, keys, values), 2);
    EXPECT_EQ(keys, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(values, (std::vector<std::string>{"1", "2"}));
}

// Unset fields keep their defaults: PNG (1), full size (0), no choice, uid 0 and quality 95. The
// uid is read as hexadecimal, so 1F gives 31. An unknown type leaves the earlier choice of 2
// standing, and a quality that is no number becomes 0 instead of falling back to 95.
TEST(RestImageTest, QueryChoosesImageFormatAndSize) {
    struct Case {
        const char* query;
        uint32_t format, scale, choice, uid, quality;
    } const kCases[] = {
        {nullptr, 1, 0, 0, 0, 95},
        {"format=jpg&quality=80&decimate=2", 0, 2, 0, 0, 80},
        {"type=noread&uid=1F", 1, 0, 1, 31, 95},
        {"decimate=10", 1, 0, 0, 0, 95},   // holds "0": full size
        {"decimate=7", 1, 1, 0, 0, 95},    // none of 0-3: half
        {"type=goodread&type=other", 1, 0, 2, 0, 95},
        {"imageformat=png&quality=x", 1, 0, 0, 0, 0},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.query ? c.query : "(none)");
        REST_IMAGE_QUERY q = ParseRestImageQuery(c.query);
        EXPECT_EQ(q.format, c.format);
        EXPECT_EQ(q.scale, c.scale);
        EXPECT_EQ(q.choice, c.choice);
        EXPECT_EQ(q.uid, c.uid);
        EXPECT_EQ(q.quality, c.quality);
    }
    // Init takes names and values as parallel lists. "3.7" is split at the dot into imageA 3 and
    // imageB 7, the format is put in lower case, "0x10" is read as hexadecimal 16 and "on" becomes
    // 1. A field that no key names keeps its default, such as -1 for maxheight.
    CWebImageRequest r;
    r.Init({"image", "format", "bid", "graphics", "left", "Uid"}, {"3.7", "PNG", "0x10", "on", "12", "9"});
    EXPECT_EQ(r.imageA, 3);
    EXPECT_EQ(r.imageB, 7);
    EXPECT_EQ(r.format, "png");
    EXPECT_EQ(r.bid, 16u);
    EXPECT_EQ(r.graphics, 1);
    EXPECT_EQ(r.left, 12);
    EXPECT_EQ(r.uid, 0);   // keys match exactly
    EXPECT_EQ(r.maxheight, -1);
}

// The part after /api/v1/file is appended to the root. The user flag is set only for something
// below user/: the folder itself and a sibling such as users/x leave it false. A ".." piece is
// refused even where it would resolve to a place inside the root, as in user/.., and so is a
// backslash.
TEST(RestFileTest, PathsStayInsideTheRoot) {
    struct Case {
        const char* uri;
        bool ok;
        const char* path;
        bool user;
    } const kCases[] = {
        {"/api/v1/file", true, "/sd0:0/http", false},
        {"/api/v1/file/img/a.txt", true, "/sd0:0/http/img/a.txt", false},
        {"/api/v1/file/user/settings.json", true, "/sd0:0/http/user/settings.json", true},
        {"/api/v1/file/user/", true, "/sd0:0/http/user/", false},
        {"/api/v1/file/users/x", true, "/sd0:0/http/users/x", false},
        {"/api/v1/file/../Config/bootparams.bin", false, "", false},
        {"/api/v1/file/user/../../Config", false, "", false},
        {"/api/v1/file/user/..", false, "", false},
        {"/api/v1/file/a\\b", false, "", false},
        {"/api/v1/files/x", false, "", false},   // reaches the handler, but is not below the root
        {"/api/v1/file_mv/x", false, "", false},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.uri);
        std::string path;
        // Starts as true, the opposite of what most rows expect, so a row passes only if
        // RestFilePath writes the flag itself, also when it refuses the path.
        bool user = true;
        EXPECT_EQ(RestFilePath("/sd0:0/http", c.uri, &path, &user), c.ok);
        // After a refusal the path is left unchecked; callers can rely on the return value and the
        // flag alone.
        if (c.ok) {
            EXPECT_EQ(path, c.path);
        }
        EXPECT_EQ(user, c.user);
    }
}

TEST(WebSocketTest, ReportTextMustBeUtf8) {
    struct Case {
        std::string text;
        int ok;
    } const kCases[] = {
        {"<cycleReport/>", 1},
        {"caf\xC3\xA9", 1},
        {"\xF0\x9F\x98\x80", 1},
        {"caf\xE9", 0},                 // Latin-1
        {"\xC0\xAF", 0},                // overlong "/"
        {"\xED\xA0\x80", 0},            // surrogate
        {"\xF4\x90\x80\x80", 0},        // above U+10FFFF
        {"\xE2\x82", 0},                // cut short
        {"\x80", 0},
    };
    // The counter is a global that other tests may have raised, so only its growth is compared. It
    // must rise by one for each refused text and stay put for the accepted ones.
    int before = g_XMLCorruptReportsCnt;
    int refused = 0;
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(Validate_UTF_8_Encoding(c.text.data(), static_cast<int>(c.text.size())), c.ok);
        refused += !c.ok;
    }
    EXPECT_EQ(g_XMLCorruptReportsCnt - before, refused);
}

TEST(WebSocketTest, OnlyTheBrowserUisOwnOriginOpensAChannel) {
    struct Case {
        const char* origin;
        const char* host;
        int httpPort;
        int ok;
    } const kCases[] = {
        {nullptr, "127.0.0.1:50501", 80, 1},   // a client that is no browser
        {"http://127.0.0.1", "127.0.0.1:50501", 80, 1},
        {"http://127.0.0.1:1080", "127.0.0.1:51501", 1080, 1},
        {"http://READER.local:1080", "reader.local:51501", 1080, 1},
        {"http://127.0.0.1:1081", "127.0.0.1:51501", 1080, 0},
        {"http://evil.example", "127.0.0.1:50501", 80, 0},
        {"http://127.0.0.1.evil.example", "127.0.0.1:50501", 80, 0},
        {"https://127.0.0.1", "127.0.0.1:50501", 80, 0},
        {"null", "127.0.0.1:50501", 80, 0},
        {"http://127.0.0.1", "127.0.0.1:50501", 0, 0},   // no HTTP server: no UI origin
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.origin ? c.origin : "(none)");
        std::vector<std::pair<const char*, const char*>> headers = {{"Host", c.host}};
        // A missing Origin and the literal text "null" are different cases: the first adds no
        // header and is let in, the second is an origin that matches no host.
        if (c.origin) headers.push_back({"Origin", c.origin});
        FakeRequest r("GET", headers);
        EXPECT_EQ(WebSocketOriginAllowed(&r.conn, c.httpPort), c.ok);
    }
}

class WebBridgeTest : public vxtest::KernelTest {};

TEST_F(WebBridgeTest, CommandTextFormsFramesOnPort9) {
    runTask(100, [&] {
        ASSERT_EQ(NU_Create_Event_Group(&Event_CmdRec, "ev_com"), 0);
        // Static because the hooks below capture nothing, and a lambda without captures can reach
        // a local variable only if it is static.
        static std::string triggered;
        gHostRxServices.undelimitedSerialTriggerMode = [] { return 0; };
        gHostRxServices.serialCharTrigger = [](uint8_t c) {
            triggered += static_cast<char>(c);
            return 1;
        };
        PORT_STRUCT& p = gPort[WEBSOCK_KCMD_PORT];
        // Copies RxRingCount bytes in one run from the read index without consuming them, so the
        // text grows with each command. It does not follow a wrap, which holds for the few bytes
        // queued here.
        auto ring = [&] { return std::string(reinterpret_cast<char*>(p.abRing) + p.wReadIndex, RxRingCount(p)); };
        // Taking the flag also clears it, so a second call returns 0 unless a new command arrived.
        // NU_NO_SUSPEND returns at once, and got keeps its 0 when the event is not set.
        auto takeEvent = [] {
            UNSIGNED got = 0;
            NU_Retrieve_Events(&Event_CmdRec, EVCOM_WEBSOCK, 1, &got, NU_NO_SUSPEND);
            return got;
        };
        // Of the nine bytes only the seven from "<" to ">" reach the ring; x and y lie outside the
        // frame and are dropped while the undelimited trigger is off.
        Send_WebCommand_To_CmdPrc("x<K100?>y", 9);
        EXPECT_EQ(ring(), "<K100?>");
        EXPECT_EQ(takeEvent(), EVCOM_WEBSOCK);
        EXPECT_EQ(takeEvent(), 0u);   // once
        // A frame split over two messages is one command.
        Send_WebCommand_To_CmdPrc("<K1", 3);
        // Half a frame raises no event, so the command side is not woken before the closing ">"
        // has arrived. The state between the two calls must therefore survive in the port.
        EXPECT_EQ(takeEvent(), 0u);
        Send_WebCommand_To_CmdPrc("00?>", 4);
        // Both commands are in the ring because nothing has read the first one yet.
        EXPECT_EQ(ring(), "<K100?><K100?>");
        EXPECT_EQ(takeEvent(), EVCOM_WEBSOCK);
        EXPECT_EQ(triggered, "");
        // With the undelimited serial trigger, bytes outside frames go to it.
        gHostRxServices.undelimitedSerialTriggerMode = [] { return 1; };
        Send_WebCommand_To_CmdPrc(" t", 2);
        EXPECT_EQ(triggered, " t");
        EXPECT_EQ(ring(), "<K100?><K100?>");
        // The hooks are global and write to this test's string, so they are emptied again before
        // the next test runs.
        gHostRxServices = HOST_RX_SERVICES{};
    });
}

// The same three requests are put to the handler before and after an account exists. Without an
// account a request with no credentials passes; with one, both missing and wrong credentials are
// refused.
TEST_F(WebBridgeTest, AnAccountNeedsItsCredentials) {
    runTask(100, [&] {
        g_MongooseWebServer = new MongooseWebServer;
        g_flshIsCreated = 1;
        FakeRequest none("GET");
        FakeRequest good("GET", {{"Authorization", "Basic YWRtaW46c2VjcmV0"}});   // admin:secret
        FakeRequest bad("GET", {{"Authorization", "Basic YWRtaW46d3Jvbmc="}});    // admin:wrong
        EXPECT_EQ(BeginRequestHandler(&none.conn, MG_AUTH), MG_TRUE);   // no account: every request passes
        EXPECT_EQ(WebAccountConfigured(), 0);
        BPM_SetUserAccountInfo("admin", "secret");   // kept in RAM even without a flash to save it to
        EXPECT_EQ(WebAccountConfigured(), 1);
        EXPECT_EQ(BeginRequestHandler(&none.conn, MG_AUTH), MG_FALSE);
        EXPECT_EQ(BeginRequestHandler(&bad.conn, MG_AUTH), MG_FALSE);
        EXPECT_EQ(BeginRequestHandler(&good.conn, MG_AUTH), MG_TRUE);
        // The account, the flash flag and the server object are shared by the whole process, so
        // they are undone here. The pointer is cleared after the delete, which keeps later code
        // from reaching a server that is gone.
        BPM_DeleteUserAccountInfo();
        g_flshIsCreated = 0;
        delete g_MongooseWebServer;
        g_MongooseWebServer = nullptr;
    });
}

// Values outside the range are ignored and not clamped: after 0 and 101 the old quality still
// stands, neither 1 nor 100.
TEST(WebBridgeDefaults, QualityStaysInRange) {
    uint32_t saved = BKSrv_Quality;
    BKSrv_SetQuality(0);
    BKSrv_SetQuality(101);
    EXPECT_EQ(BKSrv_Quality, saved);
    BKSrv_SetQuality(40);
    EXPECT_EQ(BKSrv_Quality, 40u);
    // Written directly because the setter would drop a saved value outside its range.
    BKSrv_Quality = saved;
}

// --- image server -----------------------------------------------------------------------------

struct Decoded {
    // Zero sizes mark a picture that could not be decoded, so a test comparing the width fails
    // there without touching any pixels.
    int width = 0, height = 0;
    std::vector<uint8_t> pixels;
};

// Uses libpng's simplified reader: the begin call reads the header, the finish call the pixels.
// Asking for PNG_FORMAT_GRAY turns the source into one byte per pixel, so pixels holds width times
// height bytes.
Decoded decodePng(const uint8_t* data, uint32_t length) {
    Decoded d;
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&image, data, length)) return d;
    // Must come before PNG_IMAGE_SIZE, which works out the buffer from the format as well as from
    // the dimensions.
    image.format = PNG_FORMAT_GRAY;
    d.pixels.resize(PNG_IMAGE_SIZE(image));
    // A row stride of 0 means rows packed without padding, which fits the buffer size above.
    if (!png_image_finish_read(&image, nullptr, d.pixels.data(), 0, nullptr)) return {};
    d.width = static_cast<int>(image.width);
    d.height = static_cast<int>(image.height);
    return d;
}

// The size a JPEG's frame header names.
std::pair<int, int> jpegSize(const uint8_t* p, uint32_t n) {
    // Begins after the two-byte start marker and looks for FF C0, the baseline frame header.
    // Length and precision take the next three bytes, then come height and width, high byte first:
    // a width stored as 01 78 gives 256 + 120 = 376. The bound keeps the reads inside the data,
    // and 0 by 0 is returned if no such header turns up.
    for (uint32_t i = 2; i + 9 < n; ++i)
        if (p[i] == 0xFF && p[i + 1] == 0xC0) return {(p[i + 7] << 8) | p[i + 8], (p[i + 5] << 8) | p[i + 6]};
    return {0, 0};
}

class ImageServerTest : public vxtest::KernelTest {
protected:
    // Owns the pixels that the image records point to. Adding a buffer may move the inner vectors,
    // but their data stays where it is, so earlier records remain valid.
    std::vector<std::vector<uint8_t>> buffers;

    // Both globals point at records local to a test body, so they must not outlive it.
    void TearDown() override {
        LastGoodread = LastNoread = nullptr;
        vxtest::KernelTest::TearDown();
    }
    // Fills the pixels with a repeating count from 0 to 250. Fields not set here stay zero, among
    // them refCount, which the tests later expect to be back at 0.
    stImageInfo makeImage(uint16_t cols, uint16_t rows, uint32_t id, uint8_t state) {
        buffers.emplace_back(size_t{cols} * rows);
        for (size_t i = 0; i < buffers.back().size(); ++i) buffers.back()[i] = static_cast<uint8_t>(i % 251);
        stImageInfo r{};
        r.pixels = buffers.back().data();
        r.cols = cols;
        r.rows = rows;
        r.imageId = id;
        r.state = state;
        return r;
    }
    // Serves and takes the result the REST reply would send.
    std::vector<uint8_t> serve(uint32_t operation, uint32_t format, uint32_t scale, uint32_t id = 0) {
        // Cleared first, so a request that produces nothing yields an empty vector and not the
        // length of an earlier reply.
        ImageLength = 0;
        BksvrProcessImgServeNow(scale, format, 0, operation, 0, id, 90);
        // The reply is copied before its memory is released. FreeImgMem says whether the result is
        // on the heap and the taker's to free; otherwise it must be left alone.
        std::vector<uint8_t> out(ImageData, ImageData + ImageLength);
        if (FreeImgMem) std::free(ImageData);
        ImageData = nullptr;
        ImageLength = 0;
        return out;
    }
};

TEST_F(ImageServerTest, LatestIsTheNewerOfTheLastReadsAndBlankWithoutOne) {
    runTask(100, [&] {
        std::vector<uint8_t> png = serve(SERVE_LATEST_IMAGE, BKSRV_FORMAT_PNG, 0);
        Decoded blank = decodePng(png.data(), static_cast<uint32_t>(png.size()));
        EXPECT_EQ(blank.width, 4);
        EXPECT_EQ(blank.height, 4);
        // The blank image is 4 by 4 pixels of grey 192, hence the 16 equal bytes.
        EXPECT_EQ(blank.pixels, std::vector<uint8_t>(16, 192));

        // The two records differ in width, 64 against 32, so the width of the reply tells which
        // one was served.
        stImageInfo noread = makeImage(64, 32, 17, IMG_STATE_DECODING);
        stImageInfo good = makeImage(32, 16, 12, IMG_STATE_DECODED);
        LastNoread = &noread;
        LastGoodread = &good;
        struct Case {
            uint32_t noreadId, goodId;
            int width;
        } const kCases[] = {{17, 12, 64}, {12, 17, 32}, {12, 12, 32}};
        for (const Case& c : kCases) {
            noread.imageId = c.noreadId;
            good.imageId = c.goodId;
            png = serve(SERVE_LATEST_IMAGE, BKSRV_FORMAT_PNG, 0);
            EXPECT_EQ(decodePng(png.data(), static_cast<uint32_t>(png.size())).width, c.width) << c.noreadId;
        }
        EXPECT_EQ(noread.refCount, 0);   // every reference taken was given back
        EXPECT_EQ(good.refCount, 0);
        // A record no longer in the state it was kept for gives the blank image.
        noread.state = IMG_STATE_FREE;
        png = serve(SERVE_IMAGE_LAST_NOREAD, BKSRV_FORMAT_PNG, 0);
        EXPECT_EQ(decodePng(png.data(), static_cast<uint32_t>(png.size())).width, 4);
        png = serve(SERVE_IMAGE_LAST_GOODREAD, BKSRV_FORMAT_PNG, 0);
        EXPECT_EQ(decodePng(png.data(), static_cast<uint32_t>(png.size())).width, 32);
    });
}

TEST_F(ImageServerTest, ScalesFormatsAndIds) {
    runTask(100, [&] {
        stImageInfo big = makeImage(1280, 960, 40, IMG_STATE_DECODED);
        stImageInfo wide = makeImage(752, 480, 41, IMG_STATE_DECODING);
        LastGoodread = &big;
        LastNoread = &wide;
        // Each scale step halves both sides: step 3 divides by 8, so 1280 by 960 becomes 160 by
        // 120, and step 1 below turns 752 by 480 into 376 by 240.
        std::vector<uint8_t> png = serve(SERVE_IMAGE_LAST_GOODREAD, BKSRV_FORMAT_PNG, 3);
        Decoded d = decodePng(png.data(), static_cast<uint32_t>(png.size()));
        EXPECT_EQ(std::make_pair(d.width, d.height), std::make_pair(160, 120));
        std::vector<uint8_t> jpg = serve(SERVE_IMAGE_LAST_NOREAD, BKSRV_FORMAT_JPEG, 1);
        EXPECT_EQ(jpegSize(jpg.data(), static_cast<uint32_t>(jpg.size())), std::make_pair(376, 240));
        png = serve(SERVE_IMAGE_BY_ID, BKSRV_FORMAT_PNG, 0, 0);
        EXPECT_EQ(decodePng(png.data(), static_cast<uint32_t>(png.size())).width, 4);   // id 0: blank
        png = serve(SERVE_IMAGE_BY_ID, BKSRV_FORMAT_PNG, 0, 12345);
        EXPECT_EQ(decodePng(png.data(), static_cast<uint32_t>(png.size())).width, 4);   // not in the pool
        // This operation replies with text instead of a picture, so the format and scale arguments
        // play no part in what is checked. With no reads behind it the rate is three zeros.
        std::vector<uint8_t> rate = serve(SERVE_LONGTERM_READRATE, 0, 0);
        EXPECT_EQ(std::string(rate.begin(), rate.end()), "000");
        EXPECT_EQ(BksvrTogglePrioToRunOrSetup(0), 0);
        EXPECT_EQ(IsBksvrPrioInRun(), 0);
        // The priority mode is shared state, so it is not left at the 0 set above.
        BksvrTogglePrioToRunOrSetup(1);
        EXPECT_EQ(YeildManager(), 0);   // no WSData client, no yield
    });
}

// The web side's FTP mount: the web FTP host of the boot parameters, with the drive's
// account and port, becomes the current directory; every call points it there again.
class WebFtpMountTest : public vxtest::KernelTest {
protected:
    // The test leaves a mount and a changed current directory behind; both would affect relative
    // file names in later tests.
    void TearDown() override {
        vxtest::KernelTest::TearDown();
        vxIoReset();
        netReset();
    }
};

TEST_F(WebFtpMountTest, TheWebFtpHostBecomesTheCurrentDirectory) {
    imgtest::FtpPeer peer{"web", "W3b#ftp"};
    ASSERT_TRUE(peer.start());
    imgtest::writeFile(peer.root() + "/notes.txt", std::vector<uint8_t>{'o', 'k'});
    runTask(100, [&] {
        // An address of 0 means that no web FTP host is set, and the call fails without mounting.
        BPM_SetWebServerFTPIP(0);
        EXPECT_EQ(WS_OpenFTP(), -1);

        // The first octet sits in the lowest byte: 0x7F is 127 and the top byte 0x01 is the last
        // octet.
        BPM_SetWebServerFTPIP(0x0100007F);   // 127.0.0.1
        // The port has to be passed along because the test peer supplies its own.
        NetDriveAccountSet("web", "W3b#ftp", peer.port());
        ASSERT_EQ(WS_OpenFTP(), 0);
        char cwd[PATH_MAX];
        ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
        EXPECT_STREQ(cwd, "/ftpMount");
        // Two bytes are read into three, so the zero at the end makes it a string for the
        // comparison.
        char text[3] = {};
        FILE* f = fopen("notes.txt", "rb");
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(fread(text, 1, 2, f), 2u);
        fclose(f);
        EXPECT_STREQ(text, "ok");
        f = fopen("reply.txt", "wb");
        ASSERT_NE(f, nullptr);
        fputs("seen", f);
        // The peer's copy is read straight afterwards, so the upload must be complete once fclose
        // has returned 0.
        EXPECT_EQ(fclose(f), 0);
        EXPECT_TRUE(imgtest::readFile(peer.root() + "/reply.txt") == (std::vector<uint8_t>{'s', 'e', 'e', 'n'}));

        // Another web FTP host: the next call goes there (nothing answers on 127.0.0.2).
        BPM_SetWebServerFTPIP(0x0200007F);
        // Succeeds although nobody answers there, so the mount alone does not prove that the host
        // is reachable. The failure shows when a file is opened.
        ASSERT_EQ(WS_OpenFTP(), 0);
        EXPECT_EQ(fopen("notes.txt", "rb"), nullptr);
        EXPECT_EQ(hostGetByName("ftpHost"), "127.0.0.2");
        EXPECT_EQ(WS_CloseFTP(), 0);
    });
}

}  // namespace
