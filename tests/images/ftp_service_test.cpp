// The FTP export service against pyftpdlib on the loopback: connecting makes and enters
// the folder, synchronous sends retry, posted files arrive byte for byte and leave the
// drive only once uploaded, a server that goes away and comes back loses nothing, a
// refused file stays, the keep-alive speaks NOOP or PWD, the admission rules of the
// posts, and a service destroyed in the middle of an upload lets it end first.
#include "vx_test.h"

#include "ftp_peer.h"
#include "image_tools.h"

#include <sys/stat.h>
#include <taskLib.h>

#include <algorithm>
#include <string>
#include <vector>

#include "images/ftp_service.h"

namespace {

using imgtest::FtpPeer;
using imgtest::readFile;
using imgtest::Scratch;
using imgtest::writeFile;

// Drives the export service from a kernel task and judges it from three sides: return codes and
// counters, the command log of the peer, and the files left in the local folder and the server's.
// The peer supplies the failures by refusing uploads or by being killed and restarted. Small
// chunks with a delay stretch an upload so that a test can act in the middle of it. A test creates
// the service before it connects, and the fixture terminates it afterwards. File checks use
// exists, which is true for anything stat can reach, folders included.
bool exists(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

// The folder that connect has the service enter on the server; remote builds its paths below it.
constexpr const char* kFolder = "A1B2C3_Images";

class FtpServiceTest : public vxtest::KernelTest {
protected:
    FtpPeer peer;
    Scratch local;

    void SetUp() override {
        vxtest::KernelTest::SetUp();
        // These globals outlive a test, so they are set again for each one. The chunk is larger
        // than any file used here and there is no delay; tests that need a slow upload override
        // both.
        g_FtpLibChunkSize = 7016800;
        g_FtpLibDelay = 0;
        ftplib::ftpDataTimeout = 10;
        ASSERT_TRUE(peer.start());
    }
    void TearDown() override {
        // The service has to end inside a kernel task, before the base class tears the kernel
        // down. Terminating without a service returns 0, so tests that never made one or already
        // ended it pass here too.
        if (started_) runTask(100, [] { FtpServiceTerminate(); });
        vxtest::KernelTest::TearDown();
    }
    std::string host() const { return "127.0.0.1:" + std::to_string(peer.port()); }
    // Makes a single attempt by default, so an expected failure is not hidden or slowed by
    // repeats.
    int connect(uint8_t attempts = 1) {
        return FtpServiceConnectTo(host().c_str(), peer.user().c_str(), peer.password().c_str(), kFolder, attempts);
    }
    // The server's root is a directory on this machine, so uploads can be inspected directly
    // without another FTP transfer.
    std::string remote(const std::string& name) const { return peer.root() + "/" + kFolder + "/" + name; }
    // A local file of n bytes; its contents.
    std::vector<uint8_t> makeFile(const std::string& name, size_t n, unsigned seed) {
        // Callers keep the returned bytes to compare with the server's copy, because a posted file
        // is deleted locally once it has been uploaded.
        std::vector<uint8_t> data = imgtest::randomBytes(n, seed);
        writeFile(local.file(name), data);
        return data;
    }
};

TEST_F(FtpServiceTest, EntriesWithoutAServiceFailAndDefaultsApply) {
    runTask(100, [&] {
        // Without a service, the entries that need one answer 255, while the connected query and
        // terminate answer 0.
        EXPECT_EQ(FtpServiceConnectTo(host().c_str(), "u", "p", kFolder, 1), 255);
        EXPECT_EQ(FtpServiceSendFile("a", "/dev/null"), 255);
        EXPECT_EQ(FtpServicePostFile("a", "/dev/null"), 255);
        EXPECT_EQ(FtpServiceDisconnect(), 255);
        EXPECT_EQ(FtpServiceDeleteSavePath(), 255);
        EXPECT_EQ(FtpServiceIsConnected(), 0);
        EXPECT_EQ(FtpServiceTerminate(), 0);

        // Zeros select the defaults, an interval of 50 and 2 attempts; the second create below
        // shows that nonzero values are taken as given.
        ASSERT_EQ(FtpServiceCreate(1, 0, 0), 0);
        EXPECT_EQ(FtpServiceHandler()->KeepAliveInterval(), 50);
        EXPECT_EQ(FtpServiceHandler()->SendAttempts(), 2);
        ASSERT_EQ(FtpServiceCreate(1, 5, 1), 0);   // replaces the first
        EXPECT_EQ(FtpServiceHandler()->KeepAliveInterval(), 5);
        EXPECT_EQ(FtpServiceHandler()->SendAttempts(), 1);
        EXPECT_EQ(connect(0), 255);   // no attempt: the server hears nothing
        EXPECT_EQ(FtpServiceIsConnected(), 0);
    });
    // Checked over the whole test: neither the calls without a service nor the connect with zero
    // attempts may reach the server.
    EXPECT_TRUE(peer.logLines("CMD ").empty());
}

TEST_F(FtpServiceTest, ConnectingMakesTheFolderOnceAndReportsEachFailure) {
    runTask(100, [&] {
        ASSERT_EQ(FtpServiceCreate(0, 5, 1), 0);
        ASSERT_EQ(connect(), 0);
        EXPECT_EQ(FtpServiceIsConnected(), 1);
        EXPECT_EQ(FtpServiceDisconnect(), 0);
        EXPECT_EQ(FtpServiceIsConnected(), 0);
        ASSERT_EQ(connect(), 0);   // the folder exists now: entered without MKD

        FtpService* s = FtpServiceHandler();
        FtpServiceDisconnect();
        // Called on the object because its codes tell the failing step: 4 for the login, 3 for a
        // port that does not answer, 6 for the folder. FtpServiceConnectTo reports its failure as
        // a plain 255.
        EXPECT_EQ(s->InitiateConnection(host().c_str(), peer.user().c_str(), "wrong", kFolder), 4);
        EXPECT_EQ(s->InitiateConnection("127.0.0.1:1", peer.user().c_str(), peer.password().c_str(), kFolder), 3);
        EXPECT_EQ(s->InitiateConnection(host().c_str(), peer.user().c_str(), peer.password().c_str(), "no/such/x"), 6);
        EXPECT_EQ(FtpServiceConnectTo(host().c_str(), peer.user().c_str(), "wrong", kFolder, 2), 255);
        EXPECT_EQ(FtpServiceIsConnected(), 0);
    });
    // The second connect finds the folder and the wrong logins never get that far, which leaves
    // one MKD for kFolder and one for a path whose parents do not exist.
    EXPECT_EQ(peer.logLines("CMD MKD").size(), 2u);   // the folder, then the impossible one
    // The two explicit disconnects account for only two of these, so failed attempts must have
    // quit as well.
    EXPECT_GE(peer.logLines("CMD QUIT").size(), 4u);  // no failed attempt stays logged in
}

TEST_F(FtpServiceTest, ASendRetriesOnceMoreForEachAttemptAndKeepsTheFile) {
    std::vector<uint8_t> data = makeFile("img.jpg", 50000, 1);
    peer.refuseUploads(true);
    runTask(100, [&] {
        ASSERT_EQ(FtpServiceCreate(0, 5, 1), 0);
        ASSERT_EQ(connect(), 0);
        // The counters are global, so they start from zero here to count this test's sends alone.
        FtpServiceResetCounters();
        EXPECT_EQ(FtpServiceSendFile("img.jpg", local.file("img.jpg").c_str()), 255);
        // One configured attempt means one retry after the first try: both tries count as failed,
        // but the call counts as a single file sent.
        EXPECT_EQ(g_FtpServiceCounters.failedFtps, 2);
        EXPECT_EQ(g_FtpServiceCounters.successfulFtps, 0);
        EXPECT_EQ(g_FtpServiceCounters.numSendFiles, 1);
        peer.refuseUploads(false);
        EXPECT_EQ(FtpServiceSendFile("img.jpg", local.file("img.jpg").c_str()), 0);
        EXPECT_EQ(g_FtpServiceCounters.successfulFtps, 1);
        EXPECT_GT(g_FtpServiceCounters.putTime, 0.0);
    });
    // Two refused tries and the one that succeeded.
    EXPECT_EQ(peer.logLines("CMD STOR").size(), 3u);
    EXPECT_EQ(readFile(remote("img.jpg")), data);
    EXPECT_TRUE(exists(local.file("img.jpg")));   // a synchronous send leaves the file
}

TEST_F(FtpServiceTest, PostedFilesArriveWholeAndLeaveTheDrive) {
    std::vector<std::vector<uint8_t>> data;
    // Sizes run from 20000 to 35000 bytes and each file has its own seed, so a swapped or cut file
    // fails the comparison.
    for (int i = 0; i < 4; ++i) data.push_back(makeFile("f" + std::to_string(i) + ".png", 20000 + 5000 * i, 10 + i));
    runTask(100, [&] {
        ASSERT_EQ(FtpServiceCreate(1, 5, 1), 0);
        ASSERT_EQ(connect(), 0);
        for (int i = 0; i < 4; ++i) {
            std::string name = "f" + std::to_string(i) + ".png";
            EXPECT_EQ(FtpServicePostFile(name.c_str(), local.file(name).c_str()), 0);
        }
        // Waits for the last file only: posts go out in order, and a local file disappears after
        // its upload. The loop below still checks each one.
        EXPECT_TRUE(waitFor([&] { return !exists(local.file("f3.png")); }, 20000));
    });
    for (int i = 0; i < 4; ++i) {
        std::string name = "f" + std::to_string(i) + ".png";
        EXPECT_EQ(readFile(remote(name)), data[i]) << name;
        EXPECT_FALSE(exists(local.file(name))) << name;
    }
}

TEST_F(FtpServiceTest, AServerThatGoesAwayAndComesBackLosesNothing) {
    // In 1024-byte chunks the first file takes 391 of them, which leaves time to kill the server
    // part way.
    std::vector<uint8_t> a = makeFile("a.jpg", 400000, 21), b = makeFile("b.xml", 3000, 22);
    // A slow upload, so that the server goes away in the middle of the first one.
    g_FtpLibChunkSize = 1024;
    g_FtpLibDelay = 1;
    runTask(100, [&] {
        ASSERT_EQ(FtpServiceCreate(1, 1, 1), 0);
        ASSERT_EQ(connect(), 0);
        FtpService* s = FtpServiceHandler();
        EXPECT_EQ(FtpServicePostFile("a.jpg", local.file("a.jpg").c_str()), 0);
        // The file appearing on the server shows that the upload has begun; killing the server
        // earlier would test a failed start instead.
        ASSERT_TRUE(waitFor([&] { return exists(remote("a.jpg")); }, 10000));
        peer.kill();
        EXPECT_EQ(FtpServicePostFile("b.xml", local.file("b.xml").c_str()), 0);
        // Both the interrupted file and the one posted after the kill must end up in the retry
        // list, with their local copies still in place as the next checks confirm.
        ASSERT_TRUE(waitFor([&] { return s->RetryListLength() == 2; }, 30000));
        EXPECT_TRUE(exists(local.file("a.jpg")));
        EXPECT_TRUE(exists(local.file("b.xml")));
        g_FtpLibDelay = 0;
        // Restarted on the same port, because the service looks for the server at the address it
        // was given when it connected.
        ASSERT_TRUE(peer.start(peer.port()));
        // The next keep-alive finds the server again and the list goes out.
        EXPECT_TRUE(waitFor([&] { return s->RetryListLength() == 0 && !exists(local.file("b.xml")); }, 30000));
    });
    // The interrupted upload left a partial file on the server, so this comparison also shows that
    // the retry replaced it completely.
    EXPECT_EQ(readFile(remote("a.jpg")), a);
    EXPECT_EQ(readFile(remote("b.xml")), b);
    EXPECT_FALSE(exists(local.file("a.jpg")));
    // Exactly one completed upload per file: the broken one must not be logged and no file may be
    // sent twice. Sorted, because the order of the retries does not matter here.
    std::vector<std::string> received = peer.logLines("RECEIVED ");
    std::sort(received.begin(), received.end());
    EXPECT_EQ(received, (std::vector<std::string>{std::string(kFolder) + "/a.jpg", std::string(kFolder) + "/b.xml"}));
}

TEST_F(FtpServiceTest, AFileTheServerRefusesLeavesTheRetryListButStays) {
    makeFile("r.jpg", 1000, 31);
    peer.refuseUploads(true);
    runTask(100, [&] {
        ASSERT_EQ(FtpServiceCreate(1, 1, 1), 0);
        // The refusal applies to uploads only, so connecting still succeeds.
        ASSERT_EQ(connect(), 0);
        FtpService* s = FtpServiceHandler();
        EXPECT_EQ(FtpServicePostFile("r.jpg", local.file("r.jpg").c_str()), 0);
        // Waits for the file to enter the list first. The list starts empty, so the wait for zero
        // below would otherwise pass before anything had failed.
        ASSERT_TRUE(waitFor([&] { return s->RetryListLength() == 1; }, 10000));
        // Retried at the keep-alives, then given up.
        EXPECT_TRUE(waitFor([&] { return s->RetryListLength() == 0; }, 30000));
    });
    EXPECT_TRUE(exists(local.file("r.jpg")));
    EXPECT_FALSE(exists(remote("r.jpg")));
    // One send makes two tries at this setting, so four STOR commands mean the file was sent again
    // after it had entered the list.
    EXPECT_GE(peer.logLines("CMD STOR").size(), 4u);
}

TEST_F(FtpServiceTest, TheKeepAliveSpeaksPwdOrNoopWhileIdle) {
    runTask(100, [&] {
        ASSERT_EQ(FtpServiceCreate(1, 1, 1), 0);
        ASSERT_EQ(connect(), 0);
        // No type has been set yet, so this is the default. Two commands show that the keep-alive
        // repeats and is not a single probe.
        EXPECT_TRUE(waitFor([&] { return peer.logLines("CMD PWD").size() >= 2; }, 15000));
        // Changes the type on a live connection; the service needs no reconnect to pick it up.
        FtpServiceHandler()->SetKeepAliveType(FTP_KEEPALIVE_NOOP);
        EXPECT_TRUE(waitFor([&] { return peer.logLines("CMD NOOP").size() >= 2; }, 15000));
        // Disconnected, it stays quiet.
        FtpServiceDisconnect();
        // Counted after the disconnect, so a NOOP sent just before it does not spoil the
        // comparison.
        size_t noops = peer.logLines("CMD NOOP").size();
        taskDelay(2500);
        EXPECT_EQ(peer.logLines("CMD NOOP").size(), noops);
    });
}

TEST_F(FtpServiceTest, PostsAreAdmittedByTheirOptionAndAFileNotQueuedStays) {
    makeFile("p.jpg", 100, 41);
    runTask(100, [&] {
        ASSERT_EQ(FtpServiceCreate(0, 5, 1), 0);
        FtpService* s = FtpServiceHandler();
        std::string path = local.file("p.jpg");
        // Not connected: what is admitted is still refused, and nothing is queued.
        EXPECT_EQ(s->PostFile("p.jpg", path.c_str(), FTP_POST_ALWAYS), FTP_POST_REFUSED);
        // Values 6 and 0 match no option and are turned away by the admission check, an answer
        // distinct from the refusal for want of a connection.
        EXPECT_EQ(s->PostFile("p.jpg", path.c_str(), static_cast<EFtpServicePostOptions>(6)), FTP_POST_NOT_ADMITTED);
        EXPECT_EQ(s->PostFile("p.jpg", path.c_str(), static_cast<EFtpServicePostOptions>(0)), FTP_POST_NOT_ADMITTED);
        // One post per 250 ms, five posts 100 ms apart: the first and the fourth.
        std::vector<int> got;
        // The posts fall at about 0, 100, 200, 300 and 400 ms. The first is admitted, the next two
        // come too early, 300 is past the 250 ms and restarts the wait, and 400 is early again. An
        // admitted post restarts it even though it is then refused.
        for (int i = 0; i < 5; ++i) {
            if (i) taskDelay(100);
            got.push_back(s->PostFile("p.jpg", path.c_str(), FTP_POST_EVERY_250MS));
        }
        EXPECT_EQ(got, (std::vector<int>{FTP_POST_REFUSED, FTP_POST_NOT_ADMITTED, FTP_POST_NOT_ADMITTED,
                                         FTP_POST_REFUSED, FTP_POST_NOT_ADMITTED}));
        // One, two and five posts so far: the counter takes in each call, admitted or not.
        EXPECT_EQ(g_FtpServiceCounters.numPostFiles, 8);

        // Connected, with an upload in the thread and one waiting: "only when the queue
        // is empty" is not admitted.
        ASSERT_EQ(connect(), 0);
        makeFile("slow1.bin", 300000, 42);
        makeFile("slow2.bin", 300000, 43);
        // Slowed down before posting, so that slow1.bin is still uploading and slow2.bin still
        // waiting when the state is checked below.
        g_FtpLibChunkSize = 1024;
        g_FtpLibDelay = 1;
        EXPECT_EQ(s->PostFile("slow1.bin", local.file("slow1.bin").c_str(), FTP_POST_ALWAYS), FTP_POST_QUEUED);
        EXPECT_EQ(s->PostFile("slow2.bin", local.file("slow2.bin").c_str(), FTP_POST_ALWAYS), FTP_POST_QUEUED);
        EXPECT_EQ(s->OkToSend(), 2);
        EXPECT_EQ(s->PostFile("p.jpg", path.c_str(), FTP_POST_QUEUE_EMPTY), FTP_POST_NOT_ADMITTED);
        g_FtpLibDelay = 0;
        // slow2.bin was posted last, so its removal means both uploads are finished before the
        // task ends.
        EXPECT_TRUE(waitFor([&] { return !exists(local.file("slow2.bin")); }, 30000));
    });
    // None of the posts of p.jpg was queued, so it must be neither deleted here nor present on the
    // server.
    EXPECT_TRUE(exists(local.file("p.jpg")));
    EXPECT_FALSE(exists(remote("p.jpg")));
}

TEST_F(FtpServiceTest, DestroyingTheServiceLetsTheUploadInProgressEnd) {
    std::vector<uint8_t> data = makeFile("long.png", 600000, 51);
    g_FtpLibChunkSize = 1024;
    g_FtpLibDelay = 1;
    runTask(100, [&] {
        ASSERT_EQ(FtpServiceCreate(1, 5, 1), 0);
        ASSERT_EQ(connect(), 0);
        EXPECT_EQ(FtpServicePostFile("long.png", local.file("long.png").c_str()), 0);
        ASSERT_TRUE(waitFor([&] { return exists(remote("long.png")); }, 10000));
        // Called with the upload under way: terminate has to wait for it, since the checks after
        // the task allow no further time.
        EXPECT_EQ(FtpServiceTerminate(), 0);
        EXPECT_EQ(FtpServiceHandler(), nullptr);
        EXPECT_EQ(FtpServiceIsConnected(), 0);
    });
    EXPECT_EQ(readFile(remote("long.png")), data);
    // The local copy is gone too, so the service finished the clean-up after the upload and not
    // just the transfer.
    EXPECT_FALSE(exists(local.file("long.png")));
}

}  // namespace
