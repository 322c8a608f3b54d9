// The image file service: the reader's images as files that hosts fetch by a virtual
// path, although no such files exist.
//
// How it works. A path such as "/good/640x480_q50.jpg" names an image of the image
// directories (image_dirs.h) by outcome or age, a size, an option and a format:
//
//   "/" [ "saved/" ] selector "/" name
//   selector  "good" (outcome 1), "noread" (0), "history" (7), "pending" (4), "match"
//             (2), "mismatch" (3), "focus" (6), or a decimal age (at most five digits;
//             255 and more mean "not given")
//   name      base [ "_" option ] "." extension
//   base      COLSxROWS (1 to 14 characters; another text asks for 1280 x 1024)
//   option    "gs" grey (default), "ed" edge, "q1" .. "q100" JPEG quality (at most 5)
//   extension "bmp", "jpg" (EXIF JPEG), "tif", "img" (raw pixels)
//
// at most three directory levels of at most 9 characters each. Without a directory the
// newest image of the root directory is meant. A size of a quarter or an eighth of the
// image's sides selects its scaled copy, any other size the full image.
//
// The caller puts the path into the record's FileStringBuff and parses it
// (bParseImageString), selects and converts the image (ImageFileSetup), asks the size
// (GetImageFileSize) and reads the file at any offsets in pieces of any size
// (ReadImageFile). JPEG and TIFF files are converted into one shared conversion buffer;
// BMP files are streamed byte by byte from the image (bmp_stream.h); IMG bytes are the
// pixels. An uploaded BMP is written straight into the upload record FileXferImagePtr.
//
// Concurrency: the record gImgFile and the conversion buffer are single and unlocked:
// one image transfer at a time, on the task that serves it (host transfer, setup tool,
// image-logging output).
#pragma once

#include <cstdint>

#include "images/nimbo_compress.h"

struct stImageInfo;

// Transfer formats (bFileFormat).
enum : uint8_t { IMG_FILE_BMP = 0, IMG_FILE_JPG = 1, IMG_FILE_IMG = 2, IMG_FILE_TIF = 3, IMG_FILE_UNKNOWN = 255 };
// Scales (bImgScale): the full image, the quarter copy (sides / 4), the eighth copy.
enum : uint8_t { IMG_SCALE_FULL = 0, IMG_SCALE_QUARTER = 2, IMG_SCALE_EIGHTH = 3, IMG_SCALE_NONE = 255 };
// Outcomes (bStatus); the directory entries use the same values.
enum : uint8_t {
    IMG_STATUS_NOREAD = 0,
    IMG_STATUS_GOOD = 1,
    IMG_STATUS_MATCH = 2,
    IMG_STATUS_MISMATCH = 3,
    IMG_STATUS_PENDING = 4,
    IMG_STATUS_FOCUS = 6,
    IMG_STATUS_HISTORY = 7,
    IMG_STATUS_NOT_FOUND = 8,
    IMG_STATUS_ANY = 255,
};

struct IMAGE_FILE_REC {
    int32_t lImageID;            // 0 = none
    int32_t time;                // the image's capture time in ticks
    uint16_t wRows, wCols;       // the size to transfer (after scaling)
    int32_t attribute;           // configuration-database index of the image
    uint8_t bDir;                // 1 root and history directories, 0 saved directory
    uint8_t bStatus;             // IMG_STATUS_*
    uint8_t bAge;                // age rank in its directory, 255 = not given
    uint8_t ImageInfoIndex;      // frame-pool record, 255 = none
    uint8_t bFileFormat;         // IMG_FILE_*
    uint8_t bType;               // 0 grey ("gs"), 1 edge ("ed")
    uint8_t bImgScale;           // IMG_SCALE_*
    uint8_t quality;             // JPEG quality
    char FileStringBuff[40];     // the path
};

extern IMAGE_FILE_REC gImgFile;
// The conversion buffer of the last JPEG or TIFF conversion and the file's length in it
// (its capacity while a conversion runs).
extern uint8_t* gbCurCompressImage;
extern uint32_t gImageFileSize;
// The record that receives a BMP the host uploads; set by the host file transfer.
extern stImageInfo* FileXferImagePtr;
// The JPEG quality of a path without a "q" option.
extern uint8_t gbImgUploadQuality;
constexpr uint8_t kDefaultUploadQuality = 12;
constexpr uint16_t kDefaultImageCols = 1280, kDefaultImageRows = 1024;

// Parses record->FileStringBuff: resets the record (DefaultImgFile), then, with
// hasDirectory, the directory part, and the name. 1 when the path is valid; 0 leaves
// the record reset with format IMG_FILE_UNKNOWN.
int bParseImageString(int hasDirectory, IMAGE_FILE_REC* record);
// 1 when the name alone (the path after its last "/") parses with a known extension.
int bIsImageFileType(const char* name);
// The reset: id 0, root directory, any outcome, age, format and scale not given, grey,
// frame-pool index 255, the upload quality, 1280 x 1024. The path is kept.
void DefaultImgFile(IMAGE_FILE_REC* record);
// Selects the image the record names, chooses the scale and converts it (JPEG with
// EXIF, TIFF). 1 when the file is ready; 0 (and bUploadPending cleared) when no image
// matches, the image is too small for a JPEG or the conversion failed.
int ImageFileSetup(IMAGE_FILE_REC* record);
// The scale from the requested size: the image's sides / 4 give the quarter copy, / 8
// the eighth; any other size the full image, and the requested size becomes the image's.
void ExtractScale(IMAGE_FILE_REC* record);

// The selected file (gImgFile): bytes from offset into buffer; returns the bytes given
// (0 past the end or for an unknown format).
uint32_t ReadImageFile(uint32_t offset, uint8_t* buffer, uint32_t length);
// Its size: BMP and IMG computed from the image, JPEG and TIFF the converted length,
// 0 for an unknown format. GetBMPFileSize also prepares the BMP header.
uint32_t GetImageFileSize();
uint32_t GetExifFileSize();
uint32_t GetTiffFileSize();
// A host upload: BMP only (other formats are ignored); returns 1.
int WriteImageFile(uint32_t offset, const uint8_t* data, uint32_t length);
// After a BMP upload: the width and height of the BMP header into the image record
// (both 0, result 0, when the transfer format is not BMP or the header was refused);
// 1 when both are non-zero.
int ExtractSizeAndMark(stImageInfo* image);
// 1 when the uploaded image fits the sensor (columns and rows at most the sensor's)
// and its width is a multiple of 8.
int bValidateImageAttib();

// The conversions into the conversion buffer, of frame-pool record `index` at a scale;
// gImageFileSize receives the file length (0 on failure). Return 1 when converted.
int DoJPEGCompress(uint8_t index, uint8_t scale, uint8_t quality, int exif);
int DoTiffConvert(uint8_t index, uint8_t scale);
// The camera information of an image for the containers.
void SetTiffInfo(nimboCompress::tagZenbyTiffInfo* info, const stImageInfo* image);

// The pixels of frame-pool record `index` at a scale, with their size; null when there
// is no such record or copy.
const uint8_t* ImageFilePixels(uint8_t index, uint8_t scale, uint16_t* cols, uint16_t* rows);
