// Network-stack services that sockets alone do not give: interface addresses, the
// default route, the host table, the DHCP client and the random generator's seed.
//
// How it works. The reader's interfaces ("motfec0", "usbEnd0") stand for the host's
// own: their MAC and first IPv4 address are read from the host's default interface
// (the first one that is up and not loopback; loopback when there is none). Changes
// the firmware makes (addresses, routes, host entries) are kept here and shadow the
// host's values; the host itself is never reconfigured. The DHCP client asks a server
// that this stand-in simulates: a test (or the shell) says whether it answers and with
// which lease and options; by default none answers. ARP probes are counted, never
// sent. All calls are plain memory work apart from reading the host's interface.
#pragma once

#include <cstdint>
#include <string>

// Interface address and mask as dotted text. 0, or -1 when the interface has none.
int ifAddrGet(const char* ifName, char* address);
int ifMaskGet(const char* ifName, char* mask);
// Sets (replaces) the interface's address and mask; mask null keeps the old one. 0.
int ifAddrSet(const char* ifName, const char* address, const char* mask = nullptr);
// Removes the interface's address. 0, or -1 when it has none.
int ifAddrDelete(const char* ifName);
// The six bytes of the interface's MAC. 0, or -1 when unknown.
int ifMacGet(const char* ifName, uint8_t* mac);
// The host interface that the reader's interfaces stand for ("lo" when no other).
std::string netHostInterface();

// Default route. 0; the gateway text "" when none.
int routeDefaultSet(const char* gateway);
int routeDefaultDelete();
std::string routeDefaultGet();

// Host table: name -> address.
int hostAdd(const char* name, const char* address);
int hostDelete(const char* name, const char* address);
std::string hostGetByName(const char* name);

// The DHCP client. A received option {code, length, data} is passed to the hook.
typedef int (*DHCPC_OPTION_HOOK)(int code, int length, const uint8_t* data);
void dhcpcOptionHookSet(DHCPC_OPTION_HOOK hook);
// Asks for a lease on the interface: 0 and the address applied (options passed to the
// hook first), or -1 when no server answers.
int dhcpcRequest(const char* ifName);
// Releases the lease (the address goes). 0.
int dhcpcRelease(const char* ifName);

// The simulated DHCP server (tests, shell).
struct NetDhcpServer {
    bool answers = false;
    std::string address, mask = "255.255.255.0", router;
    std::string hostName, domainName;   // options 12 and 15 when not empty
};
void netDhcpServerSet(const NetDhcpServer& server);
int netDhcpRequests();   // requests made since the last netReset

// Address-conflict probe for the interface's address: counted, not sent. 0.
int netArpProbe(const char* ifName);
int netArpProbes();

// The Ethernet driver's link report: whether the link is up and its speed word (the low
// five bits the speed code, NET_LINK_10MB or NET_LINK_100MB; NET_LINK_FULL_DUPLEX for
// full duplex). The stand-in's link is the host's own and reads as up at 100 Mb/s full
// duplex; netLinkSet changes what it reports (tests, shell). 0.
constexpr uint32_t NET_LINK_10MB = 3;
constexpr uint32_t NET_LINK_100MB = 6;
constexpr uint32_t NET_LINK_FULL_DUPLEX = 0x100000;
int netLinkStatusGet(const char* ifName, int* up, uint32_t* speedWord);
void netLinkSet(int up, uint32_t speedWord);

// The IP stack's random generator.
void ipcom_srand(uint32_t seed);
uint32_t netRandomSeed();

// Forgets every change (tests).
void netReset();
