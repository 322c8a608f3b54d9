// The browser UI's server on the real reader: static files and listings, keep-alive,
// the REST image API (latest, good read, no-read, by id) checked with pngcheck and
// djpeg, the REST file API with its refusals of paths outside the web root and of
// writes outside the user folder, the three WebSocket channels with python3-websockets,
// and a page in headless Chromium that talks to both.
#include "image_tools.h"
#include "reader_host_fixture.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>

namespace {

namespace fs = std::filesystem;
using imgtest::run;
using systest::connectTcp;
using systest::readUntil;
using systest::sendAll;

// The blob is kept as an array because a std::string built straight from the literal would end at
// the first inner zero, after "zero". sizeof counts 19 bytes here, so kBlob holds 18.
const char kBlobBytes[] = "zero\0bytes\0\x01\xff kept";
const std::string kBlob(kBlobBytes, sizeof kBlobBytes - 1);   // every byte but the closing zero

// What one curl call brought back. A code of 0 means that no HTTP answer came.
struct Reply {
    int code = 0;
    std::string type;
    std::string body;
    std::string err;   // curl's own output (with -v, the exchange)
};

// SetUp boots a reader on a freshly filled card for each test, and the helpers then talk to it
// from outside: curl() makes the exchange, pngSize() and jpegSize() pass the body to an
// independent decoder, and sd() gives the card's folder on the host, so effects can be checked
// without asking the server.
class WebSystemTest : public systest::ReaderHostTest {
protected:
    imgtest::Scratch scratch;

    // Lays out the web root the tests rely on, and is handed to boot() so that the files are there
    // before the reader looks at its card. Names, texts and sizes here are repeated in the
    // expectations below.
    static void prepareCard(const std::string& state) {
        fs::path http = fs::path(state) / "sd0" / "http";
        fs::create_directories(http / "sub");
        fs::create_directories(http / "user");
        // These are 36 bytes with no line end (15 + 7 + 6 + 8), the size the file listing must
        // report.
        std::ofstream(http / "index.html") << "<!DOCTYPE html><title>reader</title>";
        std::ofstream(http / "app.js") << "console.log('ui');";
        std::ofstream(http / "sub" / "note.txt") << "a note";
        std::ofstream(http / "user" / "blob.bin", std::ios::binary) << kBlob;
        // copy_file throws when the target exists, so the card must not already hold a ui.html.
        fs::copy_file(WEB_TEST_PAGE, http / "ui.html");
    }
    void SetUp() override {
        // A fatal assertion inside boot() only leaves boot(). The wrapper makes SetUp stop too,
        // instead of waiting for the console of a reader that did not start.
        ASSERT_NO_FATAL_FAILURE(boot(IMAGES_SCENE_FILE, std::string(systest::kSerialTrigger) +
                                                            "<K220,0,30><K714,1,NOREAD><K707,2>",
                                     prepareCard));
        // The server is up once its address is on the console.
        ASSERT_NE(reader->waitForConsole("Web server: http://"), std::string::npos) << console();
    }
    int httpPort() const { return 80 + reader->portOffset(); }
    // The path goes out as given, so callers escape it themselves. It must hold no single quote,
    // since curl() puts the URL between those.
    std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(httpPort()) + path; }
    std::string sd(const std::string& path) const { return reader->stateDir() + "/state/sd0" + path; }

