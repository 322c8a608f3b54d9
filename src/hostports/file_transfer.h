// Host file transfer: the download (<dy,name>, process request 3) and the image upload
// (<uy,name>, process request 4) that the commands arm in gBinaryData. Both run on the
// process task, so they never overlap a read cycle, a save or each other. While a
// transfer owns its port the other serial and USB outputs are muted (and the LRC byte
// is off) and restored afterwards on every way out.
//
// What a host sees of a download: the YMODEM exchange, then ACK (0x06) when it ended
// well; for firmware ("boot.bin", "app.bin", "web.zip", written to
// "/sd0:0/newCode.vsf" and handed to its installer), the installer's own reports,
// then ACK when the installation succeeded, or NAK (0x15) and one second of silence.
// A failed exchange ends with the engine's NAK (and CAN when the reader cancelled);
// the download file never outlives the transfer.
#pragma once

#include <cstdint>

extern uint8_t codeUpdated;      // the last installer run by a download (or <fcp>) succeeded
extern uint8_t bUploadPending;   // an upload to the host is pending or running
extern uint32_t glFileType;      // kind of the file being transferred (ymodem_files.h)
// LED pattern routine the installers call while they program.
extern void (*cfpFlashBlink)(int on);

// Kinds, tested in order: an image name 3, "app.bin" 2, "boot.bin" 1, "web.zip" 4, else 0.
uint32_t GetFileType(const char* name);

// Arms a transfer for the port: name (at most 63 characters kept), port, YMODEM mode.
void FileTransferArm(const char* name, uint8_t port);

// The download. Nothing happens unless a YMODEM transfer is armed on port 0, 1, 2, 3
// or 6, and nothing is sent for a name of kind 0.
void StartFileTransferReceive(uint32_t argument);
// The image upload (ports 0 to 3).
void StartFileTransferSend();

// Installers' completion report: one ACK (success non-zero) or NAK to the transfer port.
void sysTffsCodeUpdateCompleteRRCallback(int success);

// Shell: sends the oldest processed image (taken from "q_ImgR", waited for up to 10 s,
// then put back at its end) to the diagnostic host's network drive as
// "Img<index>_dyImg_<W>x<H>.bmp". 0, or -1 when there was no image or no drive.
int TranferDyImg(int index);

// Puts the transfers on the process task, the port receivers' bytes into the YMODEM
// pipe and the completion report under the installers, and TranferDyImg in the shell.
// Once at start.
void FileTransferInstall();
