// The XML command library: request documents sent to a small service tree through
// DoRawVorl, the answers checked as xmllint reads them (well-formed, and the XPath
// values a host would look at), and the property lists and commands on their own.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "commands/vorl.h"
#include "commands/vorl_properties.h"
#include "commands/vorl_tags.h"

namespace {

// A service that records what the library asks of it. It takes (answers itself) the
// elements named `take`, and its commands answer `commandResult`.
struct RecordingService : IVorlService {
    // Not owned. Services may share one log, which then shows the order of calls across them.
    std::vector<std::string>* calls;
    std::string take;
    bool commandResult = true;

    explicit RecordingService(std::vector<std::string>* c) : calls(c) {}
    // False leaves the element to the library's handlers; true means the answer has already been
    // written. The attribute has to be set between StartOutTag and EndOutTag, while the "taken"
    // element is open.
    bool HandleElement(VorlContext* c) override {
        if (c->getTag() != take) return false;
        calls->push_back("took:" + c->getTag());
        c->StartOutTag("taken");
        c->SetOutAttribute("by", c->getNode()->getName());
        c->EndOutTag();
        return true;
    }
    // Logs node and command as "camera:snap" before returning, so a command that fails is in the
    // log as well.
    bool DoCommand(std::string name, VorlContext* c) override {
        calls->push_back(c->getNode()->getName() + ":" + name);
        return commandResult;
    }
    void AttachNode(VorlNode* n) override { calls->push_back("attach:" + n->getName()); }
    void DetachNode(VorlNode* n) override { calls->push_back("detach:" + n->getName()); }
};

// xmllint on an answer: whether it is well-formed, and XPath string values.
class Answer {
public:
    // mkstemp writes the real name over the X's, so the template is a writable array and the path
    // is copied only after the call. The file is closed before xmllint opens it.
    explicit Answer(const std::string& text) {
        char tmpl[] = "/tmp/vorl_answer_XXXXXX";
        int fd = mkstemp(tmpl);
        path_ = tmpl;
        if (fd >= 0) {
            (void)!write(fd, text.data(), text.size());
            close(fd);
        }
    }
    // A temporary such as Answer(text).xpath(...) lives to the end of its full expression, so the
    // file is still there while xmllint reads it.
    ~Answer() { std::remove(path_.c_str()); }
    // Only exit status 0 counts, so a machine without xmllint also reports every answer as
    // malformed.
    bool wellFormed() const { return std::system(("xmllint --noout " + path_ + " 2>/dev/null").c_str()) == 0; }
    // The expression goes to the shell inside double quotes, so string literals in it need single
    // quotes, as in [@handled='TRUE']. An expression that xmllint rejects comes back as an empty
    // string.
    std::string xpath(const std::string& expr) const {
        std::string cmd = "xmllint --xpath \"" + expr + "\" " + path_ + " 2>/dev/null";
        std::string out;
        if (FILE* f = popen(cmd.c_str(), "r")) {
            char buf[512];
            size_t n;
            while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
            pclose(f);
        }
        // One trailing newline is removed, so that the value can be compared exactly.
        if (!out.empty() && out.back() == '\n') out.pop_back();
        return out;
    }

private:
    std::string path_;
};

// root ─┬─ camera (service) ── lens (service)
//       └─ io
class VorlTreeTest : public ::testing::Test {
protected:
    // The order of the members matters: the log comes before the services that point at it, and
    // each parent node before its children. Destruction runs the other way, so nodes go before
    // their parents and before the services.
    std::vector<std::string> calls;
    RecordingService cameraService{&calls}, lensService{&calls};
    VorlNode root{"root", nullptr};
    VorlNode camera{"camera", &root};
    VorlNode lens{"lens", &camera};
    VorlNode io{"io", &root};

    // Setting the services logs "attach:camera" and "attach:lens". The log is emptied afterwards,
    // so a test sees only what its request caused.
    void SetUp() override {
        camera.setService(&cameraService);
        lens.setService(&lensService);
        calls.clear();
    }

