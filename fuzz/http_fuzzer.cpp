// The browser UI's HTTP server as a browser reaches it: the input is what one client
// sends on its connection (requests, pipelined or cut anywhere, headers, bodies), served
// by the web kit's parser and the reader's request handler (the REST image and file
// APIs, static files from the web root on the card, the login check).
#include "web_client.h"

#include <filesystem>
#include <fstream>

#include "hostports/image_server.h"
#include "hostports/rest_file.h"
#include "hostports/rest_image.h"
#include "hostports/web_server.h"
#include "settings/boot_params.h"


extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 65536) return -1;
    static MongooseWebServer* web;
    if (!web) {
        const std::string& card = fuzz::kernel(true);
        g_flshIsCreated = 1;
        BPM_ResetToDefaults();
        web = new MongooseWebServer;
        g_MongooseWebServer = web;
        InstallImageServerServices();
        web->server = fuzz::startWebServer("srvMong", BeginRequestHandler, 0);
        web->SetHttpRootDirs();
        web->RegisterHandlerCallback(RestGetImageAPI, "/api/v1/image");
        web->RegisterHandlerCallback(Rest_File, "/api/v1/file");
        NU_Create_Binary_Semaphore(&syncSem, "syncSem", 1, NU_FIFO);
        // A web root with a page, a folder and the user folder the file API may change.
        std::string root = card + "/web";
        std::filesystem::create_directories(root + "/user");
        std::filesystem::create_directories(root + "/img");
        std::ofstream(root + "/index.html") << "<html><body>reader</body></html>";
        std::ofstream(root + "/user/notes.txt") << "notes";
    }
    fuzz::webExchange(web->server, std::string(reinterpret_cast<const char*>(data), size));
    return 0;
}
