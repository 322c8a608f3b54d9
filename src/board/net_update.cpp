/*
 * Fetches update files from a host and hands them to installers or puts them in place on the card.
 * sysTffsUpdateKernel, sysTffsUpdateBootloader and sysTffsUpdateCfgFile give the installer a path
 * on the mounted FTP drive. sysTffsUpdateKernelCRC downloads to the card in its own FTP session
 * and compares checksums before installing. UpdateCamDef and UpdateOem fetch by TFTP into a
 * temporary name. On the FTP routes a failure before the installer starts goes to the completion
 * callback as 0; the TFTP routes show it by return value and console text.
 */
#include "board/net_update.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <vx/shell.h>

#include "board/net_drive.h"
#include "ftp/ftplib.h"
#include "net/tftp.h"
#include "runtime/crc16.h"

namespace {

constexpr const char* kFirmware = "/sd0:0/Firmware/";

void report(int success) {
    std::fflush(stdout);
    if (gTffsServices.codeUpdateComplete) gTffsServices.codeUpdateComplete(success);
}

// The remote path below the login folder, and its last name.
std::string remotePath(const char* file) {
    // Null counts as an empty name. "//img/app.vsf" becomes "img/app.vsf", and slashes alone
    // become empty, which the callers treat as no file.
    std::string s = file ? file : "";
    size_t a = s.find_first_not_of('/');
    return a == std::string::npos ? std::string() : s.substr(a);
}
std::string lastName(const char* file) {
    std::string s = remotePath(file);
    size_t slash = s.rfind('/');
    return slash == std::string::npos ? s : s.substr(slash + 1);
}

bool isKernelName(const std::string& name) {
    return name.find(".vsf") != std::string::npos || name.find(".ftp") != std::string::npos;
}

// Looks at the last name alone, so a folder called old.vsf does not make the files in it pass.
bool kernelNameOk(const char* who, const char* file) {
    if (isKernelName(lastName(file))) return true;
    std::printf("%s: %s is not a kernel image (.vsf or .ftp)\n", who, file ? file : "");
    return false;
}

// Connects the drive and checks that the file can be had, so a refused login or a
// missing file is named as such before an installer starts. The drive path, or "".
std::string driveFile(const char* who, const char* host, const char* file) {
    // Checked before connecting, so a missing name leaves the drive pointing where it was.
    if (remotePath(file).empty()) {
        std::printf("%s: no file named\n", who);
        return {};
    }
    if (sysTffsCodeUpdateInit(host) != 0) return {};
    // Built by appending: this file instantiates no string insert of its own (archive
    // members that do can be picked by other programs' links for the template).
    std::string path = "/ftpMount/";
    path += remotePath(file);
    struct stat st {};
    // 0 for a regular file, the errno of a failed stat, or EISDIR for something that exists but is
    // no regular file.
    int e = stat(path.c_str(), &st) != 0 ? errno : S_ISREG(st.st_mode) ? 0 : EISDIR;
    if (e != 0) {
        std::printf("%s: cannot fetch %s from %s: %s\n", who, path.c_str(), host, std::strerror(e));
        return {};
    }
    return path;
}

// CRC-16 of a file read in 2,048-byte pieces. False when it cannot be read.
bool fileCrc(const char* path, uint16_t* crc) {
    int fd = open(path, O_RDONLY, 0);
    if (fd < 0) return false;
    char buf[2048];
    // Starts at 0 as ftpFetch does and is carried from piece to piece, so the two results can be
    // compared although the piece sizes differ. 5,000 bytes are read as 2,048, 2,048 and 904.
    uint16_t c = 0;
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) c = CalculateRunningCRC16(buf, c, static_cast<uint32_t>(n));
    close(fd);
    if (n < 0) return false;
    *crc = c;
    return true;
}