    // One curl exchange; `args` go before the URL.
    Reply curl(const std::string& path, const std::string& args = "") {
        // Every call reuses these two files, so a Reply carries copies of their contents and stays
        // valid after the next call.
        std::string body = scratch.file("body"), err = scratch.file("err");
        // A request that fails before any body arrives leaves the output file alone, and the
        // previous call's body would then pass for this one's.
        fs::remove(body);
        // --path-as-is keeps curl from folding "/../" away before it sends, without which the
        // refusal tests would never reach the server with such a path. The body goes to a file, so
        // standard output holds only the -w text. `args` reaches the shell unquoted, and callers
        // quote inside it.
        imgtest::ToolResult r = run("(curl -sS --path-as-is -m 30 -o " + body + " -w '%{http_code} %{content_type}' " +
                                    args + " '" + url(path) + "' 2>" + err + ")");
        Reply reply;
        // For "200 text/html; charset=utf-8" atoi stops at the space and gives 200. curl prints
        // 000 when there was no answer, which gives 0.
        reply.code = std::atoi(r.out.c_str());
        // Only the first space separates the two fields, so the one inside "text/html;
        // charset=utf-8" stays in the type.
        size_t space = r.out.find(' ');
        if (space != std::string::npos) reply.type = r.out.substr(space + 1);
        std::vector<uint8_t> bytes = imgtest::readFile(body);
        reply.body.assign(bytes.begin(), bytes.end());
        std::vector<uint8_t> e = imgtest::readFile(err);
        reply.err.assign(e.begin(), e.end());
        return reply;
    }
    std::string saveBody(const Reply& r, const std::string& name) {
        std::string path = scratch.file(name);
        imgtest::writeFile(path, r.body.data(), r.body.size());
        return path;
    }
    // "W x H" of a PNG by pngcheck, which must find it valid.
    std::string pngSize(const Reply& r) {
        // On failure the tool's output is returned in place of a size. It cannot equal an expected
        // "1280x960", and the failed comparison then prints the reason.
        imgtest::ToolResult check = run("pngcheck -v " + saveBody(r, "i.png"));
        if (check.exit != 0) return "invalid: " + check.out;
        std::smatch m;
        if (!std::regex_search(check.out, m, std::regex("(\\d+) x (\\d+) image"))) return check.out;
        return m[1].str() + "x" + m[2].str();
    }
    // The size of a JPEG djpeg decodes without a warning.
    std::string jpegSize(const Reply& r) {
        std::string pgm = scratch.file("i.pgm");
        // Decoding the whole picture finds damage that reading the header would miss. djpeg also
        // exits with a non-zero code after mere warnings, so those count as invalid.
        imgtest::ToolResult d = run("djpeg -pnm -outfile " + pgm + " " + saveBody(r, "i.jpg"));
        if (d.exit != 0) return "invalid: " + d.out;
        imgtest::Grey g;
        if (!imgtest::readPgm(pgm, &g)) return "unreadable";
        return std::to_string(g.width) + "x" + std::to_string(g.height);
    }
    // One triggered cycle's full report; the id of its first image in *uid.
    std::string reportCycle(std::string* uid) {
        std::string got = triggeredRead("</cycleReport>\r\n", 10000);
        std::smatch m;
        // The id is stored without its "0x", the form the uid parameter is given in below. Without
        // a match *uid keeps its old value, so callers start with an empty string and test for
        // that.
        if (uid && std::regex_search(got, m, std::regex("<imageId uid=\"0x([0-9a-f]{8})\""))) *uid = m[1].str();
        return got;
    }
};

