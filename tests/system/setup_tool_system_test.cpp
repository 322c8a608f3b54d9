// The host setup tool's protocol on the real reader: <op,NNN,...> frames on TCP server 1
// and discovery on the UDP port, as the tool sends them. The binary frames (images,
// histograms, symbol objects) are checked by a Python peer with binascii's CRC, numpy
// and its own BMP decoder; the rest here: the replies and status codes of every
// operation, discovery broadcasts and requests by MAC address, the take-over of the
// reader during continuous reading, a read-rate run, a queue that overflows and a
// reader that cannot be taken over.
#include "card_state.h"
#include "host_client.h"
#include "image_tools.h"
#include "reader_host_fixture.h"
#include "reader_process.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

using systest::Clock;
using systest::ReaderProcess;
using systest::drain;
using systest::msLeft;
using systest::readUntil;
using systest::sendAll;

namespace fs = std::filesystem;

namespace {

constexpr const char* kSymbol = "DM-2026-TEST";

using imgtest::run;

size_t count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
    return n;
}

// "<op,NNN," of a frame, its op number with three digits.
std::string replyHead(const std::string& frame) {
    int op = std::atoi(frame.c_str() + 4);
    char head[16];
    std::snprintf(head, sizeof head, "<op,%03d,", op);
    return head;
}

// The fields of a reply between "<op," and ">".
std::vector<std::string> fields(const std::string& reply) {
    std::vector<std::string> out;
    size_t start = reply.find("<op,"), end = reply.rfind('>');
    if (start == std::string::npos || end == std::string::npos || end < start) return out;
    std::string body = reply.substr(start + 4, end - start - 4);
    for (size_t p = 0;;) {
        size_t q = body.find(',', p);
        out.push_back(body.substr(p, q == std::string::npos ? std::string::npos : q - p));
        if (q == std::string::npos) break;
        p = q + 1;
    }
    return out;
}

// The KEY=VALUE fields of a reply.
std::map<std::string, std::string> keyed(const std::vector<std::string>& f) {
    std::map<std::string, std::string> out;
    for (const std::string& x : f) {
        size_t eq = x.find('=');
        if (eq != std::string::npos) out[x.substr(0, eq)] = x.substr(eq + 1);
    }
    return out;
}

// A host on the loopback's UDP side: replies come to the broadcast of its network, so
// the socket is bound to every address.
class UdpHost {
public:
    explicit UdpHost(int port) : port_(port) {
        fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        int on = 1;
        ::setsockopt(fd_, SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
        sockaddr_in any{};
        any.sin_family = AF_INET;
        ::bind(fd_, reinterpret_cast<sockaddr*>(&any), sizeof any);
    }
    ~UdpHost() { ::close(fd_); }
    void send(const std::string& text) {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(static_cast<uint16_t>(port_));
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::sendto(fd_, text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    }
    // The next datagram, "" when none came in time.
    std::string receive(int timeoutMs = 5000) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, timeoutMs) <= 0) return "";
        char buf[2048];
        ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
        return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
    }
    // Sends a request and then a discovery marked `tag`: the first datagram answers the
    // request, or is the marked discovery's reply when the request got none.
    std::string exchange(const std::string& request, const std::string& tag) {
        send(request);
        send("<op,019,0,FF:FF:FF:FF:FF:FF,255.255.255.255," + tag + ",,0,0>");
        std::string first = receive();
        if (first.find("," + tag + ",") == std::string::npos) receive();   // the marker's reply
        return first;
    }

private:
    int fd_ = -1;
    int port_;
};

class SetupToolTest : public systest::ReaderHostTest {
protected:
    int udpPort() const { return 30717 + reader->portOffset(); }

