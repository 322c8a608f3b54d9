// K commands end to end over TCP: the host's socket, "t_ethRx", the ring, the command
// task, the parser, the process task's query server, "t_ethTx" and back.
#include "../hostports/host_fixture.h"

#include "commands/kcmd_parser.h"
#include "commands/op_requests.h"
#include "commands/query_server.h"
#include "runtime/process_task.h"

namespace hosttest {
namespace {

class KCmdTcpTest : public HostPortsTest {
protected:
    void startReader() {
        startPorts();
        que_ServReq = NU_QUEUE_OBJ{};   // queues of an earlier kernel are gone with it
        que_OpCmdReq = NU_QUEUE_OBJ{};
        KCmdInstall();
        char err[64] = "";
        ASSERT_EQ(InitProcess_OS(err), 0) << err;
        TASK_Resume(&task_process);
    }
};

TEST_F(KCmdTcpTest, HostConfiguresAndQueriesOverTcp) {
    struct Case {
        const char* send;
        const char* reply;
    };
    const Case kCases[] = {
        {"<K143,12>", ""},
        {"<?>", "<?/02>\r\n"},
        {"<?>", "<?/00>\r\n"},
        {"<K200,3,,>", ""},
        {"<K200?>", "<K200,3,1,1>\r\n"},
        {"<K999?>", ""},
        {"<?>", "<?/01>\r\n"},
        {"<K200?" "?>", "<K200??,Trigger Mode,Trigger Filter Leading,Trigger Filter Trailing>\r\n"},
    };
    runTask(100, [&] {
        startReader();
        int s = tcpConnect(tcp1());
        ASSERT_GE(s, 0);
        ASSERT_TRUE(waitFor([] { return gEthPort[0].sock >= 0; }));
        for (const Case& c : kCases) {
            SCOPED_TRACE(c.send);
            sendAll(s, c.send);
            if (*c.reply) {
                EXPECT_EQ(readFor(s, strlen(c.reply)), c.reply);
            } else {
                // nothing comes back; the next status query shows the outcome
                EXPECT_EQ(readFor(s, 1, 300), "");
            }
        }
        close(s);
    });
}

TEST_F(KCmdTcpTest, AQueryIsAnsweredOnThePortThatAsked) {
    runTask(100, [&] {
        startReader();
        int a = tcpConnect(tcp1()), b = tcpConnect(tcp2());
        ASSERT_TRUE(waitFor([] { return gEthPort[0].sock >= 0 && gEthPort[1].sock >= 0; }));
        sendAll(b, "<K143?>");
        sendAll(a, "<K201?>");
        EXPECT_EQ(readFor(a, 10), "<K201, >\r\n");
        EXPECT_EQ(readFor(b, 11), "<K143,12>\r\n");
        EXPECT_EQ(readFor(a, 1, 300), "");
        close(a);
        close(b);
    });
}

}  // namespace
}  // namespace hosttest