TEST_F(WebSystemTest, StaticFilesListingsAndKeepAlive) {
    // An empty `contains` is found in any body, so the error rows check just the code and the
    // type. The last two rows try the same climb out of the root, once plainly and once with the
    // dots escaped.
    struct Case {
        const char* path;
        int code;
        const char* type;
        const char* contains;
    } const kCases[] = {
        {"/", 200, "text/html; charset=utf-8", "<title>reader</title>"},
        {"/index.html", 200, "text/html; charset=utf-8", "<title>reader</title>"},
        {"/app.js", 200, "application/javascript", "console.log"},
        {"/sub/", 200, "text/html; charset=utf-8", "<a href=\"note.txt\">note.txt</a>"},
        {"/sub/note.txt", 200, "text/plain; charset=utf-8", "a note"},
        {"/missing.html", 404, "text/plain", ""},
        {"/../Config/bootparams.bin", 400, "text/plain", ""},
        {"/%2e%2e/Config/bootparams.bin", 400, "text/plain", ""},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.path);
        Reply r = curl(c.path);
        EXPECT_EQ(r.code, c.code) << r.err;
        EXPECT_EQ(r.type, c.type);
        EXPECT_NE(r.body.find(c.contains), std::string::npos) << r.body;
    }
    // curl keeps one connection for two requests.
    Reply two = curl("/index.html", "-v -o /dev/null " + url("/app.js"));
    // curl pairs -o options with URLs in order: /app.js comes first and lands in the body file,
    // /index.html goes to /dev/null. The reuse itself shows only in the -v log.
    EXPECT_NE(two.err.find("Re-using existing connection"), std::string::npos) << two.err;
    // Three requests at once on one socket: three whole replies, nothing between them.
    int fd = connectTcp(httpPort());
    ASSERT_GE(fd, 0);
    // All three go out in one send, so the server may read the later requests together with the
    // first and must keep those bytes for the next turn.
    ASSERT_TRUE(sendAll(fd, "GET /api/v1/file HTTP/1.1\r\nHost: r\r\n\r\n"
                            "DELETE /api/v1/file/user/missing.txt HTTP/1.1\r\nHost: r\r\n\r\n"
                            "GET /index.html HTTP/1.1\r\nHost: r\r\n\r\n"));
    // The title occurs only in the third reply's body, so reaching it means the two earlier
    // replies have arrived as well.
    std::string got = readUntil(fd, "<title>reader</title>", 10000);
    ::close(fd);
    std::regex status("HTTP/1\\.1 ([0-9]{3})");
    std::vector<std::string> codes;
    for (auto it = std::sregex_iterator(got.begin(), got.end(), status); it != std::sregex_iterator(); ++it)
        codes.push_back((*it)[1].str());
    // The listing, the delete of a file that does not exist, and the page, in the order they were
    // asked for.
    EXPECT_EQ(codes, (std::vector<std::string>{"200", "204", "200"})) << got;
    size_t listing = got.find("{\"data\":[");
    size_t second = got.find("HTTP/1.1 204");
    ASSERT_NE(listing, std::string::npos);
    // The two bytes before the second status line must be the end of the listing. A body longer
    // than its announced length, or padding after it, would put something else there.
    EXPECT_EQ(got.substr(second - 2, 2), "]}");   // the JSON ends where its length says
    EXPECT_NE(got.find("HTTP/1.1 204 No Content\r\n"), std::string::npos);
    // An upgrade request to the HTTP port is an ordinary request there.
    Reply upgrade = curl("/index.html", "-H 'Upgrade: websocket' -H 'Connection: Upgrade' "
                                        "-H 'Sec-WebSocket-Version: 13' -H 'Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ=='");
    EXPECT_EQ(upgrade.code, 200);
}

// The good read is taken first and the no-read second, so by the end "latest" and "good read" are
// different frames and a mix-up of the two would show.
TEST_F(WebSystemTest, RestImagesLatestGoodReadNoReadAndById) {
    std::string goodId;
    std::string cycle = reportCycle(&goodId);
    ASSERT_NE(cycle.find("DM-2026-TEST"), std::string::npos) << cycle << console();
    ASSERT_FALSE(goodId.empty()) << cycle;

    Reply good = curl("/api/v1/image?type=goodread");
    EXPECT_EQ(good.code, 200);
    EXPECT_EQ(good.type, "image/png");
    EXPECT_EQ(pngSize(good), "1280x960");
    // decimate works as a power of two on each side: 2 gives 1280 / 4 = 320 by 960 / 4 = 240, and
    // 3 below gives 1280 / 8 = 160 by 120.
    Reply small = curl("/api/v1/image?type=goodread&format=jpg&decimate=2&quality=80");
    EXPECT_EQ(small.type, "image/jpeg");
    EXPECT_EQ(jpegSize(small), "320x240");
    // The id belongs to a good read although the type says noread. The real size, not the blank
    // image's, shows that the frame is found all the same.
    Reply byId = curl("/api/v1/image?uid=" + goodId + "&type=noread&decimate=3");
    EXPECT_EQ(pngSize(byId), "160x120");

    // A no-read on a grey card becomes the latest image.
    ASSERT_NE(reader->shellPortCall("hwSceneFlat 128").find("value = 0"), std::string::npos);
    std::string noreadCycle = reportCycle(nullptr);
    // Without this check a cycle that still read the code would make the comparisons below fail
    // for a misleading reason.
    ASSERT_NE(noreadCycle.find("noReadState=\"1\""), std::string::npos) << noreadCycle << console();
    Reply noread = curl("/api/v1/image?type=noread");
    EXPECT_EQ(pngSize(noread), "1280x960");
    Reply latest = curl("/api/v1/image");
    EXPECT_EQ(latest.type, "image/png");
    // Comparing whole bodies works because the same frame must encode to the same bytes.
    // EXPECT_TRUE keeps the PNG data out of a failure message.
    EXPECT_TRUE(latest.body == noread.body);
    EXPECT_FALSE(latest.body == good.body);
    // An id that is not in the frame pool gives the blank image.
    Reply gone = curl("/api/v1/image?uid=7FFFFFF0");
    EXPECT_EQ(pngSize(gone), "4x4");
    EXPECT_EQ(jpegSize(curl("/api/v1/image?uid=7FFFFFF0&format=jpg")), "8x8");   // JPEG works in whole blocks
}