    // Sends a frame and returns its reply "<op,NNN,...>" ("" when none came).
    std::string reply(const std::string& frame, int timeoutMs = 10000) {
        std::string head = replyHead(frame);
        if (!sendAll(tcp, frame)) return "(send failed)";
        size_t at = std::string::npos;
        std::string got = readUntil(tcp,
                                    [&](const std::string& g) {
                                        at = g.find(head);
                                        return at != std::string::npos && g.find('>', at) != std::string::npos;
                                    },
                                    timeoutMs);
        if (at == std::string::npos) return "";
        return got.substr(at, got.find('>', at) - at + 1);
    }
    // A frame that must get no reply: the reply of the mode report sent after it comes
    // first.
    std::string firstReplyAfter(const std::string& frame) {
        if (!sendAll(tcp, frame)) return "(send failed)";
        return reply("<op,001,2>");
    }
    // The status byte after the frame, through <?>.
    int statusAfter(const std::string& frame) {
        sendAll(tcp, "<?>");
        readUntil(tcp, [](const std::string& g) { return g.find('>', g.find("<?/")) != std::string::npos; }, 5000);
        sendAll(tcp, frame + "<?>");
        std::string got = readUntil(
            tcp, [](const std::string& g) { return g.find("<?/") != std::string::npos && g.find('>', g.find("<?/")) != std::string::npos; },
            5000);
        size_t at = got.find("<?/");
        return at == std::string::npos ? -1 : static_cast<int>(std::strtol(got.c_str() + at + 3, nullptr, 16));
    }
    void peer(const std::string& scenario, const std::string& extra = "") {
        if (run("/usr/bin/python3 -c 'import numpy'").exit != 0)
            GTEST_SKIP() << "python3-numpy is not installed (scripts/install-deps installs it)";
        imgtest::ToolResult r = run("/usr/bin/python3 " SETUP_TOOL_PEER " " + scenario + " --port " +
                      std::to_string(2001 + reader->portOffset()) + " " + extra);
        EXPECT_EQ(r.exit, 0) << r.out << console();
        // The peer's connection replaced ours (one client per server).
        disconnect();
        tcp = systest::connectTcp(2001 + reader->portOffset());
        ASSERT_GE(tcp, 0);
    }
    // A left-to-right ramp of the sensor's size: every column one grey level band.
    std::string rampScene() {
        std::string path = sceneDir.path() + "/ramp.pgm";
        std::ofstream out(path, std::ios::binary);
        out << "P5\n1280 960\n255\n";
        std::string row(1280, '\0');
        for (int x = 0; x < 1280; ++x) row[x] = static_cast<char>(20 + x * 180 / 1279);
        for (int y = 0; y < 960; ++y) out << row;
        return path;
    }
};