// The download of FtpXferWithCRC; *absent tells a file the server does not have (550).
int ftpFetch(const char* host, const char* remote, const char* local, uint16_t* crc, TFFS_PROGRESS progress,
             bool* absent) {
    *absent = false;
    char address[16];
    int port;
    if (!remote || !*remote || !local || NetDriveSplitHost(host, address, &port) != 0) {
        std::printf("FtpXferWithCRC: %s is not a host address\n", host ? host : "");
        return -1;
    }
    char user[64], password[64];
    NetDriveAccountGet(user, password, nullptr);
    char server[32];
    std::snprintf(server, sizeof server, "%s:%d", address, port);
    ftplib ftp;
    bool loggedIn = ftp.Connect(server) && ftp.Login(user, password);
    // Wiped right after the login, whether it succeeded or not, as nothing below needs it.
    std::memset(password, 0, sizeof password);
    if (!loggedIn) {
        std::printf("FtpXferWithCRC: no session with %s: %s\n", server, ftp.LastResponse());
        ftp.Quit();
        return -1;
    }
    // The size first: servers do not answer on the control connection during a transfer.
    int size = -1;
    // -1 stands for unknown: the length check at the end is then skipped, and progress gets the
    // bytes received so far as the whole.
    if (!ftp.Size(remote, &size, ftplib::image)) size = -1;
    ftphandle* h = ftp.RawOpen(remote, ftplib::fileread, ftplib::image);
    if (!h) {
        *absent = std::strncmp(ftp.LastResponse(), "550", 3) == 0;
        if (!*absent) std::printf("FtpXferWithCRC: RETR %s: %s\n", remote, ftp.LastResponse());
        ftp.Quit();
        return -1;
    }
    // Opened after the server has accepted the transfer, so a missing remote file does not
    // truncate an existing local one.
    int out = open(local, O_WRONLY | O_CREAT | O_TRUNC, 0666);
    if (out < 0) {
        std::printf("FtpXferWithCRC: cannot create %s: %s\n", local, std::strerror(errno));
        ftp.RawClose(h);
        ftp.Quit();
        return -1;
    }
    std::vector<char> buf(64 * 1024);
    uint16_t c = 0;
    long long total = 0;
    bool written = true;
    int n;
    while ((n = ftp.RawRead(buf.data(), static_cast<int>(buf.size()), h)) > 0) {
        c = CalculateRunningCRC16(buf.data(), c, static_cast<uint32_t>(n));
        // A short write counts as a failure too, as can happen on a full card.
        if (write(out, buf.data(), static_cast<size_t>(n)) != n) {
            std::printf("FtpXferWithCRC: writing %s failed: %s\n", local, std::strerror(errno));
            written = false;
            break;
        }
        total += n;
        if (progress) progress(static_cast<uint32_t>(size > 0 ? size : total), static_cast<uint32_t>(total));
    }
    // n is 0 when the data ended by itself; leaving the loop on a write error keeps it positive.
    const bool readOk = written && n == 0;
    const bool transferOk = ftp.RawClose(h) == 1;
    if (!transferOk) std::printf("FtpXferWithCRC: transfer of %s: %s\n", remote, ftp.LastResponse());
    const bool quitOk = ftp.Quit() == 1;
    // close can be the call that reports a failed write, so its result counts as well.
    const bool closed = close(out) == 0;
    const bool whole = size < 0 || total == size;
    if (readOk && !whole)
        std::printf("FtpXferWithCRC: %lld of %d bytes of %s arrived\n", total, size, remote);
    // All five conditions have to hold. With a size of 1,000 and 900 bytes received, whole is
    // false even if the server reported success, and the partial file is removed so that it cannot
    // be taken for a complete one.
    if (!(readOk && transferOk && quitOk && closed && whole)) {
        std::remove(local);
        return -1;
    }
    if (crc) *crc = c;
    return 0;
}

// A TFTP fetch into path under its temporary name, then into place.
int tftpFetch(const char* who, const char* host, const char* file, const std::string& path) {
    char address[16];
    int port;
    // 69 is the TFTP port; without this default a text that names no port would get the drive's
    // FTP port.
    if (remotePath(file).empty() || NetDriveSplitHost(host, address, &port, 69) != 0) {
        std::printf("%s: %s is not a host address\n", who, host ? host : "");
        return -1;
    }
    std::string temporary = path;
    // "Config/cam.xml" is fetched as "Config/cam.xm$", in the same folder so that the rename stays
    // on one device. path must not be empty, since back() needs a character.
    temporary.back() = '$';
    int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
    if (fd < 0) {
        std::printf("%s: cannot create %s: %s\n", who, temporary.c_str(), std::strerror(errno));
        return -1;
    }
    STATUS r = tftpCopy(address, port, file, "get", "binary", fd);
    // Saved at once because close may change errno. A failed close turns a good transfer into an
    // error; after a failed transfer the first errno is kept.
    int e = errno;
    if (close(fd) != 0 && r == OK) {
        r = ERROR;
        e = errno;
    }
    if (r != OK) {
        std::printf("%s: TFTP transfer of %s from %s failed: %s\n", who, file, host, std::strerror(e));
        std::remove(temporary.c_str());
        return -1;
    }
    // FAT renames onto an existing name fail: the old file goes once the new one is whole.
    std::remove(path.c_str());
    if (rename(temporary.c_str(), path.c_str()) != 0) {
        std::printf("%s: cannot rename %s: %s\n", who, temporary.c_str(), std::strerror(errno));
        std::remove(temporary.c_str());
        return -1;
    }
    return 0;
}

}  // namespace

int sysTffsUpdateKernel(const char* host, const char* file) {
    g_PercentComplete = 0;
    std::string path;
    // The name test comes first and ends the condition, so a wrong name does not touch the drive.
    if (!kernelNameOk("sysTffsUpdateKernel", file) || (path = driveFile("sysTffsUpdateKernel", host, file)).empty()) {
        report(0);
        return -1;
    }
    return sysTffsSmartUpdateKernel(path.c_str());
}

