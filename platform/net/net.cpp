/*
 * Keeps the firmware's network settings in one process-wide record and answers from it, reading
 * the host only where no change shadows it. The address and mask getters look for an overridden
 * entry under the lock, then fall back to the host's default interface with the lock released. A
 * DHCP request copies the simulated server and the hook out of the record, runs the hook unlocked
 * and ends in ifAddrSet, like a manual change. The mutex is not recursive, so code holding it must
 * not call a function here that takes it again.
 */
#include "net/net.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>

namespace {

// No entry means the host's values apply. An overridden entry with an empty address means removed:
// the getters return -1 instead of falling back to the host.
struct IfState {
    bool overridden = false;   // the firmware set or removed the address
    std::string address, mask;
};

// A field added here needs its starting value in netReset too, which restores the fields one by
// one because the mutex cannot be assigned.
struct NetState {
    std::mutex lock;
    std::map<std::string, IfState> ifs;
    std::string gateway;
    std::multimap<std::string, std::string> hosts;
    DHCPC_OPTION_HOOK hook = nullptr;
    NetDhcpServer server;
    int dhcpRequests = 0;
    int arpProbes = 0;
    uint32_t seed = 0;
    int linkUp = 1;
    // 6 | 0x100000 gives 0x100006: the speed code in the low five bits, the duplex flag above
    // them.
    uint32_t linkSpeed = NET_LINK_100MB | NET_LINK_FULL_DUPLEX;
};

// Built at the first call, so it also works from other files' static initializers.
NetState& state() {
    static NetState s;
    return s;
}

// Gives the interface's first IPv4 address. The mask text stays as the caller had it when the
// entry carries no netmask.
bool hostAddress(const std::string& host, std::string* address, std::string* mask) {
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return false;
    bool found = false;
    for (ifaddrs* a = list; a && !found; a = a->ifa_next) {
        // The list has an entry per address, so one interface can appear several times, with other
        // families or with no address at all.
        if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET || host != a->ifa_name) continue;
        char text[INET_ADDRSTRLEN];
        inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(a->ifa_addr)->sin_addr, text, sizeof text);
        *address = text;
        if (a->ifa_netmask) {
            inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(a->ifa_netmask)->sin_addr, text, sizeof text);
            *mask = text;
        }
        found = true;
    }
    freeifaddrs(list);
    return found;
}

}  // namespace

// A failed listing gives "lo", the same as finding no interface that qualifies.
std::string netHostInterface() {
    ifaddrs* list = nullptr;
    std::string name = "lo";
    if (getifaddrs(&list) != 0) return name;
    for (ifaddrs* a = list; a; a = a->ifa_next) {
        if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET) continue;
        if ((a->ifa_flags & IFF_UP) && !(a->ifa_flags & IFF_LOOPBACK)) {
            name = a->ifa_name;
            break;
        }
    }
    freeifaddrs(list);
    return name;
}

int ifAddrGet(const char* ifName, char* address) {
    if (!ifName || !address) return -1;
    NetState& s = state();
    {
        std::lock_guard<std::mutex> g(s.lock);
        auto it = s.ifs.find(ifName);
        if (it != s.ifs.end() && it->second.overridden) {
            if (it->second.address.empty()) return -1;
            std::strcpy(address, it->second.address.c_str());
            return 0;
        }
    }
    // ifName plays no part from here on: all names without an override share the host's address.
    std::string a, m;
    if (!hostAddress(netHostInterface(), &a, &m)) return -1;
    std::strcpy(address, a.c_str());
    return 0;
}

int ifMaskGet(const char* ifName, char* mask) {
    if (!ifName || !mask) return -1;
    NetState& s = state();
    {
        std::lock_guard<std::mutex> g(s.lock);
        auto it = s.ifs.find(ifName);
        if (it != s.ifs.end() && it->second.overridden) {
            // Tests the address, not the mask, because ifAddrDelete leaves the mask text in the
            // record.
            if (it->second.address.empty()) return -1;
            std::strcpy(mask, it->second.mask.c_str());
            return 0;
        }
    }
    std::string a, m;
    if (!hostAddress(netHostInterface(), &a, &m)) return -1;
    std::strcpy(mask, m.c_str());
    return 0;
}

int ifAddrSet(const char* ifName, const char* address, const char* mask) {
    if (!ifName || !address) return -1;
    NetState& s = state();
    std::lock_guard<std::mutex> g(s.lock);
    IfState& i = s.ifs[ifName];
    i.overridden = true;
    i.address = address;
    if (mask) i.mask = mask;
    else if (i.mask.empty()) i.mask = "255.255.255.0";
    return 0;
}

int ifAddrDelete(const char* ifName) {
    if (!ifName) return -1;
    char now[16];
    // ifAddrGet locks for itself, so it must run before the lock below. It makes a second delete
    // return -1.
    if (ifAddrGet(ifName, now) != 0) return -1;
    NetState& s = state();
    std::lock_guard<std::mutex> g(s.lock);
    // Creates the entry when the address came from the host, so that the removal hides the host's
    // address as well.
    IfState& i = s.ifs[ifName];
    i.overridden = true;
    i.address.clear();
    return 0;
}

