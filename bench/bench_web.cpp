// The web server of the real reader, against plain references measured in the same run:
//
// - REST image latency: GET /api/v1/image (the latest image, a full-size 1280x960 PNG)
//   on a kept-alive connection, against the reader's own PNG writer encoding the same
//   pixels and writing the file (what saving the image costs without HTTP).
// - Static files: requests per second for a small file from the web root on one
//   kept-alive connection, against a plain loop in this process that answers the same
//   requests by reading the same file and writing it to the socket. Target: 0.5x or more.
#include <benchmark/benchmark.h>

#include <png.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "images/png_writer.h"
#include "reader_process.h"

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

namespace {

const std::string kSmallFile(1024, 'w');

int connectTo(int port) {
    for (int attempt = 0; attempt < 100; ++attempt) {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
            int on = 1;
            setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
            return fd;
        }
        close(fd);
        usleep(50000);
    }
    return -1;
}

struct Session {
    std::unique_ptr<systest::ReaderProcess> reader;
    int port = 0;
};
std::unique_ptr<Session> gSession;

Session* session() {
    if (gSession) return gSession.get();
    auto s = std::make_unique<Session>();
    s->reader = std::make_unique<systest::ReaderProcess>(
        [](const std::string& state) {
            fs::create_directories(fs::path(state) / "sd0" / "http");
            std::ofstream(fs::path(state) / "sd0" / "http" / "small.html") << kSmallFile;
        },
        std::vector<std::string>{"--scene", BENCH_SCENE_FILE});
    if (s->reader->waitForConsole("Web server: http://", 0, 30000) == std::string::npos) return nullptr;
    if (s->reader->waitForConsole("COMPLETE\r\n", 0, 30000) == std::string::npos) return nullptr;
    s->port = 80 + s->reader->portOffset();
    // Serial-data triggering in place of the boot-time continuous reading: the web server
    // is measured on an idle reader, whose one triggered cycle leaves the latest image.
    int tcp = connectTo(2001 + s->reader->portOffset());
    if (tcp < 0) return nullptr;
    const char settings[] = "<K200,4><K200?>";   // then one triggered cycle for the image
    send(tcp, settings, sizeof settings - 1, MSG_NOSIGNAL);
    std::string got;
    char buf[4096];
    for (Clock::time_point end = Clock::now() + std::chrono::seconds(10);
         got.find("<K200,4") == std::string::npos && Clock::now() < end;) {
        pollfd p{tcp, POLLIN, 0};
        if (poll(&p, 1, 1000) <= 0) continue;
        ssize_t n = recv(tcp, buf, sizeof buf, 0);
        if (n <= 0) break;
        got.append(buf, static_cast<size_t>(n));
    }
    usleep(500000);   // a cycle that was running ends
    send(tcp, "< >", 3, MSG_NOSIGNAL);
    for (Clock::time_point end = Clock::now() + std::chrono::seconds(10);
         got.find("DM-2026-TEST") == std::string::npos && Clock::now() < end;) {
        pollfd p{tcp, POLLIN, 0};
        if (poll(&p, 1, 1000) <= 0) continue;
        ssize_t n = recv(tcp, buf, sizeof buf, 0);
        if (n <= 0) break;
        got.append(buf, static_cast<size_t>(n));
    }
    close(tcp);
    gSession = std::move(s);
    return gSession.get();
}

// One request and its whole reply (by Content-Length); the body, or "" on failure.
std::string exchange(int fd, const std::string& path) {
    std::string req = "GET " + path + " HTTP/1.1\r\nHost: bench\r\n\r\n";
    if (send(fd, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) return "";
    std::string got;
    size_t head = std::string::npos, want = 0;
    char buf[65536];
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 10000) <= 0) return "";
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return "";
        got.append(buf, static_cast<size_t>(n));
        if (head == std::string::npos && (head = got.find("\r\n\r\n")) != std::string::npos) {
            size_t cl = got.find("Content-Length: ");
            if (cl == std::string::npos || cl > head) return "";
            want = head + 4 + std::stoul(got.substr(cl + 16));
        }
        if (head != std::string::npos && got.size() >= want) return got.substr(head + 4, want - head - 4);
    }
}

bool decodePng(const std::string& file, std::vector<uint8_t>* pixels, int* w, int* h) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&image, file.data(), file.size())) return false;
    image.format = PNG_FORMAT_GRAY;
    pixels->resize(PNG_IMAGE_SIZE(image));
    if (!png_image_finish_read(&image, nullptr, pixels->data(), 0, nullptr)) return false;
    *w = static_cast<int>(image.width);
    *h = static_cast<int>(image.height);
    return true;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