TEST_F(SetupToolTest, EveryOperationAnswersItsFieldsWithItsStatus) {
    ASSERT_NO_FATAL_FAILURE(boot(SETUP_TOOL_SCENE_FILE, systest::kSerialTrigger));
    // The frame head: "op" and a number, or error state 2; an unknown op is ignored.
    struct Head {
        const char* send;
        int status;
    };
    const Head kHeads[] = {{"<ox>", 0x01}, {"<op,>", 0x01}, {"<op,x10>", 0x01}, {"<op,999>", 0x02}, {"<op,001,2>", 0x02}};
    for (const Head& h : kHeads) {
        SCOPED_TRACE(h.send);
        EXPECT_EQ(statusAfter(h.send), h.status) << console();
    }
    for (const char* ignored : {"<op,999>", "<op,012>", "<op,0>"}) {
        SCOPED_TRACE(ignored);
        EXPECT_EQ(firstReplyAfter(ignored), "<op,001,0,0>");
    }

    struct Case {
        const char* send;
        const char* reply;
    };
    const Case kCases[] = {
        {"<op,010,1>", "<op,010,c3>"},
        {"<op,001,3>", "<op,001,57,0>"},
        {"<op,003,0,300>", "<op,003,57>"},
        {"<op,003,2>", "<op,003,57>"},
        {"<op,004>", "<op,004,57>"},
        {"<op,004,/good/640x480.xyz>", "<op,004,c7>"},
        {"<op,004,0123456789012345678901234567890123456789x>", "<op,004,57>"},
        {"<op,005,1>", "<op,005,57>"},
        {"<op,011,short>", "<op,011,57>"},
        {"<op,020,/0/1280x960.xyz>", "<op,020,c7>"},
        {"<op,009,/elsewhere>", "<op,009,c8>"},
        {"<op,009,del*.*>", "<op,009,0>"},
        {"<op,009>", "<op,009,0,>"},
        {"<op,009,/saved>", "<op,009,0,>"},
        {"<op,008>", "<op,008,c0>"},
        {"<op,013>", "<op,013,c0>"},
        {"<op,013,0,8>", "<op,013,57>"},
        {"<op,013,0,0,2>", "<op,013,57>"},
        {"<op,013,0,0,1,1280,959>", "<op,013,57>"},
        // P1.x >= P0.x
        {"<op,013,0,0,1,0,959,0,959,0,0,1279,0>", "<op,013,57>"},
        {"<op,007>", "<op,007,c0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0>"},
        {"<op,007,1>", "<op,007,c3>"},
        {"<op,006,10>", "<op,006,57,0>"},
        {"<op,006,0>", "<op,006,0,0>"},
        // A calibration (kind 1) and a white balance (kind 3) start: done, requested.
        // (On this monochrome sensor the white balance fails at once.)
        {"<op,006,1>", "<op,006,0,1>"},
        {"<op,006,3>", "<op,006,0,1>"},
        {"<op,002,3>", "<op,002,57>"},
        {"<op,002,0>", "<op,002,1>"},
        {"<op,023>", "<op,023,0>"},
        {"<op,023,1>", "<op,023,0>"},
        {"<op,023>", "<op,023,1>"},
        {"<op,023,2>", "<op,023,0>"},
        {"<op,023>", "<op,023,1>"},
        {"<op,023,3>", "<op,023,57>"},
        {"<op,025,100,200,300>", "<op,025,57>"},
        {"<op,025,100,200,300,5001>", "<op,025,57>"},
        {"<op,025,100,200,300,400>", "<op,025,0>"},
        {"<op,021,QUJD>", "<op,021,57>"},
        {"<op,001>", "<op,001,0,1>"},
        {"<op,001,2>", "<op,001,0,1>"},
        {"<op,001,0>", "<op,001,0,0>"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.send);
        EXPECT_EQ(reply(c.send), c.reply) << console();
    }
    // The full-image override moves the background image server between its set-up and
    // run priorities.
    for (int on : {0, 1, 0}) {
        SCOPED_TRACE(on);
        ASSERT_EQ(reply("<op,023," + std::to_string(on) + ">"), "<op,023,0>");
        EXPECT_EQ(systest::shellValue(*reader, "IsBksvrPrioInRun"), on) << console();
    }

    std::string model = reply("<op,010>");
    EXPECT_EQ(model.rfind("<op,010,0,MODEL=", 0), 0u) << model;
    auto endsWith = [&](const std::string& tail) {
        return model.size() > tail.size() && model.compare(model.size() - tail.size(), tail.size(), tail) == 0;
    };
    EXPECT_TRUE(endsWith(",POWER=800ma max>") || endsWith(",POWER=500ma max>")) << model;
    std::map<std::string, std::string> m = keyed(fields(model));
    EXPECT_EQ(m["SENSOR"], "1280x960");
    EXPECT_EQ(m["COLOR"], "FALSE");
    EXPECT_EQ(m["WEB"], "1");
    EXPECT_EQ(m["APP#"].rfind("35-", 0), 0u) << model;
    EXPECT_EQ(m["MAC"].size(), 17u) << model;
    // The engine's train and optimise parameters, or nothing to report.
    // (the parameters' reply carries the op number without leading zeros)
    ASSERT_TRUE(sendAll(tcp, "<op,021,,>"));
    std::string params = readUntil(
        tcp, [](const std::string& g) { return g.find('>', g.find("<op,")) != std::string::npos; }, 10000);
    EXPECT_TRUE(params.rfind("<op,21,", 0) == 0 || params == "<op,021,c0>") << params;
    // Discovery on a command port is answered without the network checks.
    std::vector<std::string> d = fields(reply("<op,019,0,,,tcp-tool,desk,0,0>"));
    ASSERT_GE(d.size(), 18u);
    EXPECT_EQ(d[1], "0");
    EXPECT_EQ(d[2], "tcp-tool");
    EXPECT_EQ(d[4], m["MAC"]);
}

TEST_F(SetupToolTest, ImagesAndHistogramsArriveAsFramesWithTheirCrc) {
    ASSERT_NO_FATAL_FAILURE(boot(rampScene(), systest::kSerialTrigger));
    peer("images");
    // The selection writes the image file onto the card.
    ASSERT_EQ(reply("<op,001,1>"), "<op,001,0,1>");
    ASSERT_EQ(reply("<op,003,0,1>"), "<op,003,0>");
    EXPECT_EQ(reply("<op,020,/0/1280x960_gs.bmp>"), "<op,020,0>") << console();
    std::string bmp = reader->stateDir() + "/state/sd0/image.bmp";
    ASSERT_TRUE(fs::exists(bmp));
    EXPECT_EQ(fs::file_size(bmp), 1078u + 1280u * 960u);
    EXPECT_EQ(run("exiftool -s -s -s -ImageSize '" + bmp + "'").out, "1280x960\n");
    // The library lists the capture.
    std::string library = reply("<op,009>");
    EXPECT_NE(library.find(",/pending/0/1280x960_gs.bmp "), std::string::npos) << library;
    EXPECT_EQ(reply("<op,001,0>"), "<op,001,0,0>");
}

