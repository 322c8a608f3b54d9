// A server of the web kit for the web harnesses, on a free loopback port, polled by the
// harness's own task, and one exchange of a client with it: connect, send the input,
// poll until the server has nothing more to say or closes, then close and let the
// server reap the connection.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include <web/mongoose.h>
#include <web/net_skeleton.h>

#include "fuzz_support.h"

namespace fuzz {

inline mg_server* startWebServer(const char* name, mg_handler_t handler, int type) {
    kernel(true);
    mg_server* s = mg_create_server(const_cast<char*>(name), handler, type);
    if (!s || mg_set_option(s, "listening_port", "127.0.0.1:0") != nullptr || mg_get_listening_port(s) <= 0) {
        std::fprintf(stderr, "fuzz: the web server did not start\n");
        std::abort();
    }
    return s;
}

inline void webExchange(mg_server* server, const std::string& bytes) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(mg_get_listening_port(server)));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        if (fd >= 0) ::close(fd);
        return;
    }
    ::fcntl(fd, F_SETFL, O_NONBLOCK);
    size_t sent = 0;
    int quiet = 0;
    char answer[65536];
    for (int pass = 0; pass < 200 && quiet < 3; ++pass) {
        bool moved = false;
        if (sent < bytes.size()) {
            ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
            if (n > 0) sent += static_cast<size_t>(n), moved = true;
        }
        ns_server_poll(server, 1);
        ssize_t n;
        while ((n = ::recv(fd, answer, sizeof answer, 0)) > 0) moved = true;
        if (n == 0) break;   // the server closed the connection
        quiet = moved ? 0 : quiet + 1;
    }
    ::close(fd);
    for (int pass = 0; pass < 3; ++pass) ns_server_poll(server, 0);
}

}  // namespace fuzz
