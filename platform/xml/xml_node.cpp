// The XMLNode kit: our own node tree (reference-counted handles, stable text pointers),
// parsed from and written to text by pugixml.
#include "xml/xml_node.h"

#include <pugixml.hpp>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <strings.h>
#include <vector>

// Keeps XML trees as reference-counted nodes and translates them to and from temporary pugixml
// documents. Parsing loads such a document and convert() copies it into XMLNodeData; writing goes
// the other way through toPugi() and serialise(). Attributes and texts sit behind pointers, so the
// strings handed to callers stay put when a vector grows or shifts. A node fresh from make() has
// no reference yet and must go to a handle or to adopt(). Code that takes a node out of its parent
// must also drop the reference the parent held.
struct XMLAttr {
    std::string name, value;
    // Raw pointers into name and value. Any change to either string may move its buffer, so
    // refresh() has to follow before view is read again.
    XMLAttribute view{};
    void refresh() { view = {name.c_str(), value.c_str()}; }
};

// One content item of an element: a child node or a text, in document order.
struct XMLItem {
    // Destroying or erasing an item does not release this reference; clearContent() or the caller
    // of detach() does that.
    XMLNodeData* node = nullptr;      // owned reference when not null
    // On the heap because a short std::string keeps its characters inside itself: moving the item
    // moves just the pointer, so c_str() results survive insertions around it.
    std::unique_ptr<std::string> text;
};

struct XMLNodeData {
    int refs = 0;                     // handles plus one while a parent holds it
    // Tells an unnamed node, such as the top of a parse, from a node whose name is merely empty.
    // serialise() writes a named node as an element of its own, and an unnamed one as just its
    // content.
    bool named = false;
    bool declaration = false;
    std::string name;
    // Back pointer that is not counted; a counted one would form a cycle with the parent's item
    // and neither node would be freed. It is reset to null when the parent lets go of the node.
    XMLNodeData* parent = nullptr;
    std::vector<std::unique_ptr<XMLAttr>> attrs;
    std::vector<XMLItem> items;

    // Gives a node with refs == 0. A null n leaves it unnamed.
    static XMLNodeData* make(const char* n, bool decl) {
        auto* p = new XMLNodeData;
        if (n) { p->named = true; p->name = n; }
        p->declaration = decl;
        return p;
    }
    static void ref(XMLNodeData* p) { if (p) ++p->refs; }
    static void unref(XMLNodeData* p) {
        // Deletes when the count falls from 1 to 0. A node still at 0 would go to -1 and not be
        // freed, so each unref needs an earlier ref.
        if (p && --p->refs == 0) delete p;
    }
    ~XMLNodeData() { clearContent(); }

