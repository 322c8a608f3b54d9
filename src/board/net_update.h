// Updates from a service host over the network: the kernel, the bootloader and the
// default configuration file through the network drive "/ftpMount" (board/net_drive.h)
// or a checked FTP download, and camera and OEM definition files by TFTP. Shell tools
// of the service staff.
//
// Hosts are host address texts ("10.0.0.5", "10.0.0.5:2121"): FTP goes to the drive's
// port without one (21 unless NetDriveAccountSet gave another), TFTP to 69. FTP logs in
// with the drive's diagnostic account, which is never printed.
//
// A kernel is only ever installed by sysTffsSmartUpdateKernel (flash_fs.h): the copy
// into Launch is checked by CRC-16 against its source before Launch and Backup rotate,
// and every failure leaves both as they were, so a download that failed or arrived
// damaged never replaces the running kernel. Only names the bootloader starts (".vsf"
// or ".ftp") are installed as kernels. Every kernel, bootloader and configuration
// updater reports its end once through gTffsServices.codeUpdateComplete.
//
// Definition files fetched by TFTP arrive under a temporary name ("$" as their last
// character) and replace the old file only once they are whole, so a failed fetch
// keeps the old one.
//
// Results: 0 success, -1 failure, unless said otherwise. Messages go to the console.
#pragma once

#include <cstdint>

#include "board/flash_fs.h"

// The kernel file of the drive (a path below the host's login folder), installed with
// rotation and rollback.
int sysTffsUpdateKernel(const char* host, const char* file);

// The kernel file downloaded into "/sd0:0/Firmware/" (FtpXferWithCRC), its CRC-16 on
// the card compared with the CRC of the bytes as they arrived and, when the host
// publishes one beside it ("<file>.crc": the CRC as a decimal number), with that; only
// then installed with rotation and rollback. A mismatch prints "CRC error on FTP
// transfer -- target file being removed...\n" and keeps the running kernel. The
// download is removed afterwards.
int sysTffsUpdateKernelCRC(const char* host, const char* file);

// Downloads the remote file into the local path with the drive's account in binary
// mode, computing the CRC-16 of the bytes as they arrive into *crc and calling progress
// (size, bytes so far). 0 only when the transfer and QUIT replies were positive, every
// read and write worked and the byte count equals the server's SIZE (when it tells);
// otherwise -1 and no local file is left.
int FtpXferWithCRC(const char* host, const char* remote, const char* local, uint16_t* crc,
                   TFFS_PROGRESS progress);

// The bootloader file of the drive programmed into the flash: 0 on success, 1 on
// failure (as sysTffsSmartUpdateBootloader).
int sysTffsUpdateBootloader(const char* host, const char* file);
// The configuration file of the drive installed as the default configuration (as
// sysTffsSmartUpdateCfgFile): 0, or the failing step's result.
int sysTffsUpdateCfgFile(const char* host, const char* file);

// A camera definition file fetched by TFTP into /sd0:0/Config/Camdefs under its own
// name, and an OEM profile fetched by TFTP as /sd0:0/Config/Profile/oem.def ("Writing
// OEM file to flash -- please wait\n\r"). The folders are made when missing. 0, or -1
// when the fetch failed or the local file could not be made.
int UpdateCamDef(const char* host, const char* file);
int UpdateOem(const char* host, const char* file);

// Registers these and the network drive's commands in the target shell. 0.
int sysTffsNetShellRegister();
