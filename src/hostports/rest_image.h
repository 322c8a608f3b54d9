// The REST image API: GET /api/v1/image?format=&decimate=&type=&uid=&quality= returns
// the latest image, the last no-read, the last good read or the image of an id as PNG
// or JPEG, optionally reduced. It runs in the HTTP task and has the image served at
// once by the image server, which hands the encoded file back through Tx_RestImage.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct mg_connection;

extern int pImageRequested;
extern int answeredback;
extern uint8_t* ImageData;
extern uint32_t ImageLength;
extern int FreeImgMem;
extern int g_DebugRESTImageAPI;

// 1; 0 after a "503 Server Is Busy" reply.
int RestGetImageAPI(mg_connection* conn);
// The image server's hand-over for the web image port. 1.
int Tx_RestImage(uint32_t length, uint8_t* data, uint8_t port, uint8_t freeIt);

// What a query asks for, as RestGetImageAPI reads it.
struct REST_IMAGE_QUERY {
    uint32_t format = 1;     // 1 PNG, 0 JPEG
    uint32_t scale = 0;
    uint32_t compressed = 0;
    uint32_t choice = 0;     // 0 latest, 1 last no-read, 2 last good read, 4 by id
    uint32_t uid = 0;
    uint32_t quality = 95;
};
REST_IMAGE_QUERY ParseRestImageQuery(const char* query);

// A structured image request with a wider key set.
class CWebImageRequest {
public:
    CWebImageRequest();
    void Reset();
    void Init(const std::vector<std::string>& keys, const std::vector<std::string>& values);

    int imageA, imageB;
    std::string type;
    int index;
    std::string format;
    uint8_t graphics, passFailBorder;
    int left, right, top, bottom, width, height, maxwidth, maxheight;
    int zoom;
    int uid;
    uint64_t bid;
    int decimate;
    std::string sid;
    int opt;
};