    void clearContent() {
        std::vector<XMLItem> old;
        // The list is emptied before any child is released, so this node no longer shows children
        // that are being destroyed.
        old.swap(items);
        for (XMLItem& it : old) {
            // A child that some handle still holds survives and becomes the top of its own tree;
            // clearing parent first keeps it from pointing at a node that may be going away.
            // Otherwise unref() deletes it, and its destructor repeats this one level down.
            if (it.node) { it.node->parent = nullptr; unref(it.node); }
        }
        attrs.clear();
    }
    // Removes the node from its parent's items; the parent's reference is dropped by
    // the caller's bookkeeping (returned true when there was one).
    bool detach() {
        if (!parent) return false;
        auto& v = parent->items;
        for (auto it = v.begin(); it != v.end(); ++it) {
            // Erasing the item leaves refs untouched, which is why the caller has to unref() after
            // a true result.
            if (it->node == this) { v.erase(it); break; }
        }
        parent = nullptr;
        return true;
    }
    int elementCount() const {
        int n = 0;
        for (const XMLItem& it : items) n += it.node != nullptr;
        return n;
    }
    // Counts child nodes and skips texts, so i differs from an index into items. With the items
    // text, a, text, b, element(1) is b, which stands at items[3]. Declarations count as elements
    // here.
    XMLNodeData* element(int i) const {
        if (i < 0) return nullptr;
        for (const XMLItem& it : items) {
            // The decrement runs only for items that hold a node, because && stops before it on a
            // text.
            if (it.node && i-- == 0) return it.node;
        }
        return nullptr;
    }
    std::string* textItem(int i) const {
        if (i < 0) return nullptr;
        for (const XMLItem& it : items) {
            if (it.text && i-- == 0) return it.text.get();
        }
        return nullptr;
    }
    // Index into items for a content position; -1 or past the end appends.
    size_t insertIndex(int pos) const {
        // A content position counts texts and nodes alike. With three items, pos 1 inserts before
        // the second one, while pos 3, 7 and -1 all give 3, the end.
        return (pos < 0 || static_cast<size_t>(pos) > items.size()) ? items.size() : static_cast<size_t>(pos);
    }
    XMLAttr* attr(int i) const {
        return (i >= 0 && static_cast<size_t>(i) < attrs.size()) ? attrs[i].get() : nullptr;
    }
    // Exact, case-sensitive search from index from onwards; a negative from starts at 0. A
    // repeated name yields the first match in that range.
    int findAttr(const char* n, int from = 0) const {
        if (!n) return -1;
        for (size_t k = from < 0 ? 0 : from; k < attrs.size(); ++k) {
            if (attrs[k]->name == n) return static_cast<int>(k);
        }
        return -1;
    }
    XMLAttribute* appendAttr(const char* n, const char* v) {
        auto a = std::make_unique<XMLAttr>();
        a->name = n ? n : "";
        a->value = v ? v : "";
        // Must come after both strings are set, or view would keep pointers to the buffers they
        // had before.
        a->refresh();
        attrs.push_back(std::move(a));
        // The address is inside the heap-allocated XMLAttr, so it holds while further attributes
        // are added and ends when this one is deleted.
        return &attrs.back()->view;
    }
    // True when other is this node or lies above it. addChild() asks this of the target node, to
    // refuse a move that would make a node its own ancestor.
    bool isAncestorOrSelf(const XMLNodeData* other) const {
        for (const XMLNodeData* p = this; p; p = p->parent) {
            if (p == other) return true;
        }
        return false;
    }
    // Copies the subtree recursively. The copy's root has no parent and no reference yet, while
    // each copied child gets the one reference its new parent holds.
    XMLNodeData* copy() const {
        XMLNodeData* c = make(named ? name.c_str() : nullptr, declaration);
        for (const auto& a : attrs) c->appendAttr(a->name.c_str(), a->value.c_str());
        for (const XMLItem& it : items) {
            XMLItem ni;
            if (it.node) {
                ni.node = it.node->copy();
                ni.node->parent = c;
                ref(ni.node);
            } else {
                ni.text = std::make_unique<std::string>(*it.text);
            }
            c->items.push_back(std::move(ni));
        }
        return c;
    }
    // Lets the free functions below build handles, since the XMLNode constructor it calls is
    // private and open to this struct as a friend.
    static XMLNode handle(XMLNodeData* p) { return XMLNode(p); }
};

// --- handles -------------------------------------------------------------------------

XMLNode::XMLNode() : d(nullptr), t(nullptr) {}
// Walks up to the top of the tree and holds a second reference there. The top's items keep the
// nodes below it alive, so the parent stays reachable even if this is the last handle. For a node
// without a parent t stays null. The top is looked up just once, so a later move of the node does
// not change t.
XMLNode::XMLNode(XMLNodeData* data) : d(data), t(nullptr) {
    if (!d) return;
    XMLNodeData* top = d;
    while (top->parent) top = top->parent;
    if (top != d) t = top;
    XMLNodeData::ref(d);
    XMLNodeData::ref(t);
}
XMLNode::XMLNode(const XMLNode& other) : d(other.d), t(other.t) {
    XMLNodeData::ref(d);
    XMLNodeData::ref(t);
}
XMLNode& XMLNode::operator=(const XMLNode& other) {
    // The new references are taken before the old ones are dropped. In a self-assignment, or when
    // other's node is kept alive by this handle alone, the reverse order could delete the node
    // midway.
    XMLNodeData::ref(other.d);
    XMLNodeData::ref(other.t);
    XMLNodeData::unref(d);
    XMLNodeData::unref(t);
    d = other.d;
    t = other.t;
    return *this;
}
XMLNode::~XMLNode() {
    XMLNodeData::unref(d);
    XMLNodeData::unref(t);
}

