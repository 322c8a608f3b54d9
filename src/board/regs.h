// Register access of the board code: the i.MX6 register bus, and the addresses of
// the blocks the board drivers program.
#pragma once

#include <cstdint>

#include <hw/bus.h>

namespace imx6 {
constexpr uint32_t CCM_BASE = 0x020C4000;
constexpr uint32_t CCM_CACRR = CCM_BASE + 0x10;    // ARM post divider, bits 2:0
constexpr uint32_t CCM_CSCDR2 = CCM_BASE + 0x38;   // ECSPI_CLK_PODF bits 24:19

constexpr uint32_t ANADIG_BASE = 0x020C8000;
constexpr uint32_t ANADIG_PLL_ARM = ANADIG_BASE + 0x000;
constexpr uint32_t PLL_ARM_LOCK = 1u << 31;
constexpr uint32_t PLL_ARM_BYPASS = 1u << 16;
constexpr uint32_t PLL_ARM_DIV_MASK = 0x7F;
constexpr uint32_t ANADIG_REG_CORE = ANADIG_BASE + 0x140;   // PMU_REG_CORE, ARM target bits 4:0
constexpr uint32_t ANADIG_ANA_MISC2 = ANADIG_BASE + 0x170;  // regulator status
constexpr uint32_t ANADIG_TEMPSENSE0 = ANADIG_BASE + 0x180;
constexpr uint32_t TEMPSENSE0_POWER_DOWN = 1u << 0;
constexpr uint32_t TEMPSENSE0_MEASURE = 1u << 1;
constexpr uint32_t TEMPSENSE0_FINISHED = 1u << 2;
constexpr uint32_t ANADIG_TEMPSENSE1 = ANADIG_BASE + 0x190;
constexpr uint32_t OCOTP_ANA1 = 0x021BC4E0;   // temperature calibration fuse word

constexpr uint32_t IOMUXC_BASE = 0x020E0000;
constexpr uint32_t IOMUXC_GPR1 = IOMUXC_BASE + 0x04;

constexpr uint32_t GPIO1_BASE = 0x0209C000;
constexpr uint32_t GPIO_BANK_STRIDE = 0x4000;

constexpr uint32_t MPCORE_BASE = 0x00A00000;
constexpr uint32_t GLOBAL_TIMER_BASE = MPCORE_BASE + 0x200;
constexpr uint32_t PRIVATE_TIMER_BASE = MPCORE_BASE + 0x600;
}  // namespace imx6