TEST_F(SetupToolTest, SymbolObjectsOfADecodedCaptureAndADecodeOfAStoredImage) {
    ASSERT_NO_FATAL_FAILURE(boot(SETUP_TOOL_SCENE_FILE, systest::kSerialTrigger));
    peer("symbols", std::string("--data ") + kSymbol);
    // The kept image decodes again; an image that is not there is not available.
    EXPECT_EQ(reply("<op,011,/0/1280x960.img>"), "<op,011,0>") << console();
    EXPECT_EQ(reply("<op,011,/200/1280x960.img>"), "<op,011,c7>");
}

TEST_F(SetupToolTest, MoreRequestsThanTheQueueHoldsAreAnsweredBusy) {
    ASSERT_NO_FATAL_FAILURE(boot(SETUP_TOOL_SCENE_FILE, systest::kSerialTrigger));
    peer("flood");
}

TEST_F(SetupToolTest, TheToolTakesTheReaderOverFromContinuousReadingAndGivesItBack) {
    ASSERT_NO_FATAL_FAILURE(boot(SETUP_TOOL_SCENE_FILE, systest::kSerialTrigger));
    ASSERT_TRUE(sendAll(tcp, "<K200,0>"));   // continuous reading
    ASSERT_NE(readUntil(tcp, std::string(kSymbol) + "\r\n", 10000).find(kSymbol), std::string::npos) << console();
    ASSERT_EQ(reply("<op,001,1>"), "<op,001,0,1>");
    // Reading stops: at most a result already on its way, then silence.
    std::string held = drain(tcp, 1500, 8000);
    EXPECT_LE(count(held, kSymbol), 1u) << held;
    ASSERT_EQ(reply("<op,001,0>"), "<op,001,0,0>");
    EXPECT_NE(readUntil(tcp, std::string(kSymbol) + "\r\n", 10000).find(kSymbol), std::string::npos) << console();
    // With the mode off one operation takes the reader, and reading resumes after it.
    ASSERT_EQ(reply("<op,003,0,1>"), "<op,003,0>");
    EXPECT_NE(readUntil(tcp, std::string(kSymbol) + "\r\n", 10000).find(kSymbol), std::string::npos) << console();
}

TEST_F(SetupToolTest, AReadRateRunReportsEachTestUntilItIsStopped) {
    ASSERT_NO_FATAL_FAILURE(boot(SETUP_TOOL_SCENE_FILE, systest::kSerialTrigger));
    // Percent: the symbol is read in every frame of each 20-frame test.
    ASSERT_TRUE(sendAll(tcp, "<op,002,1>"));
    const std::string percent = std::string("<op,002,0,1,1,100,") + kSymbol + ">";
    std::string got = readUntil(tcp, [&](const std::string& g) { return count(g, percent) >= 2; }, 20000);
    EXPECT_GE(count(got, percent), 2u) << got << console();
    EXPECT_EQ(reply("<op,002,1>"), "<op,002,1>");   // already running
    EXPECT_EQ(reply("<op,002,0>"), "<op,002,1>");
    std::string after = drain(tcp, 1000, 8000);
    EXPECT_LE(count(after, "<op,002,0,"), 1u) << after;
    // Decodes per second.
    ASSERT_TRUE(sendAll(tcp, "<op,002,2>"));
    got = readUntil(tcp, std::string(",") + kSymbol + ">", 20000);
    std::vector<std::string> f = fields(got.substr(got.find("<op,002,0,2,")));
    ASSERT_EQ(f.size(), 6u) << got;
    EXPECT_EQ(f[3], "1");
    EXPECT_GT(std::atoi(f[4].c_str()), 0) << got;
    EXPECT_EQ(f[5], kSymbol);
    EXPECT_EQ(reply("<op,002,0>"), "<op,002,1>");
}