XMLNode XMLNode::emptyNode() { return XMLNode(); }

// --- parsing ----------------------------------------------------------------------------

namespace {

// Puts child into parent's items before index at and takes the parent's reference. at must not
// exceed items.size(), and child must already be out of any former parent.
void adopt(XMLNodeData* parent, XMLNodeData* child, size_t at) {
    child->parent = parent;
    XMLNodeData::ref(child);
    XMLItem it;
    it.node = child;
    parent->items.insert(parent->items.begin() + static_cast<long>(at), std::move(it));
}

// Copies the children of src to the end of dst, recursing into elements. pugixml has already
// decoded entities, and with the default parse flags it drops texts made up of white space alone.
void convert(const pugi::xml_node& src, XMLNodeData* dst) {
    for (pugi::xml_node c = src.first_child(); c; c = c.next_sibling()) {
        switch (c.type()) {
        case pugi::node_element: {
            XMLNodeData* e = XMLNodeData::make(c.name(), false);
            for (pugi::xml_attribute a = c.first_attribute(); a; a = a.next_attribute())
                e->appendAttr(a.name(), a.value());
            adopt(dst, e, dst->items.size());
            convert(c, e);
            break;
        }
        case pugi::node_declaration: {
            // pugixml names this node "xml"; here it is stored as "?xml", which is what getName()
            // returns. toPugi() puts "xml" back when writing.
            XMLNodeData* e = XMLNodeData::make("?xml", true);
            for (pugi::xml_attribute a = c.first_attribute(); a; a = a.next_attribute())
                e->appendAttr(a.name(), a.value());
            adopt(dst, e, dst->items.size());
            break;
        }
        case pugi::node_pcdata:
        // CDATA becomes ordinary text, so it is written back as escaped characters and not as a
        // CDATA section.
        case pugi::node_cdata: {
            XMLItem it;
            it.text = std::make_unique<std::string>(c.value());
            dst->items.push_back(std::move(it));
            break;
        }
        default:  // comments, processing instructions, doctype: not kept
            break;
        }
    }
}

XMLError mapStatus(pugi::xml_parse_status s) {
    switch (s) {
    case pugi::status_ok: return eXMLErrorNone;
    case pugi::status_file_not_found:
    case pugi::status_io_error: return eXMLErrorFileNotFound;
    case pugi::status_out_of_memory: return eXMLErrorOutOfMemory;
    case pugi::status_no_document_element: return eXMLErrorNoElements;
    case pugi::status_end_element_mismatch: return eXMLErrorUnmatchedEndTag;
    case pugi::status_bad_end_element: return eXMLErrorMissingEndTag;
    case pugi::status_bad_start_element: return eXMLErrorMissingTagName;
    default: return eXMLErrorSyntax;
    }
}

void setResults(XMLResults* r, XMLError e, const char* text, size_t len, ptrdiff_t offset) {
    if (!r) return;
    r->error = e;
    r->nLine = 1;
    r->nColumn = 1;
    if (e == eXMLErrorNone || !text) return;
    size_t end = offset < 0 ? 0 : static_cast<size_t>(offset);
    // Keeps the loop inside the buffer when the offset lies past its end.
    if (end > len) end = len;
    for (size_t k = 0; k < end; ++k) {
        if (text[k] == '\n') { ++r->nLine; r->nColumn = 1; }
        else ++r->nColumn;
    }
}

XMLNode parseBuffer(const char* text, size_t len, XMLCSTR tag, XMLResults* results) {
    pugi::xml_document doc;
    // parse_default leaves the declaration out, so parse_declaration is added to keep it as a
    // node.
    pugi::xml_parse_result pr = doc.load_buffer(text, len, pugi::parse_default | pugi::parse_declaration,
                                                pugi::encoding_utf8);
    XMLError err = mapStatus(pr.status);
    if (err != eXMLErrorNone) {
        setResults(results, err, text, len, pr.offset);
        return XMLNode();
    }
    XMLNodeData* top = XMLNodeData::make(nullptr, false);
    // Owns the new tree from here on: each early return releases all of it through this handle. A
    // returned element's own handle references the top before this one goes.
    XMLNode topHandle = XMLNodeData::handle(top);
    convert(doc, top);
    if (top->elementCount() == 0) {
        setResults(results, eXMLErrorNoElements, text, len, static_cast<ptrdiff_t>(len));
        return XMLNode();
    }
    setResults(results, eXMLErrorNone, text, len, 0);
    if (tag && *tag) {
        for (int i = 0, n = top->elementCount(); i < n; ++i) {
            XMLNodeData* e = top->element(i);
            // The tag is compared without regard to case, unlike the name lookups in the
            // accessors, and a declaration does not match whatever its name.
            if (!e->declaration && strcasecmp(e->name.c_str(), tag) == 0) return XMLNodeData::handle(e);
        }
        setResults(results, eXMLErrorFirstTagNotFound, text, len, static_cast<ptrdiff_t>(len));
        return XMLNode();
    }
    // Comments were not copied, so a comment beside a single element does not matter here. A
    // declaration does: "<?xml version=\"1.0\"?><a/>" has two items and gives the unnamed top. The
    // element returned here still has that top as its parent, so getParentNode() gives an unnamed
    // node and not the empty one.
    if (top->items.size() == 1 && top->items[0].node && !top->items[0].node->declaration)
        return XMLNodeData::handle(top->items[0].node);
    return topHandle;
}

bool readFile(const char* path, std::string& out) {
    if (!path) return false;
    // Binary mode keeps the bytes as stored, so error offsets match the file.
    FILE* f = fopen(path, "rb");
    if (!f) return false;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    // fread() returns 0 both at the end of the file and on an error; ferror() tells them apart.
    // After a failure out may hold part of the content.
    bool ok = !ferror(f);
    fclose(f);
    return ok;
}

// --- writing ------------------------------------------------------------------------------

void toPugi(const XMLNodeData* src, pugi::xml_node dst) {
    for (const XMLItem& it : src->items) {
        if (it.text) {
            dst.append_child(pugi::node_pcdata).set_value(it.text->c_str());
            continue;
        }
        const XMLNodeData* c = it.node;
        pugi::xml_node n;
        if (c->declaration) {
            n = dst.append_child(pugi::node_declaration);
            n.set_name("xml");
        } else {
            n = dst.append_child(c->name.c_str());
        }
        for (const auto& a : c->attrs) n.append_attribute(a->name.c_str()).set_value(a->value.c_str());
        toPugi(c, n);
    }
}

struct StringWriter : pugi::xml_writer {
    std::string out;
    // pugixml may deliver the output in several pieces, so each one is appended.
    void write(const void* data, size_t size) override { out.append(static_cast<const char*>(data), size); }
};

std::string serialise(const XMLNodeData* d, int nFormat) {
    pugi::xml_document doc;
    if (d->named || d->declaration) {
        // One node: put it alone into a document.
        XMLNodeData wrapper;
        XMLItem it;
        it.node = const_cast<XMLNodeData*>(d);
        wrapper.items.push_back(std::move(it));
        toPugi(&wrapper, doc);
        // Without this, wrapper's destructor would drop a reference it never took and cut the node
        // off from its real parent.
        wrapper.items[0].node = nullptr;   // not owned
        wrapper.items.clear();
    } else {
        toPugi(d, doc);
    }
    StringWriter w;
    // The flag stops pugixml from adding a default declaration; declaration nodes that are in the
    // tree are still written.
    unsigned flags = pugi::format_no_declaration | (nFormat ? pugi::format_indent : pugi::format_raw);
    doc.save(w, "\t", flags, pugi::encoding_utf8);
    return w.out;
}

}  // namespace