TEST_F(WebSystemTest, RestFilesListReadWriteDelete) {
    Reply list = curl("/api/v1/file");
    EXPECT_EQ(list.code, 200);
    EXPECT_EQ(list.type, "application/json");
    EXPECT_NE(list.body.find("{\"name\":\"index.html\",\"dir\":false,\"size\":36}"), std::string::npos) << list.body;
    EXPECT_NE(list.body.find("{\"name\":\"user\",\"dir\":true,\"size\":0}"), std::string::npos) << list.body;
    EXPECT_EQ(list.body.front(), '{');
    EXPECT_EQ(list.body.back(), '}');   // no bytes beyond the JSON

    Reply blob = curl("/api/v1/file/user/blob.bin", "-H 'Accept: */*'");
    EXPECT_EQ(blob.code, 200);
    EXPECT_TRUE(blob.body == kBlob) << blob.body.size();   // bytes, zeros and all
    // An empty "Accept:" makes curl drop the header it otherwise sends by itself.
    EXPECT_EQ(curl("/api/v1/file/user/blob.bin", "-H 'Accept:'").code, 404);   // no Accept header

    std::string upload = scratch.file("upload.bin");
    std::string bytes(3000, '\0');
    // 31 is odd, so i * 31 runs through all 256 byte values in every 256 bytes. Zeros, line ends
    // and high bytes all occur, and any text handling on the way would change the file.
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 31);
    imgtest::writeFile(upload, bytes.data(), bytes.size());
    // --data-binary sends the file unchanged, where -d would strip line ends. The folders new/dir
    // do not exist yet, so the upload has to create them.
    Reply post = curl("/api/v1/file/user/new/dir/f.bin", "--data-binary @" + upload);
    EXPECT_EQ(post.code, 200) << post.err;
    // Read from the card's folder on the host, so an error that upload and download share cannot
    // hide.
    std::vector<uint8_t> stored = imgtest::readFile(sd("/http/user/new/dir/f.bin"));
    EXPECT_TRUE(std::string(stored.begin(), stored.end()) == bytes);
    Reply del = curl("/api/v1/file/user/new/dir/f.bin", "-X DELETE");
    EXPECT_EQ(del.code, 200);
    EXPECT_FALSE(fs::exists(sd("/http/user/new/dir/f.bin")));
    // Deleting the same file again is no error: 200 means it was removed, 204 that there was
    // nothing to remove.
    EXPECT_EQ(curl("/api/v1/file/user/new/dir/f.bin", "-X DELETE").code, 204);
    EXPECT_EQ(curl("/api/v1/file/user/blob.bin", "-X PUT -d x").code, 404);

    // Without a login nothing outside the user folder changes.
    EXPECT_EQ(curl("/api/v1/file/evil.html", "--data-binary x").code, 403);
    // The status alone would not show a write that happened before the refusal, so the card is
    // checked as well.
    EXPECT_FALSE(fs::exists(sd("/http/evil.html")));
    EXPECT_EQ(curl("/api/v1/file/index.html", "-X DELETE").code, 403);
    EXPECT_TRUE(fs::exists(sd("/http/index.html")));
}

