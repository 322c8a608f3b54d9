// The message router: EPATH decoding, the general status codes, and the objects the
// library serves itself (Identity, Message Router, Assembly, TCP/IP Interface, Ethernet
// Link); the Connection Manager is in eip_connections.cpp; the classes the application
// registered (and the File object) go to the application.
#include <arpa/inet.h>

#include <algorithm>

#include "fieldbus/eip/eip_stack.h"

namespace eipstack {

namespace {

enum : uint16_t {
    CLASS_IDENTITY = 0x01,
    CLASS_MESSAGE_ROUTER = 0x02,
    CLASS_ASSEMBLY = 0x04,
    CLASS_CONNECTION_MANAGER = 0x06,
    // Served by the application, yet the router forwards it even when it is not in clientClasses,
    // and the class list always names it.
    CLASS_FILE = 0x37,
    CLASS_TCPIP = 0xF5,
    CLASS_ETHERNET_LINK = 0xF6,
};

using Bytes = std::vector<uint8_t>;

// The answer of one object service.
struct Answer {
    // The defaults describe a success without payload, so a service with nothing to return hands
    // back an untouched Answer. extra holds the additional 16-bit status words of the response
    // header.
    uint8_t status = CIP_OK;
    Bytes data;
    std::vector<uint16_t> extra;
};

Answer fail(uint8_t status) {
    Answer a;
    a.status = status;
    return a;
}

void cipString(Writer& w, const char* text, size_t n) {   // STRING: UINT length, characters, pad to even
    // The length word counts the characters without the pad: a 3-character name takes 2 + 3 + 1 =
    // 6 bytes and its length word says 3.
    w.u16(static_cast<uint32_t>(n));
    w.bytes(text, n);
    if (n & 1) w.u8(0);
}

// Class attributes common to the objects: revision, highest instance, instance count.
Answer classAttribute(int32_t attribute, uint16_t revision, uint16_t highest, uint16_t count) {
    Answer a;
    Writer w(a.data);
    switch (attribute) {
    case 1: w.u16(revision); break;
    case 2: w.u16(highest); break;
    case 3: w.u16(count); break;
    default: return fail(CIP_ATTRIBUTE_NOT_SUPPORTED);
    }
    return a;
}

// ---- Identity -----------------------------------------------------------------------------------

void identityAttribute(Writer& w, const EtIPIdentityInfo& id, int attribute) {
    // A number outside 1 to 7 writes nothing, so callers check the range first. Each case must
    // write its complete encoding, because the get-all service simply strings the seven together.
    switch (attribute) {
    case 1: w.u16(id.iVendor); break;
    case 2: w.u16(id.iProductType); break;
    case 3: w.u16(id.iProductCode); break;
    case 4: w.u8(id.bMajorRevision); w.u8(id.bMinorRevision); break;
    case 5: w.u16(id.iStatus); break;
    case 6: w.u32(id.lSerialNumber); break;
    case 7: {
        // strnlen stops at the field size, so a name that fills the array without a terminator is
        // still read within bounds. This string has a one-byte length and no pad, unlike
        // cipString.
        size_t n = strnlen(id.productName, EIP_MAX_PRODUCT_NAME);
        w.u8(static_cast<uint32_t>(n));
        w.bytes(id.productName, n);
        break;
    }
    }
}

// A slot counts as an owner only when its handle is nonzero, it is established, it uses transport
// class 1 and it is not a heartbeat. Explicit (class 3) connections therefore never set the owned
// bit.
bool ownsIoConnection() {
    for (const Connection& c : g.connections)
        if (c.handle && c.established && c.transportClass == 1 && !c.heartbeat) return true;
    return false;
}

// resetType is written only for an accepted reset. The reset itself is not done here: routeRequest
// sees the value, sends the answer and then notifies the application.
Answer identity(uint8_t service, const Epath& e, const uint8_t* data, size_t length, int* resetType) {
    if (e.instance == 0) {
        if (service != SVC_GET_ATTRIBUTE_SINGLE) return fail(CIP_SERVICE_NOT_SUPPORTED);
        // Class attributes 6 and 7 give the highest class attribute and the highest instance
        // attribute number, which are both 7 for this object.
        if (e.attribute == 6 || e.attribute == 7) {
            Answer a;
            Writer(a.data).u16(7);
            return a;
        }
        return classAttribute(e.attribute, 1, 1, 1);
    }
    if (e.instance != 1) return fail(CIP_PATH_DESTINATION_UNKNOWN);
    // The identity is copied under the lock and encoded after its release. The owned bit goes into
    // this copy alone, so it follows the connections at each request and never sticks in
    // g.identity.
    EtIPIdentityInfo id;
    {
        Locked l;
        id = g.identity;
    }
    if (ownsIoConnection()) id.iStatus |= 0x0001;   // owned
    Answer a;
    Writer w(a.data);
    switch (service) {
    case SVC_GET_ATTRIBUTE_ALL:
        for (int attribute = 1; attribute <= 7; ++attribute) identityAttribute(w, id, attribute);
        return a;
    case SVC_GET_ATTRIBUTE_SINGLE:
        if (e.attribute < 1 || e.attribute > 7) return fail(CIP_ATTRIBUTE_NOT_SUPPORTED);
        identityAttribute(w, id, e.attribute);
        return a;
    case SVC_SET_ATTRIBUTE_SINGLE:
        // A known attribute is refused as read-only and an unknown one as unsupported, so the
        // client can tell the two apart.
        return fail(e.attribute >= 1 && e.attribute <= 7 ? CIP_ATTRIBUTE_NOT_SETTABLE : CIP_ATTRIBUTE_NOT_SUPPORTED);
    case SVC_RESET: {
        if (length > 1) return fail(CIP_TOO_MUCH_DATA);
        // A missing type byte means type 0. One byte of 0, 1 or 2 is accepted, a 3 is an invalid
        // parameter, and two or more bytes are too much data.
        int type = length == 1 ? data[0] : 0;
        if (type > 2) return fail(CIP_INVALID_PARAMETER);
        *resetType = type;
        return a;
    }
    default: return fail(CIP_SERVICE_NOT_SUPPORTED);
    }
}

// ---- Message Router ---------------------------------------------------------------------------

Answer messageRouter(uint8_t service, const Epath& e) {
    if (service != SVC_GET_ATTRIBUTE_SINGLE) return fail(CIP_SERVICE_NOT_SUPPORTED);
    if (e.instance == 0) return classAttribute(e.attribute, 1, 1, 1);
    if (e.instance != 1) return fail(CIP_PATH_DESTINATION_UNKNOWN);
    Answer a;
    Writer w(a.data);
    if (e.attribute == 1) {
        std::vector<uint32_t> classes = {CLASS_IDENTITY, CLASS_MESSAGE_ROUTER, CLASS_ASSEMBLY, CLASS_CONNECTION_MANAGER,
                                         CLASS_FILE, CLASS_TCPIP, CLASS_ETHERNET_LINK};
        // A class is added only when it is not yet listed, so registering a built-in number or the
        // same class twice does not inflate the count. With clientClasses {0x37, 0x64} only 0x64
        // is added: the count is 8 and the sorted list reads 01 02 04 06 37 64 F5 F6.
        for (uint32_t c : g.clientClasses)
            if (std::find(classes.begin(), classes.end(), c) == classes.end()) classes.push_back(c);
        std::sort(classes.begin(), classes.end());
        w.u16(static_cast<uint32_t>(classes.size()));
        for (uint32_t c : classes) w.u16(c);
        return a;
    }
    if (e.attribute == 2) {
        // Attribute 2 is the number of connections the device supports, here the fixed size limit
        // rather than the number in use.
        w.u16(kMaxConnections);
        return a;
    }
    return fail(CIP_ATTRIBUTE_NOT_SUPPORTED);
}

// ---- Assembly --------------------------------------------------------------------------------

Answer assembly(uint8_t service, const Epath& e, const uint8_t* data, size_t length, bool* changed) {
    if (e.instance == 0) {
        if (service != SVC_GET_ATTRIBUTE_SINGLE) return fail(CIP_SERVICE_NOT_SUPPORTED);
        // The lock covers the scan and the count, so highest instance and number of assemblies
        // come from the same state. With no assemblies both are 0.
        Locked l;
        int32_t highest = 0;
        for (int i = 0; i < g.numAssemblies; ++i) highest = std::max(highest, g.assemblies[i].instance);
        return classAttribute(e.attribute, 2, static_cast<uint16_t>(highest), static_cast<uint16_t>(g.numAssemblies));
    }
    Answer a;
    uint32_t type;
    size_t size;
    {
        // Type, size and, for a read of attribute 3, the bytes are copied in one locked look-up.
        // The pointer must not be used after this block, since the lock no longer covers it.
        Locked l;
        Assembly* as = findAssembly(e.instance);
        if (!as) return fail(CIP_PATH_DESTINATION_UNKNOWN);
        type = as->type;
        size = as->data.size();
        if (service == SVC_GET_ATTRIBUTE_SINGLE && e.attribute == 3) a.data = as->data;
    }
    switch (service) {
    case SVC_GET_ATTRIBUTE_SINGLE:
        if (e.attribute == 3) return a;
        if (e.attribute == 4) {
            Writer(a.data).u16(static_cast<uint32_t>(size));
            return a;
        }
        return fail(CIP_ATTRIBUTE_NOT_SUPPORTED);
    case SVC_SET_ATTRIBUTE_SINGLE: {
        if (e.attribute == 4) return fail(CIP_ATTRIBUTE_NOT_SETTABLE);
        if (e.attribute != 3) return fail(CIP_ATTRIBUTE_NOT_SUPPORTED);
        if (!(type & AssemblyConsumed)) return fail(CIP_ATTRIBUTE_NOT_SETTABLE);
        // An exclusive owner's class-1 data owns the outputs.
        if (ioOwnsAssembly(e.instance)) return fail(CIP_DEVICE_STATE_CONFLICT);
        // A write must match the assembly exactly: for 8 bytes, 7 is not enough data and 9 is too
        // much. Partial writes are never applied.
        if (length < size) return fail(CIP_NOT_ENOUGH_DATA);
        if (length > size) return fail(CIP_TOO_MUCH_DATA);
        // The lock was released for the checks above, so the assembly is looked up again instead
        // of reusing the earlier pointer.
        Locked l;
        Assembly* as = findAssembly(e.instance);
        if (as) std::memcpy(as->data.data(), data, size);
        *changed = true;
        return a;
    }
    default: return fail(CIP_SERVICE_NOT_SUPPORTED);
    }
}

// ---- TCP/IP Interface ----------------------------------------------------------------------------

void tcpipAttribute(Writer& w, const TCPIP_CONFIG_DATA& d, int attribute) {
    // Unlisted numbers write nothing. tcpipGettable must name the same attributes as this switch:
    // one listed there but missing here would answer success with no data.
    switch (attribute) {
    case 1: w.u32(d.InterfaceStatus); break;
    case 2: w.u32(d.ConfigurationCapability); break;
    case 3: w.u32(d.ConfigurationControl); break;
    case 4: {
        // The path size counts 16-bit words and is cut to 3, so at most 6 path bytes follow. The
        // cut value is also the one sent, which keeps the length and the data in agreement.
        uint16_t words = std::min<uint16_t>(d.PhysicalLinkPathSize, 3);
        w.u16(words);
        w.bytes(d.PhysicalLinkPath, words * 2u);
        break;
    }
    case 5:
        w.u32(d.IPAddress);
        w.u32(d.NetworkMask);
        w.u32(d.GatewayAddress);
        w.u32(d.NameServer);
        w.u32(d.NameServer2);
        // The stored length is limited to the array, so a length larger than the buffer cannot
        // make the answer read beyond it.
        cipString(w, d.DomainName, std::min<size_t>(d.DomainNameLength, sizeof d.DomainName));
        break;
    case 6: cipString(w, d.HostName, std::min<size_t>(d.HostNameLength, sizeof d.HostName)); break;
    case 8: w.u8(d.TTLValue); break;
    case 9:
        w.u8(d.MulticastAllocControl);
        // A reserved byte that keeps the 16-bit count at an even offset; the whole attribute takes
        // 1 + 1 + 2 + 4 = 8 bytes.
        w.u8(0);
        w.u16(d.MulticastNumMcast);
        w.u32(d.MulticastStartAddr);
        break;
    case 10: w.u8(d.SelectAcd); break;
    case 13: w.u16(d.InactivityTimeout); break;
    }
}

bool tcpipGettable(int attribute) {
    return (attribute >= 1 && attribute <= 6) || attribute == 8 || attribute == 9 || attribute == 10 ||
           attribute == 13;
}

// A STRING of at most max characters; false when the data does not hold one.
bool readCipString(Reader& r, char* out, uint16_t* length, size_t max, uint8_t* status) {
    // Length, text and pad are all consumed before anything is judged, leaving the reader at the
    // next field: n = 3 uses 2 + 3 + 1 bytes. The ok test must come before text is used. On
    // failure neither out nor length changes.
    uint16_t n = r.u16();
    const uint8_t* text = r.take(n);
    if (n & 1) r.skip(1);
    if (!r.ok()) {
        *status = CIP_NOT_ENOUGH_DATA;
        return false;
    }
    if (n > max) {
        *status = CIP_INVALID_ATTRIBUTE_VALUE;
        return false;
    }
    // Clearing the whole field removes the rest of a longer old name. A text of exactly max
    // characters leaves no terminator, so users must go by the length.
    std::memset(out, 0, max);
    std::memcpy(out, text, n);
    *length = n;
    return true;
}

Answer tcpip(uint8_t service, const Epath& e, const uint8_t* data, size_t length) {
    if (e.instance == 0) {
        if (service != SVC_GET_ATTRIBUTE_SINGLE) return fail(CIP_SERVICE_NOT_SUPPORTED);
        return classAttribute(e.attribute, 4, 1, 1);
    }
    if (e.instance != 1) return fail(CIP_PATH_DESTINATION_UNKNOWN);
    // The structure is filled with the current configuration first. A set then overwrites only the
    // fields of its own attribute, and the platform receives a complete structure with a bit that
    // says which part is new.
    TCPIP_CONFIG_DATA d{};
    platformGetTcpIpCfgData(&d);
    Answer a;
    Writer w(a.data);
    if (service == SVC_GET_ATTRIBUTE_SINGLE) {
        if (!tcpipGettable(e.attribute)) return fail(CIP_ATTRIBUTE_NOT_SUPPORTED);
        tcpipAttribute(w, d, e.attribute);
        return a;
    }
    if (service != SVC_SET_ATTRIBUTE_SINGLE) return fail(CIP_SERVICE_NOT_SUPPORTED);
    if (!tcpipGettable(e.attribute)) return fail(CIP_ATTRIBUTE_NOT_SUPPORTED);
    Reader r(data, length);
    uint8_t status = CIP_OK;
    switch (e.attribute) {
    case 3: d.ConfigurationControl = r.u32(); break;
    case 5:
        d.IPAddress = r.u32();
        d.NetworkMask = r.u32();
        d.GatewayAddress = r.u32();
        d.NameServer = r.u32();
        d.NameServer2 = r.u32();
        if (!readCipString(r, d.DomainName, &d.DomainNameLength, sizeof d.DomainName, &status)) return fail(status);
        break;
    case 6:
        if (!readCipString(r, d.HostName, &d.HostNameLength, sizeof d.HostName, &status)) return fail(status);
        break;
    case 13: d.InactivityTimeout = r.u16(); break;
    default: return fail(CIP_ATTRIBUTE_NOT_SETTABLE);
    }
    // The reads above are not checked one by one; this test covers them together. They went into
    // the local copy, so a request that is too short or too long leaves the configuration as it
    // was.
    if (!r.ok()) return fail(CIP_NOT_ENOUGH_DATA);
    if (r.left() != 0) return fail(CIP_TOO_MUCH_DATA);
    // The mask has the bit of the attribute number: attribute 5 gives 0x20, attribute 13 gives
    // 0x2000. The platform's test must accept the values before the set call applies them.
    uint32_t bit = 1u << e.attribute;
    if (!platformTestSetTcpIpCfgData(bit, &d)) return fail(CIP_INVALID_ATTRIBUTE_VALUE);
    platformSetTcpIpCfgData(bit, &d);
    return a;
}

// ---- Ethernet Link -------------------------------------------------------------------------------

void linkAttribute(Writer& w, const ENETLINK_DATA& d, int attribute) {
    // The cases must match linkGettable, for the same reason as in the TCP/IP object: a number
    // without a case yields an empty success.
    switch (attribute) {
    case 1: w.u32(d.InterfaceSpeed); break;
    case 2: w.u32(d.InterfaceFlags); break;
    case 3: w.bytes(d.MacAddress, 6); break;
    case 6: w.u16(d.ControlBits); w.u16(d.ForcedInterfaceSpeed); break;
    case 7: w.u8(d.InterfaceType); break;
    case 8: w.u8(d.InterfaceState); break;
    case 9: w.u8(d.AdminState); break;
    case 10: {
        size_t n = std::min<size_t>(d.InterfaceLabelLength, sizeof d.InterfaceLabel);
        w.u8(static_cast<uint32_t>(n));
        w.bytes(d.InterfaceLabel, n);
        break;
    }
    case 11:
        // Capability[1] is both the count byte and the loop bound, and each entry is a 16-bit
        // speed and a duplex byte. With a count of 2 the attribute takes 4 + 1 + 2 × 3 = 11 bytes.
        w.u32(d.Capability[0]);
        w.u8(d.Capability[1]);
        for (int i = 0; i < d.Capability[1]; ++i) {
            w.u16(d.InterfaceSpeed);
            w.u8(d.Capability[2]);
        }
        break;
    }
}

bool linkGettable(int attribute) { return (attribute >= 1 && attribute <= 3) || (attribute >= 6 && attribute <= 11); }

Answer ethernetLink(uint8_t service, const Epath& e, const uint8_t* data, size_t length) {
    // Instances are numbered from 1 to count without gaps, which is why instance 0 can report the
    // same number as highest instance and as instance count.
    int count = platformGetNumEnetLinkInstances();
    if (e.instance == 0) {
        if (service != SVC_GET_ATTRIBUTE_SINGLE) return fail(CIP_SERVICE_NOT_SUPPORTED);
        return classAttribute(e.attribute, 4, static_cast<uint16_t>(count), static_cast<uint16_t>(count));
    }
    ENETLINK_DATA d{};
    // The range is tested first, so the platform is asked only for instances within its own count.
    if (e.instance < 1 || e.instance > count || !platformGetEnetLinkAttributes(e.instance, &d))
        return fail(CIP_PATH_DESTINATION_UNKNOWN);
    Answer a;
    Writer w(a.data);
    if (service == SVC_GET_ATTRIBUTE_SINGLE) {
        if (!linkGettable(e.attribute)) return fail(CIP_ATTRIBUTE_NOT_SUPPORTED);
        linkAttribute(w, d, e.attribute);
        return a;
    }
    if (service != SVC_SET_ATTRIBUTE_SINGLE) return fail(CIP_SERVICE_NOT_SUPPORTED);
    if (!linkGettable(e.attribute)) return fail(CIP_ATTRIBUTE_NOT_SUPPORTED);
    if (e.attribute != 6 && e.attribute != 9) return fail(CIP_ATTRIBUTE_NOT_SETTABLE);
    Reader r(data, length);
    // Attribute 6 takes exactly 4 bytes and attribute 9 exactly 1; the shared checks below refuse
    // any other length.
    if (e.attribute == 6) {
        d.ControlBits = r.u16();
        d.ForcedInterfaceSpeed = r.u16();
    } else {
        d.AdminState = r.u8();
    }
    if (!r.ok()) return fail(CIP_NOT_ENOUGH_DATA);
    if (r.left() != 0) return fail(CIP_TOO_MUCH_DATA);
    uint32_t bit = 1u << e.attribute;
    if (!platformTestSetEnetLinkAttributes(e.instance, bit, &d)) return fail(CIP_INVALID_ATTRIBUTE_VALUE);
    platformSetEnetLinkAttributes(e.instance, bit, &d);
    return a;
}

// ---- the application's classes -----------------------------------------------------------------

bool registered(const std::vector<uint32_t>& list, uint32_t value) {
    return std::find(list.begin(), list.end(), value) != list.end();
}

// Hands the request to the application: true when it is pending, false with the status
// of the refusal.
bool forward(uint8_t service, const Epath& e, const uint8_t* data, size_t length, const Origin& o, uint8_t* status) {
    // This limit protects the copy into requestData below, so it must not exceed the size of that
    // array.
    if (length > static_cast<size_t>(EIP_MAX_REQUEST_DATA)) {
        *status = CIP_TOO_MUCH_DATA;
        return false;
    }
    int32_t handle = 0;
    {
        Locked l;
        for (Pending& p : g.pending) {
            // A zero handle marks a free slot, and the first one is taken. The slot is filled
            // completely before the lock is released, so another task holding the lock never sees
            // half a request.
            if (p.handle) continue;
            handle = g.nextPendingHandle++;
            if (g.nextPendingHandle <= 0) g.nextPendingHandle = 1;
            p.handle = handle;
            p.origin = o;
            p.since = now();
            p.request.bService = service;
            p.request.iClass = static_cast<uint16_t>(e.classId);
            // A negative number means that the path did not name the item; the application sees 0
            // for it.
            p.request.iInstance = static_cast<uint16_t>(e.instance < 0 ? 0 : e.instance);
            p.request.iAttribute = static_cast<uint16_t>(e.attribute < 0 ? 0 : e.attribute);
            p.request.nDataSize = static_cast<int32_t>(length);
            if (length) std::memcpy(p.request.requestData, data, length);
            break;
        }
    }
    // The handle is still 0 when every slot was taken. The refusal goes back to the client and
    // nothing is queued.
    if (!handle) {
        *status = CIP_RESOURCE_UNAVAILABLE;
        return false;
    }
    // The callback runs after the lock's scope has ended. It gets the handle that identifies the
    // slot.
    notify(NM_CLIENT_OBJECT_REQUEST_RECEIVED, handle, 0);
    return true;
}

}  // namespace

void buildResponse(Bytes& out, uint8_t service, uint8_t status, const uint16_t* extra, int extraWords,
                   const uint8_t* data, size_t dataLength) {
    Writer w(out);
    // The top bit turns the request's service code into the reply's: a successful service 0x0E
    // without data gives 8E 00 00 00. The last of these four bytes counts the extra status words,
    // not bytes.
    w.u8(service | 0x80u);
    w.u8(0);
    w.u8(status);
    w.u8(static_cast<uint32_t>(extraWords));
    for (int i = 0; i < extraWords; ++i) w.u16(extra[i]);
    if (dataLength) w.bytes(data, dataLength);
}

// Walks the segments until the path ends or one is refused. A repeated class, instance or
// attribute replaces the earlier one. For example 20 04 24 64 30 03 gives class 4, instance 100,
// attribute 3.
Epath parseEpath(const uint8_t* p, size_t bytes) {
    Epath e;
    Reader r(p, bytes);
    while (r.left() > 0 && e.ok) {
        uint8_t s = r.u8();
        uint8_t kind = s & 0xE0;
        if (kind == 0x00) {   // port segment
            bool extended = s & 0x10;
            if ((s & 0x0F) == 0x0F) r.u16();
            if (extended) {
                uint8_t n = r.u8();
                const uint8_t* link = r.take(n);
                if (n & 1) r.skip(1);
                // The link address is only checked, not stored: the platform's 0xFFFFFFFF means
                // that the text is no address and fails the path. An odd length has a pad byte,
                // skipped above, which the length does not count.
                if (link && platformAddrFromPath(reinterpret_cast<const char*>(link), n) == 0xFFFFFFFFu) e.ok = false;
            } else {
                r.u8();
            }
            continue;
        }
        if (kind == 0x20) {   // logical
            uint8_t type = s & 0x1C;
            uint8_t format = s & 0x03;
            if (type == 0x14) {   // electronic key
                // Only key format 4 is accepted. Its 8 bytes are vendor, type and product as
                // words, then the major and minor revision.
                if (format != 0 || r.u8() != 4) {
                    e.ok = false;
                    break;
                }
                e.hasKey = true;
                e.keyVendor = r.u16();
                e.keyType = r.u16();
                e.keyProduct = r.u16();
                uint8_t major = r.u8();
                // The top bit of the major revision is the compatibility flag: 0x81 means major 1
                // with compatible devices accepted, 0x01 means major 1 without the flag.
                e.keyMajor = major & 0x7F;
                e.keyCompatible = major & 0x80;
                e.keyMinor = r.u8();
                continue;
            }
            int32_t value;
            if (format == 0) {
                value = r.u8();
            } else if (format == 1) {
                // The 16-bit and 32-bit forms have a pad byte after the segment byte, which the
                // 8-bit form lacks: 21 00 F5 00 names class 0xF5.
                r.skip(1);
                value = r.u16();
            } else if (format == 2) {
                r.skip(1);
                value = static_cast<int32_t>(r.u32());
            } else {
                e.ok = false;
                break;
            }
            switch (type) {
            case 0x00: e.classId = value; break;
            case 0x04: e.instance = value; break;
            case 0x08: e.member = value; break;
            // Connection points are collected rather than replaced, since one path may carry
            // several and their order tells them apart.
            case 0x0C: e.connPoints.push_back(value); break;
            case 0x10: e.attribute = value; break;
            default: e.ok = false; break;
            }
            continue;
        }
        if (s == 0x80) {   // simple data segment
            // The length counts words: 80 02 is followed by 4 data bytes.
            uint8_t words = r.u8();
            const uint8_t* d = r.take(words * 2u);
            if (d) e.data.assign(d, d + words * 2u);
            continue;
        }
        e.ok = false;
    }
    // Reads inside the loop do not test for the end of the path, so a segment cut short is caught
    // here. Callers must check ok before they use any field.
    if (!r.ok()) e.ok = false;
    return e;
}

// True means that reply is filled and the caller sends it. False means that the caller has nothing
// to send: the request waits for the application, or the answer has been queued here already.
bool routeRequest(const uint8_t* request, size_t length, const Origin& o, const uint8_t* sockaddrTO, Bytes& reply,
                  ReplyItems* items) {
    if (length < 2) {
        buildResponse(reply, length ? request[0] & 0x7F : 0, CIP_NOT_ENOUGH_DATA, nullptr, 0, nullptr, 0);
        return true;
    }
    uint8_t service = request[0] & 0x7F;
    size_t pathBytes = request[1] * 2u;
    // The path length is given in words: a size byte of 3 means 6 bytes, so the request needs at
    // least 8. The subtraction cannot wrap, because lengths below 2 have already returned.
    if (pathBytes > length - 2) {
        buildResponse(reply, service, CIP_PATH_SEGMENT_ERROR, nullptr, 0, nullptr, 0);
        return true;
    }
    Epath e = parseEpath(request + 2, pathBytes);
    const uint8_t* data = request + 2 + pathBytes;
    size_t dataLength = length - 2 - pathBytes;
    if (!e.ok || e.classId < 0) {
        buildResponse(reply, service, CIP_PATH_SEGMENT_ERROR, nullptr, 0, nullptr, 0);
        return true;
    }
    // A path without an instance addresses the class itself, instance 0, except for the Connection
    // Manager, where it means its single instance 1.
    if (e.instance < 0) e.instance = (e.classId == CLASS_CONNECTION_MANAGER) ? 1 : 0;

    Answer a;
    uint32_t classId = static_cast<uint32_t>(e.classId);
    if (classId == CLASS_CONNECTION_MANAGER) {
        if (e.instance != 1) {
            buildResponse(reply, service, CIP_PATH_DESTINATION_UNKNOWN, nullptr, 0, nullptr, 0);
            return true;
        }
        // The Connection Manager builds its own reply and may add items to it, so the common
        // response code at the end is skipped.
        connectionManager(service, data, dataLength, e, o, sockaddrTO, reply, items);
        return true;
    }
    // Registered classes are tested before the switch, so an application that registers a number
    // such as 0xF5 takes that class over from the built-in object. The Connection Manager was
    // handled above and cannot be replaced this way.
    if (classId == CLASS_FILE || registered(g.clientClasses, classId)) {
        if (classId != CLASS_FILE && !registered(g.clientServices, service)) {
            a = fail(CIP_SERVICE_NOT_SUPPORTED);
        } else {
            uint8_t status;
            // status is set only when forward refuses, so it is read only on that path.
            if (forward(service, e, data, dataLength, o, &status)) return false;
            a = fail(status);
        }
    } else {
        // Minus one stands for no reset, because 0 is a valid reset type.
        int resetType = -1;
        bool changed = false;
        switch (classId) {
        case CLASS_IDENTITY: a = identity(service, e, data, dataLength, &resetType); break;
        case CLASS_MESSAGE_ROUTER: a = messageRouter(service, e); break;
        case CLASS_ASSEMBLY: a = assembly(service, e, data, dataLength, &changed); break;
        case CLASS_TCPIP: a = tcpip(service, e, data, dataLength); break;
        case CLASS_ETHERNET_LINK: a = ethernetLink(service, e, data, dataLength); break;
        default: a = fail(CIP_PATH_DESTINATION_UNKNOWN); break;
        }
        // The answer leaves before the application hears of the change.
        if (resetType >= 0 || changed) {
            buildResponse(reply, service, a.status, a.extra.data(), static_cast<int>(a.extra.size()), a.data.data(),
                          a.data.size());
            // The reply is queued here, which is why this branch returns false: true would make
            // the caller send it a second time.
            queueEncapsulated(o, reply, nullptr);
            if (changed) notify(NM_ASSEMBLY_NEW_INSTANCE_DATA, e.instance, 0);
            if (resetType >= 0) notify(NM_ID_RESET, resetType, 0);
            return false;
        }
    }
    buildResponse(reply, service, a.status, a.extra.data(), static_cast<int>(a.extra.size()), a.data.data(),
                  a.data.size());
    return true;
}

}  // namespace eipstack