XMLNode XMLNode::parseString(XMLCSTR lpXMLString, XMLCSTR tag, XMLResults* pResults) {
    if (!lpXMLString) {
        setResults(pResults, eXMLErrorEmpty, nullptr, 0, 0);
        return XMLNode();
    }
    return parseBuffer(lpXMLString, strlen(lpXMLString), tag, pResults);
}

XMLNode XMLNode::parseFile(XMLCSTR filename, XMLCSTR tag, XMLResults* pResults) {
    std::string text;
    if (!readFile(filename, text)) {
        // Reported for a file that opens but fails while being read, too.
        setResults(pResults, eXMLErrorFileNotFound, nullptr, 0, 0);
        return XMLNode();
    }
    return parseBuffer(text.data(), text.size(), tag, pResults);
}

XMLNode XMLNode::openFileHelper(XMLCSTR filename, XMLCSTR tag) {
    return parseFile(filename, tag, nullptr);
}

XMLNode XMLNode::createXMLTopNode(XMLCSTR lpszName, char isDeclaration) {
    // A null name becomes an empty one, so the node counts as named and is not taken for the
    // unnamed top of a parse.
    return XMLNodeData::handle(XMLNodeData::make(lpszName ? lpszName : "", isDeclaration != 0));
}

XMLCSTR XMLNode::getError(XMLError error) {
    switch (error) {
    case eXMLErrorNone: return "No error";
    case eXMLErrorMissingEndTag: return "Warning: Unmatched end tag";
    case eXMLErrorNoXMLTagFound: return "Warning: No XML tag found";
    case eXMLErrorEmpty: return "Error: No XML data";
    case eXMLErrorMissingTagName: return "Error: Missing start tag name";
    case eXMLErrorMissingEndTagName: return "Error: Missing end tag name";
    case eXMLErrorUnmatchedEndTag: return "Error: Unmatched end tag";
    case eXMLErrorUnexpectedToken: return "Error: Unexpected token found";
    case eXMLErrorNoElements: return "Error: No elements found";
    case eXMLErrorFileNotFound: return "Error: File not found";
    case eXMLErrorFirstTagNotFound: return "Error: First Tag not found";
    case eXMLErrorUnknownCharacterEntity: return "Error: Unknown character entity";
    case eXMLErrorOutOfMemory: return "Error: Out of memory";
    case eXMLErrorSyntax: return "Error: Syntax error";
    case eXMLErrorCannotOpenWriteFile: return "Error: Unable to open file for writing";
    case eXMLErrorCannotWriteFile: return "Error: Cannot write into file";
    }
    // Reached for a value outside the enumeration, which keeps the result non-null.
    return "Unknown";
}