void BM_RestImagePng(benchmark::State& state) {
    Session* s = session();
    if (!s) return state.SkipWithError("the reader's web server did not start");
    int fd = connectTo(s->port);
    // The latest image is a full frame once the first cycle of the boot-time mode ran.
    std::string png;
    for (int attempt = 0; attempt < 100 && png.size() < 100000; ++attempt) {
        png = exchange(fd, "/api/v1/image");
        if (png.size() < 100000) usleep(100000);
    }
    std::vector<uint8_t> pixels;
    int w = 0, h = 0;
    if (!decodePng(png, &pixels, &w, &h) || w != 1280 || h != 960)
        return state.SkipWithError("no full-size image from the reader");
    std::vector<double> rest, file;
    std::string path = "/tmp/bench_web_" + std::to_string(getpid()) + ".png";
    for (auto _ : state) {
        Clock::time_point t0 = Clock::now();
        std::string got = exchange(fd, "/api/v1/image");
        double sec = std::chrono::duration<double>(Clock::now() - t0).count();
        if (got.size() != png.size()) return state.SkipWithError("a reply of another size");
        state.SetIterationTime(sec);
        rest.push_back(sec * 1e3);
        // The reference: the same pixels through the reader's PNG writer into a file.
        t0 = Clock::now();
        tagpng_imagedata out{};
        png_write_wrapper(pixels.data(), static_cast<uint32_t>(w), 0, static_cast<uint32_t>(h), &out);
        FILE* f = std::fopen(path.c_str(), "wb");
        if (f && out.data) std::fwrite(out.data, 1, out.size, f);
        if (f) std::fclose(f);
        std::free(out.data);
        file.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    }
    std::remove(path.c_str());
    close(fd);
    state.counters["rest_median_ms"] = median(rest);
    state.counters["png_file_median_ms"] = median(file);
    state.counters["ratio"] = median(rest) / median(file);
    state.counters["png_bytes"] = static_cast<double>(png.size());
}
BENCHMARK(BM_RestImagePng)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(40);

// The plain reference server: one connection, each request answered with the file read
// anew and written to the socket.
int plainServer(const std::string& file, std::atomic<bool>* stop, std::thread* thread) {
    int ls = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(ls, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(ls, 1);
    socklen_t len = sizeof a;
    getsockname(ls, reinterpret_cast<sockaddr*>(&a), &len);
    *thread = std::thread([ls, file, stop] {
        int fd = accept(ls, nullptr, nullptr);
        int on = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        std::string pending;
        char buf[4096];
        while (!*stop) {
            ssize_t n = recv(fd, buf, sizeof buf, 0);
            if (n <= 0) break;
            pending.append(buf, static_cast<size_t>(n));
            size_t end;
            while ((end = pending.find("\r\n\r\n")) != std::string::npos) {
                pending.erase(0, end + 4);
                FILE* f = std::fopen(file.c_str(), "rb");
                std::string body;
                size_t got;
                while (f && (got = std::fread(buf, 1, sizeof buf, f)) > 0) body.append(buf, got);
                if (f) std::fclose(f);
                std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
                send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
            }
        }
        close(fd);
        close(ls);
    });
    return ntohs(a.sin_port);
}

void BM_StaticFileRequests(benchmark::State& state) {
    Session* s = session();
    if (!s) return state.SkipWithError("the reader's web server did not start");
    const int kRequests = 500;
    std::string file = s->reader->stateDir() + "/state/sd0/http/small.html";
    std::atomic<bool> stop{false};
    std::thread plain;
    int plainPort = plainServer(file, &stop, &plain);
    int reader = connectTo(s->port), ref = connectTo(plainPort);
    if (exchange(reader, "/small.html") != kSmallFile || exchange(ref, "/small.html") != kSmallFile)
        return state.SkipWithError("the file did not come back whole");
    std::vector<double> readerRps, plainRps;
    for (auto _ : state) {
        Clock::time_point t0 = Clock::now();
        for (int i = 0; i < kRequests; ++i)
            if (exchange(reader, "/small.html").size() != kSmallFile.size()) return state.SkipWithError("short reply");
        double sec = std::chrono::duration<double>(Clock::now() - t0).count();
        state.SetIterationTime(sec);
        readerRps.push_back(kRequests / sec);
        t0 = Clock::now();
        for (int i = 0; i < kRequests; ++i) exchange(ref, "/small.html");
        plainRps.push_back(kRequests / std::chrono::duration<double>(Clock::now() - t0).count());
    }
    stop = true;
    close(ref);
    close(reader);
    plain.join();
    state.counters["reader_rps"] = median(readerRps);
    state.counters["plain_rps"] = median(plainRps);
    state.counters["ratio"] = median(readerRps) / median(plainRps);
    state.counters["target_ratio"] = 0.5;
}
BENCHMARK(BM_StaticFileRequests)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(8);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    gSession.reset();   // stops the reader
    return 0;
}
