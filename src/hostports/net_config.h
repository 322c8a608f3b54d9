// Network address configuration of the default adapter: static address from the boot
// parameters, DHCP, or a link-local address from the MAC when DHCP fails (with the
// retry task "t_dhcp"), the DHCP option hook, the address queries of the setup tool
// and the field buses, and the network random seed.
#pragma once

#include <cstdint>

#include "net/ftp_server.h"
#include "net/net.h"
#include "runtime/nucleus.h"

struct NETWORK_ADAPTER {
    char driver[16];
    uint32_t unit;
    uint32_t unused;
    uint32_t initialised;
    uint32_t configured;
};
extern NETWORK_ADAPTER NetworkTable[2];   // 0 "usbEnd", 1 "motfec"
extern int gDefaultAdapter;               // the board's choice; 1 (Ethernet) by default

extern char systemGatewayIP[16];
extern uint8_t bDHCPClientRunning;
extern uint8_t gbDHCPTaskEnabled;
extern uint8_t gSystemUsesDHCPApipaIp;
// Link state of the two adapters, written by their drivers: 1 while the Ethernet link
// (RNDIS link) is up.
extern uint8_t gLinkENET;
extern uint8_t gLinkUSB;
extern uint32_t g_IpConfigCtr;
extern uint32_t g_IpApipaUsed;
// Ticks between two DHCP attempts of one configuration (2 s on the board).
extern uint32_t gDhcpAttemptTicks;
// Longest wait of an address query for the first configuration.
constexpr int IP_CONFIG_WAIT_TICKS = 5000;
extern int gIpConfigWaitTicks;   // IP_CONFIG_WAIT_TICKS; tests shorten it

void sysGetDefaultIFName(char* out);
uint32_t sysGetDefaultIFUnitNumber();
void sysGetDefaultIFNameAndUnitNumber(char* out);
void sysGetDHCPGatewayAddr(char* out);
void sysGetDeviceName(char* out);

// Address, mask text, mask value and gateway of the default interface. Waits for the
// first configuration at most IP_CONFIG_WAIT_TICKS. 0; -1 when no address can be read
// or the first configuration has not finished in that time.
int sysIpConfig(char* address, char* maskText, uint32_t* mask, char* gateway);
int sysIpConfigChange();

// The link-local address for a MAC with the base and mask (network byte order): the
// last two MAC bytes as the two low octets; a third octet of 0 or 255 (reserved
// ranges 169.254.0.x and 169.254.255.x) becomes 1 or 254.
uint32_t LinkLocalAddress(const uint8_t* mac, uint32_t base, uint32_t mask);

int sysEnetAdapterInit(int adapter);
int sysConfigureIPAddr(int linkUp, int adapter);
int usrNetIfConfigStaticIP(int adapter);
int sysDhcpcSwitchToDHCP(int adapter);
int sysDhcpcSwitchToStaticIP(int adapter);
int sysDhcpcSwitchToAPIPA(int adapter);
// The default interface: 1 asks for a DHCP lease (0, or -1 when no server answers);
// 0 takes the interface and its address down (0).
int usrUSBTCDhcpRetrieve(int up);
// Reads the default interface's address into usbIpAddr and compares its text with the
// link-local address text of the boot parameters: 0 when it sorts after it; -1 when it
// sorts before or equal, or the address cannot be read or parsed.
int sysIpApipaUsed();
extern char usbIpAddr[16];
int usrDhcpcSwitchToDHCP(int);
int usrDhcpcSwitchToStaticIP(int);
int usrDhcpcSwitchToAPIPA(int);
void sysEnetInit(int adapter);
int usrUpdateNetwork(int linkUp, int adapter);
void sysDHCPRequestTask(UNSIGNED argc, void* argv);

// 1 when the text is a host name (labels of letters, digits and "-", 1-63 each, not
// starting or ending with "-", separated by "."), at most maxLength characters.
int IsValidHostName(const char* text, int length, int maxLength);
// DHCP option hook: host name (12), domain (15), router (3). Always 1.
int zenbyDhcpClientOptionHook(int code, int length, const uint8_t* data);

