// The board's pin multiplexing and pad settings, applied first at start. Each entry
// pairs a pad's function (mux register, alternative 0-7) with its electrical settings
// (pad register: pull, keeper, drive strength, speed, hysteresis, open drain).
#include <cstdint>

#include "board/gpio.h"
#include "board/regs.h"

namespace {

struct PadSetting {
    const char* pad;
    uint32_t muxOffset;   // from the IOMUXC base
    uint32_t mux;         // alternative function
    uint32_t padOffset;
    uint32_t pad_ctl;
};

// Pad control values.
constexpr uint32_t PAD_GPIO_OUT = 0x000B0;       // 100 kOhm keeper, 40 Ohm, medium speed
constexpr uint32_t PAD_GPIO_IN = 0x1B0B0;        // 100 kOhm pull-up, hysteresis
constexpr uint32_t PAD_I2C_LOW_SUPPLY = 0x1B8B0;   // open drain, pull-up, for the 1.8 V sensor supply
constexpr uint32_t PAD_I2C_HIGH_SUPPLY = 0x1F8B0;  // open drain, 22 kOhm pull-up, 2.8 V supply
constexpr uint32_t PAD_SD_LOW = 0x17059;         // SD card pads, low speed
constexpr uint32_t ALT5_GPIO = 5;

// In the order the board needs them.
const PadSetting kPadTable[] = {
    {"EIM_DA5 (GPIO3_IO05, sensor I2C supply sense)", 0x108, ALT5_GPIO, 0x41C, PAD_GPIO_IN},
    {"EIM_D21 (GPIO3_IO21)", 0x0A4, ALT5_GPIO, 0x3B8, PAD_GPIO_OUT},
    {"EIM_D22 (GPIO3_IO22)", 0x0A8, ALT5_GPIO, 0x3BC, PAD_GPIO_OUT},
};

// The two pads of the image sensor's software I2C bus (clock GPIO3 bit 24, data bit 25).
const PadSetting kSensorI2cPads[] = {
    {"EIM_D24 (GPIO3_IO24, sensor SCL)", 0x0B0, ALT5_GPIO, 0x3C4, 0},
    {"EIM_D25 (GPIO3_IO25, sensor SDA)", 0x0B4, ALT5_GPIO, 0x3C8, 0},
};

// uSDHC4, the SD card holding "/sd0:0".
const PadSetting kSdCardPads[] = {
    {"SD4_CMD", 0x2E8, 0, 0x6D0, PAD_SD_LOW},
    {"SD4_CLK", 0x2EC, 0, 0x6D4, PAD_SD_LOW},
    {"SD4_DAT0", 0x30C, 1, 0x6F4, PAD_SD_LOW},
    {"SD4_DAT1", 0x310, 1, 0x6F8, PAD_SD_LOW},
    {"SD4_DAT2", 0x314, 1, 0x6FC, PAD_SD_LOW},
    {"SD4_DAT3", 0x318, 1, 0x700, PAD_SD_LOW},
};

void apply(const PadSetting& p, uint32_t padCtl) {
    hwWrite32(imx6::IOMUXC_BASE + p.muxOffset, p.mux);
    hwWrite32(imx6::IOMUXC_BASE + p.padOffset, padCtl);
}

constexpr uint32_t ANADIG_PLL_ENET = imx6::ANADIG_BASE + 0xE0;
constexpr uint32_t PLL_ENET_POWERDOWN = 1u << 12;
constexpr uint32_t PLL_ENET_ENABLE = 1u << 13;
constexpr uint32_t PLL_ENET_BYPASS = 1u << 16;
constexpr uint32_t PLL_ENET_DIV_50MHZ = 1;
constexpr uint32_t GPR1_ENET_CLK_SEL = 1u << 21;   // the Ethernet reference clock from the PLL

}  // namespace

void SetSDCardPins() {
    for (const PadSetting& p : kSdCardPads) apply(p, p.pad_ctl);
}

void sysIomuxConfig() {
    for (const PadSetting& p : kPadTable) apply(p, p.pad_ctl);

    // Ethernet reference clock: the Ethernet PLL at 50 MHz, selected in GPR1.
    uint32_t enet = hwRead32(ANADIG_PLL_ENET);
    enet &= ~(PLL_ENET_POWERDOWN | PLL_ENET_BYPASS | 3u);
    enet |= PLL_ENET_ENABLE | PLL_ENET_DIV_50MHZ;
    hwWrite32(ANADIG_PLL_ENET, enet);
    hwWrite32(imx6::IOMUXC_GPR1, hwRead32(imx6::IOMUXC_GPR1) | GPR1_ENET_CLK_SEL);

    constexpr int kPinGpio3_21 = 3 * 32 + 21;
    constexpr int kPinGpio3_22 = 3 * 32 + 22;
    SetGpioPin(kPinGpio3_21);
    SetGpioPin(kPinGpio3_22);
    SetPinDirection(kPinGpio3_21, 2);
    SetPinDirection(kPinGpio3_22, 2);

    // The sensor's I2C pads follow the sensor's supply voltage.
    const uint32_t i2cPad = GetTheSensori2cVoltage() ? PAD_I2C_HIGH_SUPPLY : PAD_I2C_LOW_SUPPLY;
    for (const PadSetting& p : kSensorI2cPads) apply(p, i2cPad);

    SetSDCardPins();
}
