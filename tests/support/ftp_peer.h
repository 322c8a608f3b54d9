// pyftpdlib on the loopback as the FTP peer of the tests (ftp_peer.py): one account, a
// served folder of its own, a log of the commands it got and the uploads it took.
//
//   imgtest::FtpPeer peer;                 // a folder, not yet serving
//   ASSERT_TRUE(peer.start());             // a free port; peer.port()
//   ... "export|Ex#port-9@127.0.0.1:" + std::to_string(peer.port()) ...
//   peer.kill();  peer.start(peer.port()); // the server goes away and comes back
//
// Header-only: host calls only, no firmware.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>

#include "script_peer.h"

namespace imgtest {

class FtpPeer : public ScriptPeer {
public:
    explicit FtpPeer(std::string user = "export", std::string password = "Ex#port-9")
        : ScriptPeer(FTP_PEER_SCRIPT), user_(std::move(user)), password_(std::move(password)) {}

    // Serves on port (0: a free one); true once it accepts connections.
    bool start(int port = 0, int timeoutMs = 15000) {
        return startScript(port, {"--user", user_, "--password", password_, "--refuse-stor", refuseFile()},
                           timeoutMs);
    }

    const std::string& user() const { return user_; }
    const std::string& password() const { return password_; }
    // While this file exists every STOR is refused.
    std::string refuseFile() const { return base() + "/refuse-stor"; }
    void refuseUploads(bool on) const {
        if (on) std::ofstream(refuseFile()) << "1";
        else std::filesystem::remove(refuseFile());
    }

private:
    std::string user_, password_;
};

}  // namespace imgtest