void XMLNode::freeXMLString(XMLSTR text) { free(text); }

XMLSTR XMLNode::createXMLString(int nFormat, int* pnSize) const {
    if (!d) {
        if (pnSize) *pnSize = 0;
        return nullptr;
    }
    std::string s = serialise(d, nFormat);
    // malloc() and not new, because callers release the string with free().
    char* out = static_cast<char*>(malloc(s.size() + 1));
    if (!out) {
        if (pnSize) *pnSize = 0;
        return nullptr;
    }
    memcpy(out, s.c_str(), s.size() + 1);
    if (pnSize) *pnSize = static_cast<int>(s.size());
    return out;
}

XMLError XMLNode::writeToFile(XMLCSTR filename, const char* encoding, char nFormat) const {
    if (!d) return eXMLErrorEmpty;
    std::string text;
    // True when the node is a declaration itself, or is an unnamed top whose first item is one.
    // Adding the line below would then give the file two declarations.
    bool ownDeclaration = d->declaration || (!d->named && !d->items.empty() && d->items[0].node &&
                                             d->items[0].node->declaration);
    // encoding only fills in the declaration's text; serialise() produces UTF-8 whatever it says.
    if (encoding && !ownDeclaration) {
        text = "<?xml version=\"1.0\" encoding=\"";
        text += encoding;
        text += "\"?>\n";
    }
    text += serialise(d, nFormat);
    // The text is complete before the file is opened, since "wb" truncates an existing file at
    // once. A null filename counts as a file that cannot be opened.
    FILE* f = filename ? fopen(filename, "wb") : nullptr;
    if (!f) return eXMLErrorCannotOpenWriteFile;
    size_t n = fwrite(text.data(), 1, text.size(), f);
    // Buffered data may reach the file only at this point, so a failing fclose() counts as a
    // failed write.
    int rc = fclose(f);
    return (n != text.size() || rc != 0) ? eXMLErrorCannotWriteFile : eXMLErrorNone;
}