// The FTP server's login hook (installed by sysEnetInit). The account is the boot
// parameters' user account: user name and password must both match, and an account
// with an empty name admits nobody. "anonymous" and "ftp" log in (any password, read
// and list only) only while gFtpAllowAnonymous is set. 0 accepts (the session gets
// uid and gid 0, file mode 1023 and the rights 0xBFFF), 1 refuses.
// "Login successful!\n\r" with g_DebugFTP on, "FTP login failed\n\r" on a refusal;
// neither names the password.
extern uint8_t g_DebugFTP;
extern uint8_t gFtpAllowAnonymous;   // 0 at start
int zenbyFtpLogin(FTPD_SESSION* session, const char* user, const char* password);
// Shell switches; each returns the previous value.
int FtpDebug(int on);
int FtpAllowAnonymous(int on);
// FtpDebug, FtpAllowAnonymous, the user account's jovLoginUserAdd and
// jovLoginUserDelete, and the network shell functions below as shell commands. 0, or
// -1 when a name is taken.
int NetConfigShellRegister();

// Network random seed.
extern const uint32_t crctab32[256];
uint32_t CalculateRandomSeed(const uint8_t* data, uint32_t initial, uint32_t length);
uint32_t CreateSeedByMAC(const uint8_t* mac);
int GetIFInfoFromBootLine(char* device, int* unit);
int SetNewSeedtoRandomGenerator();


// Removes every address of the adapter's interface, with the host name's host-table
// entry for each.
void sysFlushRoutes(int adapter);
// Removes the host name's entry for oldAddress (when given); with a name, adds name ->
// address and makes the name the host name when it differs and has at most 63
// characters.
void sysHostTableUpdate(const char* name, const char* address, const char* oldAddress);

// ---- shell functions (nothing in the system calls them) --------------------------------
// Stores the device name and the static address, mask and gateway in the boot
// parameters and, without DHCP, applies them at once. 0; -1 (nothing stored) when an
// address is not dotted IPv4 text.
int sysIp(const char* address, const char* mask, const char* gateway, const char* name);
// DHCP on (non-zero) or off: when it differs from the stored setting, stores it and
// switches the default adapter. The switch's result, or 0 when nothing changed.
int sysDhcp(int on);
// The adapter's interface to 192.168.1.10/255.255.255.0, the OEM product name as host
// name and, without DHCP, a default route through 0.0.0.0. 0, or -1 when the address
// could not be set.
int usrConfigDefaultIP(int adapter);

// The console (the target shell's terminal: its input is the shell's standard input).
// Raw mode for the life of the object (the options are put back at its end).
class ConsoleRawMode {
public:
    ConsoleRawMode();
    ~ConsoleRawMode();
    ConsoleRawMode(const ConsoleRawMode&) = delete;
    ConsoleRawMode& operator=(const ConsoleRawMode&) = delete;

private:
    int options_;
};
// One key typed within ms milliseconds: 1 with *c, 0 when none came, -1 when the
// console is gone.
int ConsoleKey(char* c, int ms);
// The console mapping (sysDigitPortHelp). 0.
int sysConsolePortHelp();
// Raw mode, the input looked at every 100 ms for up to `seconds`: 1 when `character`
// came, else 0; the terminal's options are restored.
int sysSerialPortMonitor(int character, int seconds);
// When the console setting is not 2: "q" within 2 seconds keeps the console (setting 2,
// in RAM) and returns 1; otherwise the shell console's descriptor is closed, 0.
// Setting 2 already: 2.
int sysConsolePortOverride();
// With a job load at start configured: ESC within 2 seconds clears the load option
// (1); 0 otherwise.
int sysLoadJobSkip();
// "(taskID 0x%08x @ %d) " with the calling task and the tick count, then the text,
// straight to the console UART.
void myDebugTrace(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Registers the console functions above. 0, or -1 when a name is taken.
int ConsoleToolsShellRegister();

// Sets the console line from the serial settings of the boot parameters: baud as
// stored; 5, 6, 7 data bits as such, else 8; 2 stop bits; parity 1 odd, 2 even, else
// none; flow control 2 honours the modem lines; receiver on, interrupt mode; then the
// port is flushed. 0, or -1 for a bad descriptor.
int sysConsolePortConfigure(int fd);