int ifMacGet(const char* ifName, uint8_t* mac) {
    if (!ifName || !mac) return -1;
    std::string path = "/sys/class/net/" + netHostInterface() + "/address";
    FILE* f = std::fopen(path.c_str(), "r");
    if (!f) return -1;
    unsigned b[6];
    int n = std::fscanf(f, "%x:%x:%x:%x:%x:%x", &b[0], &b[1], &b[2], &b[3], &b[4], &b[5]);
    std::fclose(f);
    // mac is filled after all six fields were read, so a failure leaves the caller's bytes alone.
    if (n != 6) return -1;
    for (int i = 0; i < 6; ++i) mac[i] = static_cast<uint8_t>(b[i]);
    return 0;
}

int routeDefaultSet(const char* gateway) {
    NetState& s = state();
    std::lock_guard<std::mutex> g(s.lock);
    s.gateway = gateway ? gateway : "";
    return 0;
}

int routeDefaultDelete() { return routeDefaultSet(""); }

std::string routeDefaultGet() {
    NetState& s = state();
    std::lock_guard<std::mutex> g(s.lock);
    return s.gateway;
}

// Adding the same pair twice keeps two entries. To move a name, delete its old address first; with
// several addresses, which one a lookup returns is not specified.
int hostAdd(const char* name, const char* address) {
    if (!name || !address) return -1;
    NetState& s = state();
    std::lock_guard<std::mutex> g(s.lock);
    s.hosts.emplace(name, address);
    return 0;
}

// Removes one matching pair per call, so a pair added twice needs two deletes.
int hostDelete(const char* name, const char* address) {
    if (!name || !address) return -1;
    NetState& s = state();
    std::lock_guard<std::mutex> g(s.lock);
    auto range = s.hosts.equal_range(name);
    for (auto it = range.first; it != range.second; ++it)
        if (it->second == address) {
            s.hosts.erase(it);
            return 0;
        }
    return -1;
}

std::string hostGetByName(const char* name) {
    NetState& s = state();
    std::lock_guard<std::mutex> g(s.lock);
    auto it = s.hosts.find(name ? name : "");
    return it == s.hosts.end() ? std::string() : it->second;
}

void dhcpcOptionHookSet(DHCPC_OPTION_HOOK hook) {
    NetState& s = state();
    std::lock_guard<std::mutex> g(s.lock);
    s.hook = hook;
}

int dhcpcRequest(const char* ifName) {
    NetState& s = state();
    NetDhcpServer server;
    DHCPC_OPTION_HOOK hook;
    {
        std::lock_guard<std::mutex> g(s.lock);
        // Counted before the server is looked at, so unanswered requests count too.
        ++s.dhcpRequests;
        // Copies let the hook run without the lock; it may call routeDefaultSet or hostAdd, which
        // would otherwise deadlock.
        server = s.server;
        hook = s.hook;
    }
    if (!server.answers || server.address.empty()) return -1;
    // Options reach the hook before the lease is applied, as from the stack's client.
    auto option = [hook](int code, const std::string& v) {
        // The length leaves out the terminating NUL, so a hook must go by length.
        if (hook && !v.empty()) hook(code, static_cast<int>(v.size()), reinterpret_cast<const uint8_t*>(v.data()));
    };
    option(12, server.hostName);
    option(15, server.domainName);
    if (!server.router.empty()) {
        in_addr a{};
        if (inet_pton(AF_INET, server.router.c_str(), &a) == 1 && hook)
            hook(3, 4, reinterpret_cast<const uint8_t*>(&a.s_addr));
    }
    return ifAddrSet(ifName, server.address.c_str(), server.mask.c_str());
}

// Returns 0 even without an address to remove. The host's address does not reappear, since the
// override stays.
int dhcpcRelease(const char* ifName) {
    ifAddrDelete(ifName);
    return 0;
}

void netDhcpServerSet(const NetDhcpServer& server) {
    NetState& s = state();
    std::lock_guard<std::mutex> g(s.lock);
    s.server = server;
}

int netDhcpRequests() {
    NetState& s = state();
    std::lock_guard<std::mutex> g(s.lock);
    return s.dhcpRequests;
}

int netArpProbe(const char*) {
    NetState& s = state();
    std::lock_guard<std::mutex> g(s.lock);
    ++s.arpProbes;
    return 0;
}

int netArpProbes() {
    NetState& s = state();
    std::lock_guard<std::mutex> g(s.lock);
    return s.arpProbes;
}

void ipcom_srand(uint32_t seed) {
    NetState& s = state();
    std::lock_guard<std::mutex> g(s.lock);
    s.seed = seed;
}

uint32_t netRandomSeed() {
    NetState& s = state();
    std::lock_guard<std::mutex> g(s.lock);
    return s.seed;
}

void netReset() {
    NetState& s = state();
    std::lock_guard<std::mutex> g(s.lock);
    s.ifs.clear();
    s.gateway.clear();
    s.hosts.clear();
    s.hook = nullptr;
    s.server = NetDhcpServer{};
    s.dhcpRequests = 0;
    s.arpProbes = 0;
    s.seed = 0;
    s.linkUp = 1;
    s.linkSpeed = NET_LINK_100MB | NET_LINK_FULL_DUPLEX;
}

int netLinkStatusGet(const char*, int* up, uint32_t* speedWord) {
    NetState& s = state();
    std::lock_guard<std::mutex> g(s.lock);
    if (up) *up = s.linkUp;
    if (speedWord) *speedWord = s.linkSpeed;
    return 0;
}

void netLinkSet(int up, uint32_t speedWord) {
    NetState& s = state();
    std::lock_guard<std::mutex> g(s.lock);
    s.linkUp = up;
    s.linkSpeed = speedWord;
}