// --- accessors --------------------------------------------------------------------------

XMLCSTR XMLNode::getName() const { return (d && d->named) ? d->name.c_str() : nullptr; }
char XMLNode::isEmpty() const { return d == nullptr; }
char XMLNode::isDeclaration() const { return d && d->declaration; }
XMLNode XMLNode::getParentNode() const { return d ? XMLNode(d->parent) : XMLNode(); }

int XMLNode::nChildNode() const { return d ? d->elementCount() : 0; }

int XMLNode::nChildNode(XMLCSTR name) const {
    if (!d || !name) return 0;
    int n = 0;
    for (const XMLItem& it : d->items) n += it.node && it.node->named && it.node->name == name;
    return n;
}

XMLNode XMLNode::getChildNode(int i) const { return d ? XMLNode(d->element(i)) : XMLNode(); }

XMLNode XMLNode::getChildNode(XMLCSTR name, int i) const {
    if (!d || !name || i < 0) return XMLNode();
    for (const XMLItem& it : d->items) {
        // i goes down only on a node of the right name. With the children a, b, a and i = 1, the
        // first a lowers i to 0, b is skipped, and the second a is returned.
        if (it.node && it.node->named && it.node->name == name && i-- == 0) return XMLNode(it.node);
    }
    return XMLNode();
}

XMLNode XMLNode::getChildNode(XMLCSTR name, int* i) const {
    int start = i ? *i : 0;
    XMLNode n = getChildNode(name, start);
    // Left unchanged when nothing is found, so a loop must end on the empty node and not on the
    // value of *i.
    if (i && !n.isEmpty()) *i = start + 1;
    return n;
}

XMLNode XMLNode::getChildNodeWithAttribute(XMLCSTR tagName, XMLCSTR attributeName, XMLCSTR attributeValue,
                                           int* i) const {
    if (!d || !tagName || !attributeName) return XMLNode();
    int seen = 0;
    int start = i ? *i : 0;
    for (const XMLItem& it : d->items) {
        if (!it.node || !it.node->named || it.node->name != tagName) continue;
        // Counts all children named tagName, including those that fail the attribute test, so *i
        // can resume the search. With three of them, where the last two have the attribute, the
        // first call from 0 finds index 1 and sets *i to 2; the next finds index 2 and sets it to
        // 3.
        int idx = seen++;
        if (idx < start) continue;
        int a = it.node->findAttr(attributeName);
        if (a < 0) continue;
        // findAttr() gives the first attribute of that name, so a repeated one further on is not
        // compared.
        if (attributeValue && it.node->attrs[a]->value != attributeValue) continue;
        if (i) *i = idx + 1;
        return XMLNode(it.node);
    }
    return XMLNode();
}

