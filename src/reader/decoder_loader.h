// Loading the decoding engine into the running system.
//
// How it works. The image-processing task calls LoadDecoder once, before its first
// image. The choice file "/Firmware/Modules/loadDecoder" on the SD card names the
// engine by its first word: missing or empty, the built-in full engine (the module
// image linked into the application, read through the memory device "/VGrid4"); "none",
// no engine; anything else, a module file, which must end with an API footer element
// carrying api="1.0" (see tools/module_footer.cpp). Loading links the module against
// the application's exported symbols, calls its InitDecoderInterface with zqInterface
// and hands the engine the saved decoder parameters. A module that cannot be loaded
// (missing, no footer, another API, not linkable, a failed initialisation) is replaced
// by the built-in full engine, so the reader still reads; only "none" leaves it
// without an engine, and every zqInterface wrapper then answers empty. A new choice
// takes effect at the next start.
//
// Paths that begin with "/" and name no device are on the default device (the SD
// card), as the board's I/O system resolves them.
#pragma once

#include <cstdint>
#include <string>

#include <moduleLib.h>

// The choice file, and the folder bare module names are put in.
extern const char* const kDecoderChoiceFile;   // "/Firmware/Modules/loadDecoder"
extern const char* const kDecoderModuleDir;    // "/Firmware/Modules/"

// The module id of the loaded engine; 0 when none.
extern MODULE_ID gDecoderModule;

// Loads the engine named by the choice file; logs "Load successful\r\n" or warns
// "Decoder load failed". A named module that cannot be loaded is replaced by the
// built-in full engine ("Loading default decoder in place of %s"), which sets
// gDecoderFallback. Opens the host ports' door when done (HostCommandsOpen).
void LoadDecoder();
// 1 when the running engine is the built-in one loaded in place of the chosen module.
extern int gDecoderFallback;
// Loads a module file with the footer check. 0 on success, -1 or the engine's result.
int loadDecoder(const char* path);
// The built-in full (linear-only) engine, without footer check. 0 on success; -1 when
// the image is not linked in or its memory device cannot be made; else as loadDecoder.
int LoadVGrid4();
int LoadVGrid5();
// Empties zqInterface and unloads the module, when one is loaded.
void unloadDecoder();
// The first word of the choice file (at most 511 characters); "" when the file cannot
// be opened or holds no word.
std::string ReadDecoderFile();
// Rewrites the choice file: a bare name becomes "/Firmware/Modules/<name>", a name
// beginning with "/" and "none" are written unchanged, an empty (or null) name only
// deletes the file. Each forces a cold boot on the next reset. 1 done; 0 when the file
// cannot be created, or when the module path would lie outside the SD card (the choice
// file is then left as it was).
uint8_t SetDecoderLoadFile(const char* name);
// 1 when name, as SetDecoderLoadFile would write it, is "none", empty, or a path on the
// SD card volume: no ".." component, and either under "/sd0:0" or a "/"-path that names
// no device (the card through the default device). 0 otherwise.
int DecoderModulePathOnCard(const char* name);
// Gives a freshly initialised engine its saved configuration (flashDecoderParam, else
// the decoder-parameter file named by flashLoadFile).
void InitializeDecoder();

// Registers the decoder shell commands (DecoderDebug) once. 0, or -1 when refused.
int DecoderShellRegister();
