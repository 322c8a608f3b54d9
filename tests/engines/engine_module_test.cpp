// The built full-engine module loaded as the reader loads it: through the platform
// loader, its undefined references resolved against what the kernel image's export
// lists publish, its entry found in the system symbol table and handed zqInterface;
// then one pass on a task with the kernel running.
#include <fcntl.h>
#include <loadLib.h>
#include <symLib.h>
#include <sysSymTbl.h>
#include <unistd.h>
#include <unldLib.h>

#include <string>

#include "engine_test_support.h"
#include "reader/base64_rc4.h"
#include "vx_test.h"
#include "xml/xml_node.h"

using namespace enginetest;

// The kernel image links the text helpers through their users in the reader; this
// program has none of those, so it keeps them itself for the module to import.
extern const void* const gEngineModuleKeep[];
const void* const gEngineModuleKeep[] = {
    reinterpret_cast<const void*>(static_cast<std::string (*)(const std::string&)>(&base64_decode)),
    reinterpret_cast<const void*>(static_cast<std::string (*)(const std::string&, int)>(&rc4Encode))};

namespace {

class EngineModule : public vxtest::KernelTest {};

TEST_F(EngineModule, LoadsRegistersAndDecodes) {
    runTask(67, [&] {
        ResetApplication(2);
        int fd = open(FULL_ENGINE_MODULE, O_RDONLY, 0);
        ASSERT_GE(fd, 0);
        MODULE_ID module = loadModule(fd, LOAD_GLOBAL_SYMBOLS);
        close(fd);
        ASSERT_NE(module, nullptr) << "unresolved imports?";
        SYMBOL_DESC d{};
        d.mask = SYM_FIND_BY_NAME;
        d.name = const_cast<char*>("InitDecoderInterface");
        ASSERT_EQ(symFind(sysSymTbl, &d), OK);
        auto init = reinterpret_cast<int (*)(decoderInterface*)>(d.value);

        zqInterface.Reset(nullptr, nullptr);
        ASSERT_EQ(init(&zqInterface), 0);
        const char* names[] = {"GetPartNumber", "SetConfigurationIndex", "SetConfiguration", "GetConfiguration",
                               "SetNamedAttribute", "GetNamedAttribute", "IsOptimized", "SetOptimizingStatus",
                               "SetOptimization", "GetOptimization", "IsTrained", "SetTrainingStatus",
                               "SetTraining", "GetTraining", "ProcessStart", "ProcessEnd", "SetSymbologyField",
                               "GetSymbologyField", "MergeSymbologyConfiguration", "SetPostal", "PreProcess",
                               "SetDiscriminate", "DecodeImage", "GetTimingReport", "DumpState"};
        for (const char* n : names) EXPECT_NE(zqInterface.RetrieveCall(n), nullptr) << n;
        for (const char* n : {"GenericDecodeEvent", "Code128DecodeEvent", "UPCDecodeEvent"})
            EXPECT_EQ(zqInterface.RetrieveCall(n), nullptr) << n;
        EXPECT_EQ(std::string(zqInterface.GetConfiguration(0)).size(), 1885u);

        Image img(1280, 960);
        Draw(img, ZintModules("20", "MODULE-128"), 2.5, 300, 700, 0);
        Draw(img, ZintModules("71", "module matrix"), 5, 1000, 250, 45);
        glastDecodeTime = 0;
        zqInterface.ProcessStart(nullptr);
        zqInterface.DecodeImage(img.pixels.data(), img.width, 0, 0, img.width, img.height);
        zqInterface.ProcessEnd();
        std::vector<std::string> got = EngineTest::Data();
        std::sort(got.begin(), got.end());
        EXPECT_EQ(got, (std::vector<std::string>{"MODULE-128", "module matrix"}));
        std::string doc = "<r>" + gZQReport + "</r>";
        EXPECT_EQ(XMLNode::parseString(doc.c_str(), "r").nChildNode("decode"), 2);

        zqInterface.Reset(nullptr, nullptr);
        EXPECT_EQ(unldByModuleId(module, 0), OK);
    });
}

}  // namespace
