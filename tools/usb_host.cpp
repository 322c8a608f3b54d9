// usb_host: a host on the reader's USB cable, from the command line.
//
//   usb_host [--state DIR | --socket PATH] COMMAND [ARGS]
//
//   status | attach [high|full] [manual] [port1|port2] | detach | reset | suspend | resume
//   raw                      request lines from standard input, replies to standard output
//   enumerate                bus reset, descriptors, address 1, configuration 1
//   descriptors              device, configuration and string descriptors in hex
//   hid TEXT [SECONDS]       sends TEXT on the HID command channel, prints the replies
//   keys [LAYOUT] [SECONDS]  prints what the keyboard types (LAYOUT: a ".def" file,
//                            else the US layout); stops after SECONDS (default 10)
//
// The reader's state folder defaults to "var" (as `make run` uses).
#include "usb_host_client.h"

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

namespace {

int usage() {
    std::fputs("usage: usb_host [--state DIR | --socket PATH] COMMAND [ARGS]\n"
               "  status | attach [high|full] [manual] [port1|port2] | detach | reset | suspend | resume\n"
               "  raw | enumerate | descriptors | hid TEXT [SECONDS] | keys [LAYOUT] [SECONDS]\n",
               stderr);
    return 2;
}

int seconds(const std::vector<std::string>& args, size_t at, int otherwise) {
    return args.size() > at ? std::atoi(args[at].c_str()) : otherwise;
}

}  // namespace

int main(int argc, char** argv) {
    std::string state = "var", socket;
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if ((a == "--state" || a == "--socket") && i + 1 < argc) (a == "--state" ? state : socket) = argv[++i];
        else args.push_back(a);
    }
    if (args.empty()) return usage();
    if (socket.empty()) socket = state + "/usb.sock";
    usbhost::Client bus;
    if (!bus.connect(socket, 3000)) {
        std::fprintf(stderr, "usb_host: no reader at %s\n", socket.c_str());
        return 1;
    }
    const std::string& command = args[0];
    if (command == "raw") {
        for (std::string line; std::getline(std::cin, line);) {
            usbhost::Reply r = bus.call(line);
            std::cout << r.status << (r.text.empty() ? "" : " " + r.text)
                      << (r.data.empty() ? "" : " " + usbhost::hex(r.data)) << std::endl;
        }
        return 0;
    }
    if (command == "enumerate") {
        bool ok = bus.enumerate();
        std::puts(ok ? "configured" : "enumeration failed");
        return ok ? 0 : 1;
    }
    if (command == "descriptors") {
        std::vector<uint8_t> device = bus.descriptor(1, 0, 18);
        std::printf("device        %s\n", usbhost::hex(device).c_str());
        std::printf("configuration %s\n", usbhost::hex(bus.configuration()).c_str());
        for (uint8_t i = 1; i < 8; ++i) {
            std::vector<uint8_t> s = bus.descriptor(3, i, 255);
            if (!s.empty()) std::printf("string %u      %s\n", i, usbhost::stringOf(s).c_str());
        }
        return device.empty() ? 1 : 0;
    }
    if (command == "hid" && args.size() >= 2) {
        usbhost::Interface hid = usbhost::findInterface(bus.configuration(), 3, 0, 0);
        if (hid.number == 0xFF) {
            std::fputs("usb_host: the device has no HID command channel\n", stderr);
            return 1;
        }
        if (!usbhost::hidSend(bus, hid, args[1])) {
            std::fputs("usb_host: the device did not take the command\n", stderr);
            return 1;
        }
        std::string reply = usbhost::hidReceive(bus, hid, [](const std::string&) { return false; },
                                                seconds(args, 2, 2) * 1000);
        std::fwrite(reply.data(), 1, reply.size(), stdout);
        return 0;
    }
    if (command == "keys") {
        usbhost::Interface kbd = usbhost::findInterface(bus.configuration(), 3, 1, 1);
        if (kbd.number == 0xFF) {
            std::fputs("usb_host: the device has no keyboard\n", stderr);
            return 1;
        }
        usbhost::Layout layout;
        size_t at = 1;
        if (args.size() > 1 && args[1].find(".def") != std::string::npos) {
            if (!layout.load(args[1])) {
                std::fprintf(stderr, "usb_host: cannot read %s\n", args[1].c_str());
                return 1;
            }
            at = 2;
        } else {
            layout.usDefault();
        }
        std::string text = usbhost::typedText(bus, kbd, layout, [](const std::string&) { return false; },
                                              seconds(args, at, 10) * 1000);
        std::fwrite(text.data(), 1, text.size(), stdout);
        return 0;
    }
    std::string line;
    for (const std::string& a : args) line += (line.empty() ? "" : " ") + a;
    usbhost::Reply r = bus.call(line);
    std::cout << r.status << (r.text.empty() ? "" : " " + r.text) << (r.data.empty() ? "" : " " + usbhost::hex(r.data))
              << std::endl;
    return r.ok() ? 0 : 1;
}
