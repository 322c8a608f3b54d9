/*
 * Checks the XMLNode parser, tree handles and writer through their public calls. Trees come from
 * parsed text or from createXMLTopNode, are read or changed through handles, and the larger edits
 * are compared as serialised text through toText. The tests share no state: each builds its own
 * trees, and those that write real files do so in a TempDir that goes away when the test ends.
 */
#include "xml/xml_node.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>

namespace {

// Lookups return a null pointer for something absent, and building a std::string from null is
// undefined. The visible marker lets a failed lookup show up in a comparison and lets the tables
// expect it by name.
std::string str(XMLCSTR s) { return s ? s : "<null>"; }

// createXMLString hands over a heap buffer that the caller must free, so the text is copied out
// first. An empty node gives null, which becomes the marker, and free accepts null.
std::string toText(const XMLNode& n, int format = 0) {
    XMLSTR s = n.createXMLString(format);
    std::string out = s ? s : "<null>";
    free(s);
    return out;
}

struct TempDir {
    std::filesystem::path path;
    TempDir() {
        // mkdtemp writes the generated name over the X's, so this must be a writable array and not
        // a pointer to a literal.
        char tmpl[] = "/tmp/xmltestXXXXXX";
        path = mkdtemp(tmpl);
    }
    ~TempDir() { std::filesystem::remove_all(path); }
    std::string file(const char* name) const { return (path / name).string(); }
};

// Binary mode keeps line ends as they are, so tests can compare exact bytes. A file that can't be
// opened gives an empty string.
std::string slurp(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

bool haveXmllint() { return system("command -v xmllint >/dev/null 2>&1") == 0; }

TEST(XmlParse, TopLevelShapes) {
    struct Case {
        const char* text;
        const char* tag;
        bool empty;
        const char* name;     // name of the returned node ("<null>" for the unnamed top)
        int children;
        XMLError error;
    };
    // With no tag, a single top-level element is returned itself, while several come back under an
    // unnamed top node. A declaration counts as one of them, so a declaration plus root gives 2
    // children. With a tag, the matching element is returned, ignoring case ("b" finds B), and no
    // match is an error of its own.
    const Case kCases[] = {
        {"<vorl version='1.0'/>", nullptr, false, "vorl", 0, eXMLErrorNone},
        {"<?xml version=\"1.0\"?><root a=\"1\"/>", nullptr, false, "<null>", 2, eXMLErrorNone},
        {"<a/><b/>", nullptr, false, "<null>", 2, eXMLErrorNone},
        {"<a/>\n<b><c/></b>\n<d/>", "b", false, "b", 1, eXMLErrorNone},
        {"<a/>\n<B/>", "b", false, "B", 0, eXMLErrorNone},
        {"<?xml version=\"1.0\"?><root/>", "root", false, "root", 0, eXMLErrorNone},
        {"<a/>", "zz", true, "<null>", 0, eXMLErrorFirstTagNotFound},
        {"<a><b></a>", nullptr, true, "<null>", 0, eXMLErrorUnmatchedEndTag},
        {"", nullptr, true, "<null>", 0, eXMLErrorNoElements},
        {"just text", nullptr, true, "<null>", 0, eXMLErrorNoElements},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.text);
        XMLResults r{};
        XMLNode n = XMLNode::parseString(c.text, c.tag, &r);
        EXPECT_EQ(r.error, c.error);
        EXPECT_EQ(n.isEmpty() != 0, c.empty);
        EXPECT_EQ(str(n.getName()), c.name);
        EXPECT_EQ(n.nChildNode(), c.children);
    }
}

TEST(XmlParse, DeclarationIsATopLevelNode) {
    // Two top-level nodes make the result the unnamed top, so the declaration is child 0 and root
    // has to be fetched by name. The line end between them doesn't become a node.
    XMLNode top = XMLNode::parseString("<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<root product=\"Tesselume\"/>");
    ASSERT_FALSE(top.isEmpty());
    XMLNode decl = top.getChildNode(0);
    EXPECT_TRUE(decl.isDeclaration());
    EXPECT_EQ(str(decl.getAttribute("encoding")), "utf-8");
    EXPECT_EQ(str(top.getChildNode("root").getAttribute("product")), "Tesselume");
}

TEST(XmlParse, ErrorPositionIsLineAndColumn) {
    XMLResults r{};
    XMLNode n = XMLNode::parseString("<a>\n  <b>\n</a>", nullptr, &r);
    EXPECT_TRUE(n.isEmpty());
    EXPECT_EQ(r.error, eXMLErrorUnmatchedEndTag);
    // Lines count from 1, and the mismatch is reported where the wrong end tag stands, </a> on the
    // third line, not where <b> was opened on the second.
    EXPECT_EQ(r.nLine, 3);
    EXPECT_STRNE(XMLNode::getError(r.error), "");
}

TEST(XmlParse, AttributesTextsAndEntities) {
    XMLNode n = XMLNode::parseString(
        "<e z=\"1\" a=\"x &amp; &lt;y&gt;\" z=\"2\">one<![CDATA[<two>]]><c k='v'/>three &#65;</e>");
    // A repeated attribute is kept, not merged or rejected: z, a, z in source order makes 3.
    ASSERT_EQ(n.nAttribute(), 3);
    EXPECT_EQ(str(n.getAttributeName(0)), "z");
    EXPECT_EQ(str(n.getAttributeName(1)), "a");
    EXPECT_EQ(str(n.getAttributeValue(1)), "x & <y>");
    EXPECT_EQ(str(n.getAttribute("z")), "1");
    EXPECT_EQ(str(n.getAttribute("z", 1)), "2");
    // The pointer form resumes where the last call stopped. It must start at 0; the calls then
    // give "1", "2" and finally null.
    int i = 0;
    EXPECT_EQ(str(n.getAttribute("z", &i)), "1");
    EXPECT_EQ(str(n.getAttribute("z", &i)), "2");
    EXPECT_EQ(n.getAttribute("z", &i), nullptr);
    EXPECT_EQ(n.getAttribute("missing"), nullptr);
    EXPECT_TRUE(n.isAttributeSet("a"));
    EXPECT_FALSE(n.isAttributeSet("b"));
    // CDATA and child elements split the text into pieces. "one" and the CDATA stay separate
    // though they touch, and the text after c is the third piece, with &#65; decoded to A.
    ASSERT_EQ(n.nText(), 3);
    EXPECT_EQ(str(n.getText(0)), "one");
    EXPECT_EQ(str(n.getText(1)), "<two>");
    EXPECT_EQ(str(n.getText(2)), "three A");
    EXPECT_EQ(n.getText(3), nullptr);
    EXPECT_EQ(str(n.getChildNode("c").getAttribute("k")), "v");
}

TEST(XmlParse, EngineFindsEachDocumentOfACombinedText) {
    const char* combined =
        "<vGridConfig version=\"1.0.0\"><code39 enabled=\"1\"/><i2of5 length1=\"16\" length2=\"6\"/></vGridConfig>\n"
        "<vGridOptimize a=\"1\"/>\n"
        "<vGridTraining b=\"2\"/>";
    XMLNode cfg = XMLNode::parseString(combined, "vGridConfig");
    EXPECT_EQ(str(cfg.getChildNode("i2of5").getAttribute("length2")), "6");
    EXPECT_EQ(str(XMLNode::parseString(combined, "vGridTraining").getAttribute("b")), "2");
    EXPECT_TRUE(XMLNode::parseString(combined, "vGridReport").isEmpty());
}

TEST(XmlNodes, ChildIterationAndLookup) {
    XMLNode n = XMLNode::parseString("<r><x id='1'/><y/><x id='2'/><x/><x id='2' s='b'/></r>");
    EXPECT_EQ(n.nChildNode(), 5);
    EXPECT_EQ(n.nChildNode("x"), 4);
    EXPECT_EQ(str(n.getChildNode(2).getAttribute("id")), "2");
    EXPECT_TRUE(n.getChildNode(9).isEmpty());
    // The index counts only children with that name: the second x is child 2 of r, because y lies
    // between.
    EXPECT_EQ(str(n.getChildNode("x", 1).getAttribute("id")), "2");
    // The loop relies on the lookup giving an empty node once no x is left, and on i being moved
    // past each match.
    int i = 0, count = 0;
    while (!n.getChildNode("x", &i).isEmpty()) ++count;
    EXPECT_EQ(count, 4);
    // j carries the search on in the same way. The first hit is the second x, the next is the last
    // x, and the x without an id is passed over.
    int j = 0;
    EXPECT_EQ(n.getChildNodeWithAttribute("x", "id", "2", &j), n.getChildNode("x", 1));
    EXPECT_EQ(str(n.getChildNodeWithAttribute("x", "id", "2", &j).getAttribute("s")), "b");
    EXPECT_TRUE(n.getChildNodeWithAttribute("x", "id", "2", &j).isEmpty());
    EXPECT_TRUE(n.getChildNodeWithAttribute("y", "id").isEmpty());
}

// An empty node can be used without a check first: reads give null, 0 or another empty node,
// adding to it does nothing, and writing reports eXMLErrorEmpty.
TEST(XmlNodes, EmptyNodeAnswersNothing) {
    XMLNode e;
    EXPECT_TRUE(e.isEmpty());
    EXPECT_EQ(e.getName(), nullptr);
    EXPECT_EQ(e.nChildNode(), 0);
    EXPECT_EQ(e.nAttribute(), 0);
    EXPECT_EQ(e.getAttribute("a"), nullptr);
    EXPECT_TRUE(e.getChildNode(0).isEmpty());
    EXPECT_TRUE(e.getParentNode().isEmpty());
    EXPECT_TRUE(e.addChild("a").isEmpty());
    EXPECT_EQ(e.addAttribute("a", "b"), nullptr);
    EXPECT_EQ(e.createXMLString(), nullptr);
    EXPECT_EQ(e.writeToFile("/tmp/never-written.xml"), eXMLErrorEmpty);
}

TEST(XmlNodes, HandlesShareOneNodeAndKeepTheTree) {
    // Declared outside the block so that it outlives root. The parent is still reachable
    // afterwards, so a handle to a child must keep the whole tree alive, not just its own node.
    XMLNode child;
    {
        XMLNode root = XMLNode::parseString("<a><b k='1'/></a>");
        child = root.getChildNode("b");
        XMLNode again = root.getChildNode(0);
        // The arguments are new value, new name, old name; a null new name keeps k. The change is
        // then seen through child, since both handles refer to one node.
        again.updateAttribute("2", nullptr, "k");
        EXPECT_EQ(child, again);
    }
    EXPECT_EQ(str(child.getAttribute("k")), "2");
    XMLNode parent = child.getParentNode();
    EXPECT_EQ(str(parent.getName()), "a");
    EXPECT_EQ(parent.nChildNode(), 1);
}

TEST(XmlNodes, MovingANodeTakesItFromItsParent) {
    // The command library's path rewriting: x moves into a new wrapper w appended to x's parent.
    XMLNode root = XMLNode::parseString("<vorl><route path='a.b'><cmd/></route><other/></vorl>");
    XMLNode x = root.getChildNode("route");
    x.deleteAttribute("path");
    x.addAttribute("path", "b");
    XMLNode w = x.getParentNode().addChild("route");
    w.addAttribute("path", "a");
    // Adding a node that already has a parent moves it. vorl held route, other and the new
    // wrapper; x leaves the front, so other now comes first. The reverse, putting w under x, would
    // close a loop and gives an empty node.
    EXPECT_FALSE(w.addChild(x).isEmpty());
    EXPECT_EQ(x.getParentNode(), w);
    EXPECT_EQ(toText(root), "<vorl><other/><route path=\"a\"><route path=\"b\"><cmd/></route></route></vorl>");
    EXPECT_TRUE(x.addChild(w).isEmpty());   // not below itself
}

TEST(XmlNodes, SingleRootKeepsTheParseTopAsParent) {
    XMLNode x = XMLNode::parseString("<route path='a.b'/>");
    XMLNode top = x.getParentNode();
    ASSERT_FALSE(top.isEmpty());
    EXPECT_EQ(top.getName(), nullptr);
    XMLNode w = top.addChild("route");
    w.addChild(x);
    // The top held x, gained w as a second child, then lost x to w, which leaves 1.
    EXPECT_EQ(top.nChildNode(), 1);
    EXPECT_EQ(toText(w), "<route><route path=\"a.b\"/></route>");
}

TEST(XmlNodes, BuildUpdateDelete) {
    XMLNode r = XMLNode::createXMLTopNode("root");
    r.addAttribute("product", "Tesselume");
    r.addAttribute("build", "004");
    EXPECT_EQ(str(r.updateAttribute("005", nullptr, "build")->lpszValue), "005");
    // No attribute is called "nothere", so one is added under the new name, as added="v".
    r.updateAttribute("v", "added", "nothere");
    // Selected by index, the attribute is changed in place: product="Tesselume" becomes
    // renamed="first" and stays in front.
    r.updateAttribute("first", "renamed", 0);
    // The 1 makes the missing steps of the path, a, b and c. Without it, a missing step gives an
    // empty node, as for a/x below.
    XMLNode c = r.getChildNodeByPath("a/b/c", 1);
    EXPECT_EQ(str(c.getName()), "c");
    EXPECT_EQ(r.getChildNodeByPath("a/b/c"), c);
    EXPECT_TRUE(r.getChildNodeByPath("a/x").isEmpty());
    c.addText("t1");
    c.updateText("t2");
    // Position 0 puts this before the existing text. t1 was already replaced by t2, so the pieces
    // are written as "frontt2".
    c.addText("front", 0);
    EXPECT_EQ(toText(r), "<root renamed=\"first\" build=\"005\" added=\"v\"><a><b><c>frontt2</c></b></a></root>");
    c.deleteText(0);
    r.deleteAttribute(0);
    r.deleteAttribute("added");
    r.addChild("z", 0, 0);
    EXPECT_EQ(toText(r), "<root build=\"005\"><z/><a><b><c>t2</c></b></a></root>");
    // Copied before the deletion below, so the copy must still show a, which proves that the two
    // trees share no nodes. The copy has no parent.
    XMLNode copy = r.deepCopy();
    // Removes a itself from r, not only what is inside it.
    r.getChildNode("a").deleteNodeContent();
    EXPECT_EQ(toText(r), "<root build=\"005\"><z/></root>");
    EXPECT_EQ(toText(copy), "<root build=\"005\"><z/><a><b><c>t2</c></b></a></root>");
    EXPECT_TRUE(copy.getParentNode().isEmpty());
    r.updateName("renamed");
    EXPECT_EQ(str(r.getName()), "renamed");
}

TEST(XmlWrite, EscapingSurvivesARoundTrip) {
    XMLNode r = XMLNode::createXMLTopNode("e");
    r.addAttribute("q", "a\"b<c>&d'");
    r.addText("x<y & z>");
    int len = 0;
    XMLSTR s = r.createXMLString(0, &len);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(len, static_cast<int>(strlen(s)));
    XMLNode back = XMLNode::parseString(s);
    // The text is freed before the tree is read, so the parsed nodes must not point into it.
    XMLNode::freeXMLString(s);
    EXPECT_EQ(str(back.getAttribute("q")), "a\"b<c>&d'");
    EXPECT_EQ(str(back.getText()), "x<y & z>");
}

TEST(XmlWrite, FormattedTextIsOneElementPerLine) {
    XMLNode r = XMLNode::parseString("<vorl version='1.0'><response><a x='1'/></response></vorl>");
    // Formatting indents by one tab per level, puts a space before "/>" and ends with a line end;
    // the unformatted output has none of these.
    EXPECT_EQ(toText(r, 1), "<vorl version=\"1.0\">\n\t<response>\n\t\t<a x=\"1\" />\n\t</response>\n</vorl>\n");
}

TEST(XmlWrite, FileWithEncodingHeaderReadsBackAndIsWellFormed) {
    TempDir dir;
    std::string path = dir.file("sysdflt.cfg");
    XMLNode r = XMLNode::createXMLTopNode("root");
    r.addAttribute("product", "Tesselume");
    r.addChild("comms").addChild("enum").addAttribute("uid", "rs232_1_baud");
    ASSERT_EQ(r.writeToFile(path.c_str(), "utf-8", 1), eXMLErrorNone);
    std::string text = slurp(path);
    // rfind with position 0 can match only at the start, so this is a prefix test: 0 if the text
    // begins so, npos if not.
    EXPECT_EQ(text.rfind("<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<root ", 0), 0u) << text;
    EXPECT_NE(text.find("</root>"), std::string::npos);

    XMLNode back = XMLNode::openFileHelper(path.c_str(), "root");
    EXPECT_EQ(str(back.getAttribute("product")), "Tesselume");
    EXPECT_EQ(str(back.getChildNodeByPath("comms/enum").getAttribute("uid")), "rs232_1_baud");
    // The outside check for well-formed output is skipped where xmllint isn't installed, so the
    // test doesn't depend on it.
    if (haveXmllint()) {
        EXPECT_EQ(system(("xmllint --noout " + path).c_str()), 0);
    }

    // Without an encoding no header is added; a parsed tree keeps its own declaration.
    ASSERT_EQ(r.writeToFile(path.c_str()), eXMLErrorNone);
    EXPECT_EQ(slurp(path).rfind("<root ", 0), 0u);
    XMLNode top = XMLNode::parseString("<?xml version=\"1.0\"?><a/>");
    ASSERT_EQ(top.writeToFile(path.c_str(), "utf-8", 0), eXMLErrorNone);
    // The declaration is written as it was parsed: "utf-8" neither adds a second header nor puts
    // an encoding into this one.
    EXPECT_EQ(slurp(path), "<?xml version=\"1.0\"?><a/>");
}

TEST(XmlWrite, FileErrors) {
    TempDir dir;
    XMLResults r{};
    EXPECT_TRUE(XMLNode::parseFile(dir.file("missing.xml").c_str(), nullptr, &r).isEmpty());
    EXPECT_EQ(r.error, eXMLErrorFileNotFound);
    EXPECT_TRUE(XMLNode::openFileHelper(dir.file("missing.xml").c_str()).isEmpty());
    std::string bad = dir.file("bad.xml");
    // The unnamed stream is destroyed at the end of the statement, which flushes and closes the
    // file before it is parsed.
    std::ofstream(bad) << "<root><unclosed></root>";
    EXPECT_TRUE(XMLNode::openFileHelper(bad.c_str()).isEmpty());
    XMLNode n = XMLNode::createXMLTopNode("a");
    // Writing doesn't create missing folders; the failed open comes back as an error code.
    EXPECT_EQ(n.writeToFile(dir.file("no/such/dir/a.xml").c_str()), eXMLErrorCannotOpenWriteFile);
}

}  // namespace