TEST_F(SetupToolTest, DiscoveryOverUdpByBroadcastAndByMacAddress) {
    ASSERT_NO_FATAL_FAILURE(boot(SETUP_TOOL_SCENE_FILE, systest::kSerialTrigger));
    std::map<std::string, std::string> model = keyed(fields(reply("<op,010>")));
    const std::string mac = model["MAC"];
    UdpHost udp(udpPort());

    // The model information is not a UDP operation: the discovery's reply comes first.
    std::string first = udp.exchange("<op,010>", "marker0");
    EXPECT_NE(first.find(",marker0,"), std::string::npos) << first;

    udp.send("<op,019,0,FF:FF:FF:FF:FF:FF,255.255.255.255,tool-pc,10.1.1.9,0,0>");
    std::string found = udp.receive();
    std::vector<std::string> f = fields(found);
    ASSERT_GE(f.size(), 18u) << found << console();
    EXPECT_EQ(f[0], "019");
    EXPECT_EQ(f[1], "0");
    EXPECT_EQ(f[2], "tool-pc");
    EXPECT_EQ(f[3], "10.1.1.9");
    EXPECT_EQ(f[4], mac);
    const std::string ip = f[5];
    uint32_t parsed;
    EXPECT_EQ(::inet_pton(AF_INET, ip.c_str(), &parsed), 1) << found;
    EXPECT_EQ(f[6], "0");
    EXPECT_EQ(f[7], "0");
    EXPECT_EQ(f[9], ip);
    EXPECT_EQ(f[13], "2001");
    EXPECT_EQ(f[14], "2003");
    std::map<std::string, std::string> id = keyed(f);
    for (const char* key : {"MODEL", "DESCRIPTION", "PART#", "SN#", "BOOT#", "APP#", "CFG#", "COMM", "EIPVID", "WEB",
                            "OEM", "PNVID", "WEBSOCKET"}) {
        SCOPED_TRACE(key);
        EXPECT_TRUE(id.count(key));
        EXPECT_EQ(id[key], model[key]);
    }
    EXPECT_EQ(found.back(), '>');

    const std::string apply = ",tool-pc,x,0,1,,10.20.30.40,255.255.255.0,10.20.30.1,0,3001,3003,,Line7>";
    // Settings are applied only for this unit, by IP and MAC, and only when well formed.
    struct Refused {
        const char* why;
        std::string request;
    };
    const std::string unicast = "<op,019,0," + mac + "," + ip;
    const Refused kRefused[] = {
        {"by broadcast", "<op,019,0,FF:FF:FF:FF:FF:FF,255.255.255.255" + apply},
        {"to the broadcast IP", "<op,019,0," + mac + ",255.255.255.255" + apply},
        {"to another MAC", "<op,019,0,02:00:00:00:00:01," + ip + apply},
        {"to another IP", "<op,019,0," + mac + ",10.9.9.9" + apply},
        {"with a malformed MAC", "<op,019,0,02:51:54:FF:FF," + ip + apply},
        {"with equal ports", unicast + ",tool-pc,x,0,1,,10.20.30.40,255.255.255.0,10.20.30.1,0,3001,3001,,Line7>"},
        {"with an address past 255", unicast + ",tool-pc,x,0,1,,10.20.30.400,255.255.255.0,10.20.30.1,0,3001,3003,,L>"},
        {"with the subnet's broadcast", unicast + ",tool-pc,x,0,1,,10.20.30.255,255.255.255.0,10.20.30.1,0,3001,3003,,L>"},
        {"with a broken mask", unicast + ",tool-pc,x,0,1,,10.20.30.40,255.0.255.0,10.20.30.1,0,3001,3003,,L>"},
        {"with a gateway elsewhere", unicast + ",tool-pc,x,0,1,,10.20.30.40,255.255.255.0,10.99.0.1,0,3001,3003,,L>"},
        {"with a port below 1024", unicast + ",tool-pc,x,0,1,,10.20.30.40,255.255.255.0,10.20.30.1,0,80,3003,,L>"},
    };
    int n = 0;
    for (const Refused& r : kRefused) {
        SCOPED_TRACE(r.why);
        std::string tag = "marker" + std::to_string(++n);
        std::string got = udp.exchange(r.request, tag);
        EXPECT_NE(got.find("," + tag + ","), std::string::npos) << got;
    }
    ASSERT_TRUE(sendAll(tcp, "<K127?><K412?>"));
    std::string unchanged = readUntil(tcp, "<K412,", 5000);
    unchanged += readUntil(tcp, ">", 2000);
    EXPECT_NE(unchanged.find("<K127,2001,2003>"), std::string::npos) << unchanged;

    udp.send(unicast + apply);
    std::vector<std::string> applied = fields(udp.receive());
    ASSERT_GE(applied.size(), 18u) << console();
    EXPECT_EQ(applied[7], "1");
    EXPECT_EQ(applied[13], "3001");
    EXPECT_EQ(applied[14], "3003");
    EXPECT_EQ(applied[16], "Line7");
    ASSERT_TRUE(sendAll(tcp, "<K126?><K127?><K412?>"));
    std::string now = readUntil(tcp, "<K412,Line7>", 5000);
    EXPECT_NE(now.find("<K126,1,10.20.30.40,255.255.255.0,10.20.30.1,0>"), std::string::npos) << now;
    EXPECT_NE(now.find("<K127,3001,3003>"), std::string::npos) << now;

    // A reset asked by broadcast is not made: the reply says no action.
    udp.send("<op,019,0,FF:FF:FF:FF:FF:FF,255.255.255.255,tool-pc,x,2,0>");
    std::vector<std::string> reset = fields(udp.receive());
    ASSERT_GE(reset.size(), 18u);
    EXPECT_EQ(reset[6], "0");
}

