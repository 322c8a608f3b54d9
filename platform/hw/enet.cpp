// The Ethernet controller's management interface (MDIO) and the KSZ8081 PHY behind it
// at address 0. The stand-in's Ethernet is the host's own interface, so the rest of
// the controller is not modelled; the PHY answers as one with its link up at 100 Mb/s,
// full duplex, after auto-negotiation. A frame written to MMFR completes at once and
// sets the MII bit of EIR (write 1 to clear); reads of a PHY at another address give
// 0xFFFF, as an unanswered bus does.
#include "hw/board_models.h"

namespace hw {

enum EnetReg : uint32_t { EIR = 0x004, EIMR = 0x008, MMFR = 0x040, MSCR = 0x044 };
constexpr uint32_t kEirMii = 1u << 23;

EnetMdio::EnetMdio() : Device("enet") {}

void EnetMdio::reset() {
    eir_ = eimr_ = mmfr_ = mscr_ = 0;
    phy_.fill(0);
    phy_[0x00] = 0x3100;   // basic control: 100 Mb/s, auto-negotiation, full duplex
    phy_[0x01] = 0x786D;   // basic status: link up, auto-negotiation complete
    phy_[0x02] = 0x0022;   // identifier
    phy_[0x03] = 0x1561;
    phy_[0x04] = 0x01E1;   // advertisement
    phy_[0x05] = 0xC5E1;   // link partner
    phy_[0x06] = 0x000F;
    phy_[0x07] = 0x2001;
    phy_[0x1E] = 0x0115;   // PHY control 1: 100BASE-TX full duplex, link up
    phy_[0x1F] = 0x8190;   // PHY control 2
}

uint32_t EnetMdio::read(uint32_t off) {
    switch (off) {
    case EIR: return eir_;
    case EIMR: return eimr_;
    case MMFR: return mmfr_;
    case MSCR: return mscr_;
    default: return 0;   // the data path is the host's
    }
}

void EnetMdio::write(uint32_t off, uint32_t value) {
    switch (off) {
    case EIR: eir_ &= ~value; break;
    case EIMR: eimr_ = value; break;
    case MSCR: mscr_ = value; break;
    case MMFR: {
        const uint32_t op = (value >> 28) & 3, phy = (value >> 23) & 0x1F, reg = (value >> 18) & 0x1F;
        mmfr_ = value;
        if (op == 2) mmfr_ = (value & 0xFFFF0000u) | (phy == 0 ? phy_[reg] : 0xFFFFu);   // read
        else if (op == 1 && phy == 0 && reg != 0x01 && reg != 0x02 && reg != 0x03)
            phy_[reg] = static_cast<uint16_t>(value);   // write; status and identifier are read-only
        eir_ |= kEirMii;
        break;
    }
    default: break;
    }
}

}  // namespace hw