    // Sends a request to the root node. The buffer is filled with 'x' so that an answer that was
    // never written cannot pass for an empty one. The returned value is separate from the text: a
    // false result can still come with a complete document.
    bool send(const char* request, std::string& answer) {
        std::vector<char> buf(16384, 'x');
        bool r = root.DoRawVorl(request, nullptr, buf.data(), buf.size(), nullptr);
        answer = buf.data();
        return r;
    }
};

// Counts are compared as text too, because xmllint prints them: four elements give "4".
struct Check {
    const char* xpath;
    const char* value;
};

// The calls are the whole expected log in order, so an empty list says that no service may be
// asked to do anything.
struct Case {
    const char* name;
    const char* request;
    bool result;
    std::vector<Check> checks;
    std::vector<std::string> calls;
};

// Inside "vorl" the result is true even when a route or command in it is answered FALSE, while a
// "getdef" root element gives false although its answer is complete. A caller has to read the
// handled attributes to learn what happened to each element.
TEST_F(VorlTreeTest, RequestsAreAnsweredWithWellFormedDocuments) {
    // A path is turned into nested routes: "camera.lens" is answered by a route inside a route,
    // with the command in the inner one. In the sibling case that makes two handled routes plus
    // one for io, so 3 in all but only 2 directly under the response. For "getdef" the four
    // definitions are root, camera, lens and io: two directly below root, and lens one level
    // deeper.
    const Case kCases[] = {
        {"empty request: the default document", "", true,
         {{"string(/vorl/@version)", "1.0"}, {"count(/vorl/response)", "1"}, {"count(/vorl/response/*)", "0"}}, {}},
        {"route and command", "<vorl version='1.0'><route path='camera'><cmd name='snap'/></route></vorl>", true,
         {{"string(/vorl/response/route/@handled)", "TRUE"}, {"string(/vorl/response/route/cmd/@handled)", "TRUE"}},
         {"camera:snap"}},
        {"root element without vorl", "<route path='camera'/>", true,
         {{"string(/vorl/route/@handled)", "TRUE"}, {"count(/vorl/response)", "0"}}, {}},
        {"dotted path", "<vorl><route path='camera.lens'><cmd name='focus'/></route></vorl>", true,
         {{"string(/vorl/response/route/@handled)", "TRUE"},
          {"string(/vorl/response/route/route/@handled)", "TRUE"},
          {"string(/vorl/response/route/route/cmd/@handled)", "TRUE"}},
         {"lens:focus"}},
        {"slash path", "<vorl><route path='camera/lens'><cmd name='focus'/></route></vorl>", true,
         {{"string(/vorl/response/route/route/cmd/@handled)", "TRUE"}}, {"lens:focus"}},
        {"backslash path", "<vorl><route path='camera\\lens'><cmd name='focus'/></route></vorl>", true,
         {{"string(/vorl/response/route/route/cmd/@handled)", "TRUE"}}, {"lens:focus"}},
        {"path and name", "<vorl><route path='camera' name='lens'><cmd name='focus'/></route></vorl>", true,
         {{"string(/vorl/response/route/route/cmd/@handled)", "TRUE"}}, {"lens:focus"}},
        {"path ending in a separator", "<vorl><route path='camera.'><cmd name='snap'/></route></vorl>", true,
         {{"string(/vorl/response/route/@handled)", "FALSE"}, {"count(/vorl/response/route/*)", "0"}}, {}},
        {"path starting with a separator", "<vorl><route path='.camera'/></vorl>", true,
         {{"string(/vorl/response/route/@handled)", "FALSE"}}, {}},
        {"unknown child node", "<vorl><route path='nosuch'><cmd name='x'/></route></vorl>", true,
         {{"string(/vorl/response/route/@handled)", "FALSE"}, {"count(//cmd)", "0"}}, {}},
        {"command on a node without service", "<vorl><cmd name='x'/></vorl>", true,
         {{"string(/vorl/response/cmd/@handled)", "FALSE"}}, {}},
        {"command path: the wrapper names the command", "<vorl><route path='camera'><cmd path='lens' name='go'/></route></vorl>",
         true, {{"count(//cmd)", "1"}, {"string(//cmd/@handled)", "TRUE"}}, {"camera:lens"}},
        {"element names are case-sensitive", "<vorl><Route path='camera'/></vorl>", true,
         {{"count(/vorl/response/*)", "0"}}, {}},
        {"unknown element", "<vorl><foo/></vorl>", true, {{"count(/vorl/response/*)", "0"}}, {}},
        {"a rewritten child does not hide its sibling",
         "<vorl><route path='camera.lens'/><route path='io'/></vorl>", true,
         {{"count(/vorl/response/route)", "2"}, {"count(//route[@handled='TRUE'])", "3"}}, {}},
        {"getdef describes the tree", "<getdef kind='tree'/>", false,
         {{"count(//def)", "4"}, {"count(//def[@kind='tree'])", "4"}, {"count(/vorl/def/def)", "2"},
          {"count(/vorl/def/def/def)", "1"}},
         {}},
        {"getdef without recursion", "<getdef recursive='False' kind='one'/>", false,
         {{"count(//def)", "1"}, {"string(/vorl/def/@recursive)", "False"}}, {}},
        {"getdef recursion is off only for False exactly", "<getdef recursive='false'/>", false,
         {{"count(//def)", "4"}}, {}},
        {"malformed: the bare vorl element", "<vorl><route></vorl>", false,
         {{"string(/vorl/@version)", "1.0"}, {"count(/vorl/*)", "0"}}, {}},
        {"two top-level nodes: nobody answers", "<?xml version='1.0'?><vorl><cmd name='x'/></vorl>", false,
         {{"count(/vorl/*)", "0"}}, {}},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        calls.clear();
        std::string answer;
        EXPECT_EQ(send(c.request, answer), c.result);
        Answer a(answer);
        // Stops here on a malformed answer, since each XPath value would then be empty and the
        // checks below would say nothing useful.
        ASSERT_TRUE(a.wellFormed()) << answer;
        for (const Check& k : c.checks) EXPECT_EQ(a.xpath(k.xpath), k.value) << k.xpath << "\n" << answer;
        EXPECT_EQ(calls, c.calls);
    }
}

TEST_F(VorlTreeTest, AServiceThatTakesAnElementAnswersInsteadOfTheHandlers) {
    // The service declines the route, so the library still handles that, and takes only the
    // command. DoCommand is then never called: the log holds "took:cmd" and no "camera:snap".
    cameraService.take = "cmd";
    std::string answer;
    EXPECT_TRUE(send("<vorl><route path='camera'><cmd name='snap'/></route></vorl>", answer));
    Answer a(answer);
    ASSERT_TRUE(a.wellFormed()) << answer;
    EXPECT_EQ(a.xpath("string(/vorl/response/route/taken/@by)"), "camera");
    EXPECT_EQ(a.xpath("count(//cmd)"), "0");
    EXPECT_EQ(calls, (std::vector<std::string>{"took:cmd"}));

    // A node that answers getdef itself: its subtree is not described by the library.
    cameraService.take = "getdef";
    // Root has no service, so the library describes it and goes on to its children. Camera answers
    // for itself, which leaves out camera and lens: 4 less 2 gives 2 definitions, with the "taken"
    // element in camera's place.
    EXPECT_FALSE(send("<getdef/>", answer));
    Answer d(answer);
    EXPECT_EQ(d.xpath("count(//def)"), "2");   // root and io
    EXPECT_EQ(d.xpath("string(/vorl/def/taken/@by)"), "camera");
}

TEST_F(VorlTreeTest, ACommandThatFailsIsAnsweredNotHandled) {
    lensService.commandResult = false;
    std::string answer;
    // Inside "vorl" the request as a whole is still handled.
    EXPECT_TRUE(send("<vorl><route path='camera.lens'><cmd name='focus'/></route></vorl>", answer));
    EXPECT_EQ(Answer(answer).xpath("string(//cmd/@handled)"), "FALSE");
    // A "cmd" root element answers what the command answered.
    char buf[512];
    // The request goes straight to the lens node, so it needs no route. Only the service's result
    // differs between this call and the next, so the change in the answer comes from that alone.
    EXPECT_FALSE(lens.DoRawVorl("<cmd name='focus'/>", nullptr, buf, sizeof buf, nullptr));
    EXPECT_EQ(Answer(buf).xpath("string(/vorl/cmd/@handled)"), "FALSE");
    lensService.commandResult = true;
    EXPECT_TRUE(lens.DoRawVorl("<cmd name='focus'/>", nullptr, buf, sizeof buf, nullptr));
    EXPECT_EQ(Answer(buf).xpath("string(/vorl/cmd/@handled)"), "TRUE");
}

TEST_F(VorlTreeTest, AnAnswerThatDoesNotFitIsNotCut) {
    char small[16];
    // The fill shows that the empty string below was really written: an untouched buffer would
    // hold 'x' in its first byte.
    std::memset(small, 'x', sizeof small);
    // The same request returns true when given room, so this false reports the missing space and
    // not a failed request.
    EXPECT_FALSE(root.DoRawVorl("<vorl/>", nullptr, small, sizeof small, nullptr));
    EXPECT_STREQ(small, "");
    // The same request with room: its whole answer and the result.
    char room[256];
    EXPECT_TRUE(root.DoRawVorl("<vorl/>", nullptr, room, sizeof room, nullptr));
    EXPECT_TRUE(Answer(room).wellFormed()) << room;
}

TEST_F(VorlTreeTest, TheDefHandlerAddsNodesForAServiceThatHandsItTheElement) {
    // A service of its own: it takes "def" and lets the library's handler build it.
    struct Builder : RecordingService {
        using RecordingService::RecordingService;
        // The tag is tested first, so routes and "getdef" are declined and still reach the
        // library's own handlers. A "def" counts as taken only if the handler managed to build it.
        bool HandleElement(VorlContext* c) override { return c->getTag() == "def" && Tag_def().HandleTag(c); }
    } builder(&calls);
    io.setService(&builder);
    std::string answer;
    // The route leads to io, whose service gets the "def" and passes it to the library's handler.
    // That adds a child named out1 to io and keeps the kind attribute as a property of it.
    EXPECT_TRUE(send("<vorl><route path='io'><def name='out1' kind='relay'/></route></vorl>", answer));
    Answer a(answer);
    ASSERT_TRUE(a.wellFormed()) << answer;
    EXPECT_EQ(a.xpath("string(//def/@handled)"), "TRUE");
    EXPECT_EQ(a.xpath("string(//def/@kind)"), "relay");
    VorlNode* made = io.LookupByName("out1");
    ASSERT_NE(made, nullptr);
    EXPECT_EQ(made->properties.GetProperty("kind"), "relay");
    // A new node does not inherit the service of its parent.
    EXPECT_EQ(made->getService(), nullptr);
    // The new node is part of the tree for the next request.
    EXPECT_FALSE(send("<getdef/>", answer));
    // The four nodes of the fixture and out1.
    EXPECT_EQ(Answer(answer).xpath("count(//def)"), "5");
    // The handler leaves the new node on the heap, and the test releases it while its parent still
    // exists.
    delete made;
}

// Both services write to one log, which makes the order visible: the old one is detached before
// the new one is attached. Setting null only detaches.
TEST(VorlNodeTest, ServicesAreDetachedBeforeTheNextIsAttached) {
    std::vector<std::string> calls;
    RecordingService a(&calls), b(&calls);
    VorlNode n("n", nullptr);
    n.setService(&a);
    n.setService(&b);
    n.setService(nullptr);
    EXPECT_EQ(calls, (std::vector<std::string>{"attach:n", "detach:n", "attach:n", "detach:n"}));
}

TEST(VorlNodeTest, OnlyNamedNodesAreFoundAndNamesAreExact) {
    VorlNode root("root", nullptr);
    VorlNode unnamed("", &root);
    VorlNode lens("Lens", &root);
    // Both nodes were given root as their parent, but only the named one is registered as a child.
    // Registration happens in the constructor, so a later name comes too late.
    EXPECT_EQ(root.children.size(), 1u);
    EXPECT_EQ(root.LookupByName(""), nullptr);
    EXPECT_EQ(root.LookupByName("lens"), nullptr);
    EXPECT_EQ(root.LookupByName("Lens"), &lens);
    // Renaming later does not register or unregister.
    unnamed.setName("late");
    EXPECT_EQ(root.LookupByName("late"), nullptr);
}

TEST(VorlPackageTest, TheTextIsParsedAgainAfterItWasWritten) {
    VorlPackage p("<a x='1'/>", nullptr);
    // getXml() writes out the parsed tree and does not parse by itself; getXRoot() does that on
    // demand.
    EXPECT_EQ(p.getXml(), nullptr);   // nothing parsed yet
    XMLNode root = p.getXRoot();
    ASSERT_FALSE(root.isEmpty());
    // An XMLNode is a handle on shared data, so the attribute added through this copy also appears
    // in the package's own tree.
    root.addAttribute("y", "2");
    char* text = p.getXml();
    ASSERT_NE(text, nullptr);
    EXPECT_NE(std::string(text).find("y=\"2\""), std::string::npos) << text;
    // The text was allocated for the caller, who has to release it with free().
    std::free(text);
    // The root was cleared: the stored text comes back without the change.
    EXPECT_EQ(p.getXRoot().getAttribute("y"), nullptr);
    // With false the call only looks for a stream; with true it creates one, which later calls
    // then return. The test deletes the stream itself.
    EXPECT_EQ(p.getStream(false), nullptr);
    std::stringstream* s = p.getStream(true);
    EXPECT_EQ(p.getStream(false), s);
    delete s;
}

TEST(VorlPropertiesTest, LookUpsTakeTheFirstRecordOfAName) {
    VorlProperties p;
    // A missing name reads as empty text, just like a property set to empty. Only HasProperty
    // tells the two apart.
    EXPECT_EQ(p.GetProperty("a"), "");
    EXPECT_FALSE(p.HasProperty("a"));
    // Setting an unknown name adds a record. This one becomes record 0, which puts "a" at index 1
    // for the type check further down.
    EXPECT_TRUE(p.SetProperty("empty", ""));
    EXPECT_TRUE(p.HasProperty("empty"));
    EXPECT_EQ(p.GetProperty("empty"), "");

    // The type is an arbitrary number, to show that it is stored as given. AddProperty refuses a
    // name that exists, whereas SetProperty replaces its value and keeps its type.
    EXPECT_TRUE(p.AddProperty("a", static_cast<VorlPropertyTypes>(7), "one"));
    EXPECT_FALSE(p.AddProperty("a", VORL_PROPERTY_TEXT, "two"));
    EXPECT_EQ(p.GetProperty("a"), "one");
    EXPECT_TRUE(p.SetProperty("a", "three"));
    EXPECT_EQ(p.GetProperty("a"), "three");
    EXPECT_EQ(p.records()[1].type, 7);   // the type stays
    // Names are case-sensitive, so this adds a new record at the end, with the text type, and
    // leaves "a" alone.
    EXPECT_TRUE(p.SetProperty("A", "other"));
    EXPECT_EQ(p.GetProperty("a"), "three");
    EXPECT_EQ(p.records().back().name, "A");
    EXPECT_EQ(p.records().back().type, VORL_PROPERTY_TEXT);

    // An element with a repeated attribute: both kept, removed one at a time.
    XMLNode e = XMLNode::createXMLTopNode("e");
    e.addAttribute("k", "first");
    e.addAttribute("k", "second");
    VorlProperties q(&e);
    ASSERT_EQ(q.records().size(), 2u);
    EXPECT_EQ(q.GetProperty("k"), "first");
    q.RemoveProperty("k");
    EXPECT_EQ(q.GetProperty("k"), "second");
    q.RemoveProperty("k");
    EXPECT_FALSE(q.HasProperty("k"));
    q.RemoveProperty("k");   // nothing left: nothing happens
}

TEST(VorlCommandTest, ParametersKeepTheFirstRecordOfAName) {
    // The null pointer closes the parameter list and is needed even when there are no parameters.
    VorlCommand none("noop", nullptr);
    EXPECT_EQ(none.getName(), "noop");
    EXPECT_TRUE(none.getParameters()->records().empty());

    // The second "mode" is dropped, not merged: of the three parameters, "mode" with "fast" and
    // "count" with "3" remain. Count therefore moves up to index 1, where its type 2 is checked.
    VorlProperty mode("mode", VORL_PROPERTY_TEXT, "fast"), again("mode", VORL_PROPERTY_TEXT, "slow"),
        count("count", static_cast<VorlPropertyTypes>(2), "3");
    VorlCommand cmd("trigger", &mode, &again, &count, nullptr);
    VorlProperties* p = cmd.getParameters();
    EXPECT_EQ(p, cmd.getParameters());   // its own list, not a copy
    ASSERT_EQ(p->records().size(), 2u);
    EXPECT_EQ(p->GetProperty("mode"), "fast");
    EXPECT_EQ(p->records()[1].type, 2);
}

}  // namespace