TEST_F(SetupToolTest, WithSearchAndFindOffAtStartUdpDiscoveryIsIgnored) {
    ASSERT_NO_FATAL_FAILURE(boot(SETUP_TOOL_SCENE_FILE, systest::kSerialTrigger));
    ASSERT_TRUE(sendAll(tcp, "<K128,0><Z>"));
    ASSERT_NE(readUntil(tcp, "<A?/", 10000).find("<A?/"), std::string::npos) << console();
    std::string config = reader->stateDir() + "/state/sd0/Config";
    disconnect();
    reader->stop();   // its card is complete once it stopped
    systest::TempDir saved;
    fs::copy(config, saved.path() + "/Config", fs::copy_options::recursive);
    ASSERT_NO_FATAL_FAILURE(boot(SETUP_TOOL_SCENE_FILE, systest::kSerialTrigger, [&](const std::string& state) {
        fs::create_directories(state + "/sd0");
        fs::copy(saved.path() + "/Config", state + "/sd0/Config", fs::copy_options::recursive);
    }));
    ASSERT_TRUE(sendAll(tcp, "<K128?>"));
    ASSERT_NE(readUntil(tcp, "<K128,0>", 5000).find("<K128,0>"), std::string::npos) << console();
    UdpHost udp(udpPort());
    udp.send("<op,019,0,FF:FF:FF:FF:FF:FF,255.255.255.255,tool-pc,x,0,0>");
    // The command port still answers it; by then a UDP reply would have been sent.
    std::vector<std::string> f = fields(reply("<op,019,0,,,tcp-tool,x,0,0>"));
    ASSERT_GE(f.size(), 18u);
    EXPECT_EQ(f[2], "tcp-tool");
    EXPECT_EQ(udp.receive(1000), "");
}

// A reader without an image sensor never hands itself over: the operation fails after
// the bounded wait instead of holding the tool for ever.
TEST(SetupToolNoSensorTest, AnOperationThatCannotHaveTheReaderFails) {
    ReaderProcess reader({"--sensor", "none"});
    ASSERT_NE(reader.waitForConsole("COMPLETE\r\n"), std::string::npos) << reader.console();
    int tcp = systest::connectTcp(2001 + reader.portOffset());
    ASSERT_GE(tcp, 0);
    ASSERT_TRUE(sendAll(tcp, "<op,010><op,003,0,1>"));
    std::string got = readUntil(tcp, "<op,003,", 40000);
    got += readUntil(tcp, ">", 2000);
    EXPECT_EQ(got.rfind("<op,010,0,MODEL=", 0), 0u) << got;   // answered without the reader
    // The model query runs after the reader's start-up probe of the camera head, which
    // tries each sensor model in turn: it names no sensor.
    EXPECT_NE(got.find(",SENSOR=NONE,"), std::string::npos) << got;
    EXPECT_NE(got.find("<op,003,5>"), std::string::npos) << got << reader.console();
    // The tool goes on: the next request is answered.
    ASSERT_TRUE(sendAll(tcp, "<op,001,2>"));
    EXPECT_NE(readUntil(tcp, "<op,001,0,0>", 5000).find("<op,001,0,0>"), std::string::npos);
    ::close(tcp);
}

}  // namespace
