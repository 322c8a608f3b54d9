// A TFTP server on the loopback as the TFTP peer of the tests (tftp_peer.py): files of a
// folder of its own, read requests in octet mode, a log of the requests and of what it
// sent, and faults on request (a dropped block, every block twice, a stranger's packet,
// silence).
//
//   imgtest::TftpPeer peer;
//   writeFile(peer.root() + "/a.cam", bytes);
//   ASSERT_TRUE(peer.start());             // or peer.start({"--drop", "3"})
//   ... tftpCopy("127.0.0.1", peer.port(), "a.cam", "get", "binary", fd) ...
//
// Header-only: host calls only, no firmware.
#pragma once

#include <string>
#include <vector>

#include "script_peer.h"

namespace imgtest {

class TftpPeer : public ScriptPeer {
public:
    TftpPeer() : ScriptPeer(TFTP_PEER_SCRIPT) {}
    // Serves on a free port with the fault options of the script; true once it serves.
    bool start(const std::vector<std::string>& faults = {}) { return startScript(0, faults); }
};

}  // namespace imgtest