TEST_F(WebSystemTest, PathsOutsideTheWebRootAreRefused) {
    std::vector<uint8_t> bootparams = imgtest::readFile(sd("/Config/bootparams.bin"));
    // %2f, %5c and %2e are an escaped slash, backslash and dot. The last two paths only begin like
    // the file API: with "/api/v1/file" cut off and the rest put behind "http", they would name
    // https/x and http_mv/x beside the web root.
    const char* const kPaths[] = {
        "/api/v1/file/..%2f..%2fConfig",
        "/api/v1/file/..%2f..%2fConfig%2fbootparams.bin",
        "/api/v1/file/user/..%2f..%2f..%2fConfig%2fbootparams.bin",
        "/api/v1/file/%2e%2e/Config/bootparams.bin",
        "/api/v1/file/../Config/bootparams.bin",
        "/api/v1/file/user/..%5c..%5c..%5cConfig%5cbootparams.bin",
        "/api/v1/files/x",
        "/api/v1/file_mv/x",
    };
    for (const char* path : kPaths) {
        SCOPED_TRACE(path);
        // Read, write and delete for each path. The Accept header matters for the read, since
        // without it a file request is answered 404 for that reason alone.
        for (const char* method : {"-H 'Accept: */*'", "--data-binary overwritten", "-X DELETE"}) {
            SCOPED_TRACE(method);
            Reply r = curl(path, method);
            // Writes get 400 here too, not the 403 of a valid path outside the user folder, so the
            // path is judged before the permission.
            EXPECT_EQ(r.code, 400) << r.body;
            EXPECT_EQ(r.body.find("bootparams"), std::string::npos);
        }
    }
    // Compared after all requests, so a single write or delete that got through is noticed.
    EXPECT_TRUE(imgtest::readFile(sd("/Config/bootparams.bin")) == bootparams);
    EXPECT_FALSE(fs::exists(sd("/http_mv")));
    EXPECT_FALSE(fs::exists(sd("/https")));
}

TEST_F(WebSystemTest, WebSocketChannels) {
    if (run("/usr/bin/python3 -c 'import websockets'").exit != 0)
        GTEST_SKIP() << "python3-websockets is not installed (scripts/install-deps installs it)";
    int offset = reader->portOffset();
    // The peer gets the three channel ports and the HTTP port, each moved by this reader's offset.
    imgtest::ToolResult r = run("/usr/bin/python3 " WEB_WS_PEER " " + std::to_string(50501 + offset) + " " +
                                std::to_string(50502 + offset) + " " + std::to_string(50503 + offset) + " " +
                                std::to_string(httpPort()));
    // The peer prints one "OK name" line per step. Checking them before the exit code names the
    // step that failed, and the line end keeps a longer name from matching a shorter one.
    for (const char* check : {"kcmd_reply", "data_report", "plain_get_keeps_client", "diag_echo", "replaced", "replacement_reply",
                              "foreign_origin_refused", "own_origin"})
        EXPECT_NE(r.out.find(std::string("OK ") + check + "\n"), std::string::npos) << check << "\n" << r.out;
    EXPECT_EQ(r.exit, 0) << r.out << console();
}

TEST_F(WebSystemTest, BrowserPageTalksToTheChannelAndShowsAnImage) {
    // The cycle has to run before the page loads, or there would be no image for it to fetch.
    std::string cycle = reportCycle(nullptr);   // an image to show
    ASSERT_NE(cycle.find("DM-2026-TEST"), std::string::npos) << cycle << console();
    imgtest::ToolResult install = run("sh " WEB_BROWSER_SETUP " " WEB_NODE_DIR);
    ASSERT_EQ(install.exit, 0) << "playwright-core could not be installed:\n" << install.out;
    // The page is a fixed file and the port moves with the offset, so the port travels in the
    // query.
    std::string page = url("/ui.html?kcmd=" + std::to_string(50501 + reader->portOffset()));
    // NODE_PATH lets node find the package in the folder it was just installed to, outside the
    // script's own.
    imgtest::ToolResult r = run("NODE_PATH=" WEB_NODE_DIR "/node_modules node " WEB_BROWSER_PEER " '" + page + "'");
    // Exit code 3 is the peer's way to ask for a skip, so it is sorted out before the assertion
    // that wants 0.
    if (r.exit == 3) GTEST_SKIP() << r.out;
    ASSERT_EQ(r.exit, 0) << r.out << console();
    EXPECT_NE(r.out.find("\"reply\":\"<K100,"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\"image\":\"320x240\""), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\"title\":\"Reader UI test page\""), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\"failed\":[]"), std::string::npos) << r.out;
}

}  // namespace