XMLNode XMLNode::getChildNodeByPath(XMLCSTR path, char createNodeIfMissing, XMLCHAR sep) {
    if (!d || !path) return XMLNode();
    XMLNode cur = *this;
    const char* p = path;
    while (*p) {
        const char* e = strchr(p, sep);
        std::string seg = e ? std::string(p, e) : std::string(p);
        p = e ? e + 1 : p + seg.size();
        // Empty segments are skipped, so "/a//b/" leads to the same node as "a/b", and a path of
        // separators alone returns this node.
        if (seg.empty()) continue;
        XMLNode next = cur.getChildNode(seg.c_str(), 0);
        if (next.isEmpty()) {
            if (!createNodeIfMissing) return XMLNode();
            // Elements added for earlier segments stay in the tree, and each new one goes after
            // the existing content.
            next = cur.addChild(seg.c_str());
        }
        cur = next;
    }
    return cur;
}

int XMLNode::nAttribute() const { return d ? static_cast<int>(d->attrs.size()) : 0; }

XMLAttribute XMLNode::getAttribute(int i) const {
    XMLAttr* a = d ? d->attr(i) : nullptr;
    return a ? a->view : XMLAttribute{nullptr, nullptr};
}

XMLCSTR XMLNode::getAttributeName(int i) const { return getAttribute(i).lpszName; }
XMLCSTR XMLNode::getAttributeValue(int i) const { return getAttribute(i).lpszValue; }

XMLCSTR XMLNode::getAttribute(XMLCSTR name, int* i) const {
    if (!d) return nullptr;
    // *i is an index among all attributes, while the overload with a plain int counts those of the
    // same name. With the attributes x, y, x, a start of *i = 1 finds index 2 and sets *i to 3;
    // getAttribute("x", 1) reaches the same attribute as the second x.
    int k = d->findAttr(name, i ? *i : 0);
    if (k < 0) return nullptr;
    if (i) *i = k + 1;
    return d->attrs[k]->value.c_str();
}

XMLCSTR XMLNode::getAttribute(XMLCSTR name, int i) const {
    if (!d || i < 0) return nullptr;
    for (const auto& a : d->attrs) {
        if (name && a->name == name && i-- == 0) return a->value.c_str();
    }
    return nullptr;
}

char XMLNode::isAttributeSet(XMLCSTR name) const { return d && d->findAttr(name) >= 0; }

int XMLNode::nText() const {
    if (!d) return 0;
    int n = 0;
    for (const XMLItem& it : d->items) n += it.text != nullptr;
    return n;
}

XMLCSTR XMLNode::getText(int i) const {
    std::string* t = d ? d->textItem(i) : nullptr;
    return t ? t->c_str() : nullptr;
}

// --- building -----------------------------------------------------------------------------

XMLNode XMLNode::addChild(XMLCSTR lpszName, char isDeclaration, XMLElementPosition pos) {
    if (!d) return XMLNode();
    XMLNodeData* c = XMLNodeData::make(lpszName ? lpszName : "", isDeclaration != 0);
    adopt(d, c, d->insertIndex(pos));
    return XMLNode(c);
}

XMLNode XMLNode::addChild(XMLNode nodeToAdd, XMLElementPosition pos) {
    XMLNodeData* c = nodeToAdd.d;
    // c equal to this node or above it is refused before anything is changed.
    if (!d || !c || d->isAncestorOrSelf(c)) return XMLNode();
    // The former parent may hold the sole reference apart from the handle passed in; this extra
    // one spans the gap until adopt() takes its own.
    XMLNodeData::ref(c);                      // keep it alive while it moves
    if (c->detach()) XMLNodeData::unref(c);   // the old parent's reference
    // The position is worked out after the node has left its old place. Moving a to pos 2 within
    // a, b, c first leaves b, c; 2 is then the end, and the order becomes b, c, a.
    adopt(d, c, d->insertIndex(pos));
    XMLNode result(c);
    XMLNodeData::unref(c);
    return result;
}