int sysTffsUpdateKernelCRC(const char* host, const char* file) {
    g_PercentComplete = 0;
    if (!kernelNameOk("sysTffsUpdateKernelCRC", file)) {
        report(0);
        return -1;
    }
    // The result is ignored because an existing folder makes mkdir fail as well; if the folder is
    // truly missing, creating the local file fails and is reported.
    mkdir("/sd0:0/Firmware", 0777);
    const std::string remote = remotePath(file);
    std::string local = kFirmware;
    local += lastName(file);
    uint16_t src = 0;
    // src covers the bytes as they arrived; fileCrc then reads the stored copy back, so a
    // difference between the two means the card does not hold what was received.
    int r = FtpXferWithCRC(host, remote.c_str(), local.c_str(), &src, sysTffsWriteProgressCallback);
    if (r != 0) {
        std::printf("FTP transfer error %d\n", r);
        report(0);
        return -1;
    }
    uint16_t dst = 0;
    bool readBack = fileCrc(local.c_str(), &dst);
    std::printf("CRC on DST file complete\n");
    std::printf("Src file: %s   CRC: 0x%04x\n", file, src);
    std::printf("Dst file: %s   CRC: 0x%04x\n", local.c_str(), dst);

    // The CRC the host publishes beside the file, when it does.
    bool published = false, absent = false;
    uint32_t expected = 0;
    const std::string crcLocal = local + ".crc";
    // Called directly, not through FtpXferWithCRC, since a missing .crc file is allowed here and
    // needs no message.
    if (ftpFetch(host, (remote + ".crc").c_str(), crcLocal.c_str(), nullptr, nullptr, &absent) == 0) {
        published = ReadCRCFile(crcLocal.c_str(), &expected) == 0;
        std::remove(crcLocal.c_str());
        if (published) std::printf("Host CRC: %s.crc   CRC: 0x%04x\n", file, static_cast<unsigned>(expected));
    } else if (!absent) {
        std::printf("sysTffsUpdateKernelCRC: %s.crc could not be read\n", file);
        published = true;   // announced but unreadable: nothing to check against
        // src is 16 bits wide, at most 0xFFFF, so it cannot equal 0xFFFFFFFF and the comparison
        // below refuses the image.
        expected = ~0u;
    }
    if (!readBack || dst != src || (published && expected != src)) {
        std::printf("CRC error on FTP transfer -- target file being removed...\n");
        std::remove(local.c_str());
        report(0);
        return -1;
    }
    r = sysTffsSmartUpdateKernel(local.c_str());
    // The card copy was made for the installer only, so it goes whatever the result.
    std::remove(local.c_str());
    return r == 0 ? 0 : -1;
}

// Adds the message for a file the server does not have, which ftpFetch leaves to its caller
// through absent.
int FtpXferWithCRC(const char* host, const char* remote, const char* local, uint16_t* crc, TFFS_PROGRESS progress) {
    bool absent = false;
    int r = ftpFetch(host, remote, local, crc, progress, &absent);
    if (absent) std::printf("FtpXferWithCRC: %s is not on %s\n", remote, host);
    return r;
}

int sysTffsUpdateBootloader(const char* host, const char* file) {
    std::string path = driveFile("sysTffsUpdateBootloader", host, file);
    if (path.empty()) {
        report(0);
        // 1 here, where the kernel and configuration updates give -1, so callers have to test for
        // non-zero and not for a negative result.
        return 1;
    }
    return sysTffsSmartUpdateBootloader(path.c_str());
}

int sysTffsUpdateCfgFile(const char* host, const char* file) {
    std::string path = driveFile("sysTffsUpdateCfgFile", host, file);
    if (path.empty()) {
        report(0);
        return -1;
    }
    return sysTffsSmartUpdateCfgFile(path.c_str());
}

int UpdateCamDef(const char* host, const char* file) {
    char dir[128];
    GetCamDefDirPathNoFile(dir);
    // mkdir makes one level at a time, so the parent comes first.
    mkdir("/sd0:0/Config", 0777);
    mkdir(dir, 0777);
    const std::string name = lastName(file);
    if (name.empty()) {
        std::printf("UpdateCamDef: no file named\n");
        return -1;
    }
    std::string path = dir;
    path += "/";
    path += name;
    return tftpFetch("UpdateCamDef", host, file, path);
}

int UpdateOem(const char* host, const char* file) {
    std::printf("Writing OEM file to flash -- please wait\n\r");
    char path[128];
    // The local name comes from this path alone, so the name of the fetched file has no effect on
    // where it is stored.
    GetOemProfileDirPath(path);
    mkdir("/sd0:0/Config", 0777);
    mkdir("/sd0:0/Config/Profile", 0777);
    return tftpFetch("UpdateOem", host, file, path);
}

int sysTffsNetShellRegister() {
    static const VxShellCommand kCommands[] = {
        VX_SHELL_COMMAND(sysTffsUpdateKernel),    VX_SHELL_COMMAND(sysTffsUpdateKernelCRC),
        VX_SHELL_COMMAND(sysTffsUpdateBootloader), VX_SHELL_COMMAND(sysTffsUpdateCfgFile),
        VX_SHELL_COMMAND(UpdateCamDef),           VX_SHELL_COMMAND(UpdateOem),
    };
    static bool done = false;
    if (done) return 0;
    done = true;
    // Registering these commands brings in the drive's own as well, so start-up code needs just
    // this one call.
    NetDriveShellRegister();
    return vxShellRegister(kCommands, sizeof kCommands / sizeof kCommands[0]) == OK ? 0 : -1;
}