XMLAttribute* XMLNode::addAttribute(XMLCSTR lpszName, XMLCSTR lpszValue) {
    return (d && lpszName) ? d->appendAttr(lpszName, lpszValue) : nullptr;
}

XMLCSTR XMLNode::addText(XMLCSTR lpszValue, XMLElementPosition pos) {
    if (!d || !lpszValue) return nullptr;
    XMLItem it;
    it.text = std::make_unique<std::string>(lpszValue);
    // Taken before the move, and still valid after it because the string object itself stays where
    // it is.
    const char* out = it.text->c_str();
    d->items.insert(d->items.begin() + static_cast<long>(d->insertIndex(pos)), std::move(it));
    return out;
}

XMLCSTR XMLNode::updateName(XMLCSTR lpszName) {
    if (!d || !lpszName) return nullptr;
    // Naming the unnamed top of a parse turns it into an element, which serialise() then writes
    // with its own tag around the content.
    d->named = true;
    d->name = lpszName;
    return d->name.c_str();
}

XMLAttribute* XMLNode::updateAttribute(XMLCSTR lpszNewValue, XMLCSTR lpszNewName, int i) {
    if (!d) return nullptr;
    XMLAttr* a = d->attr(i);
    // Without an i-th attribute a new one needs a name, so a null lpszNewName gives null here and
    // adds nothing.
    if (!a) return lpszNewName ? d->appendAttr(lpszNewName, lpszNewValue) : nullptr;
    if (lpszNewName) a->name = lpszNewName;
    a->value = lpszNewValue ? lpszNewValue : "";
    // The assignments may have moved the string buffers; view would otherwise keep the old
    // addresses.
    a->refresh();
    return &a->view;
}

XMLAttribute* XMLNode::updateAttribute(XMLCSTR lpszNewValue, XMLCSTR lpszNewName, XMLCSTR lpszOldName) {
    if (!d) return nullptr;
    int k = d->findAttr(lpszOldName);
    if (k < 0) return d->appendAttr(lpszNewName ? lpszNewName : lpszOldName, lpszNewValue);
    // k is an int, so this calls the index overload. A null lpszNewName keeps the present name.
    return updateAttribute(lpszNewValue, lpszNewName, k);
}

XMLCSTR XMLNode::updateText(XMLCSTR lpszNewValue, int i) {
    if (!d || !lpszNewValue) return nullptr;
    std::string* t = d->textItem(i);
    // The new text goes to the end of the content, whatever i was.
    if (!t) return addText(lpszNewValue);
    *t = lpszNewValue;
    return t->c_str();
}

void XMLNode::deleteAttribute(int i) {
    // Frees the XMLAttr, which ends the pointers to it and its strings; later attributes move down
    // by one index.
    if (d && d->attr(i)) d->attrs.erase(d->attrs.begin() + i);
}

void XMLNode::deleteAttribute(XMLCSTR lpszName) {
    if (!d) return;
    int k = d->findAttr(lpszName);
    if (k >= 0) d->attrs.erase(d->attrs.begin() + k);
}

void XMLNode::deleteText(int i) {
    if (!d || i < 0) return;
    for (auto it = d->items.begin(); it != d->items.end(); ++it) {
        // A text item owns its string outright, so erasing it is enough; no reference has to be
        // dropped as for a node.
        if (it->text && i-- == 0) { d->items.erase(it); return; }
    }
}

void XMLNode::deleteNodeContent() {
    if (!d) return;
    XMLNodeData* self = d;
    XMLNodeData::ref(self);
    // Drops the reference the former parent held, as detach() requires.
    if (self->detach()) XMLNodeData::unref(self);
    self->clearContent();
    // The handle still refers to the node, so isEmpty() stays false afterwards while getName()
    // gives null.
    self->named = false;
    self->name.clear();
    XMLNodeData::unref(self);
}

XMLNode XMLNode::deepCopy() const { return d ? XMLNode(d->copy()) : XMLNode(); }
