// The XMLNode XML kit: parsing, walking, building and writing XML documents.
//
// How it works. An XMLNode is a handle to one node of a tree held in memory. Handles
// are reference counted and copied freely: two handles of one node see the same
// element, and a node lives as long as some handle of it or of an ancestor does, and a
// handle also keeps the tree above its node alive (getParentNode stays valid). A
// default-constructed handle is the empty node (isEmpty()); every accessor of the
// empty node answers "nothing" (null text, zero counts, further empty nodes).
//
// Parsing gives an unnamed top node that holds the document's top-level nodes (the
// declaration "<?xml ...?>" counts as one). When the text holds exactly one top-level
// element and no tag is asked for, that element itself is returned. With a tag, the
// first top-level element of that name (case-insensitive) is returned, or the empty
// node with eXMLErrorFirstTagNotFound.
//
// Texts returned as XMLCSTR point into the tree: they stay valid until that node's
// name, attribute or text is changed or the node is released. Strings returned as
// XMLSTR are heap strings the caller releases with free() (or freeXMLString).
//
// Files are read and written through the C library's fopen family, so a firmware path
// ("/sd0:0/Config/...") resolves through the I/O system of the program. The parser
// underneath is pugixml; no state is global, and nothing here locks: one tree is used
// by one task at a time.
#pragma once

typedef char XMLCHAR;
typedef const char* XMLCSTR;
typedef char* XMLSTR;
typedef int XMLElementPosition;

enum XMLError {
    eXMLErrorNone = 0,
    eXMLErrorMissingEndTag,
    eXMLErrorNoXMLTagFound,
    eXMLErrorEmpty,
    eXMLErrorMissingTagName,
    eXMLErrorMissingEndTagName,
    eXMLErrorUnmatchedEndTag,
    eXMLErrorUnexpectedToken,
    eXMLErrorNoElements,
    eXMLErrorFileNotFound,
    eXMLErrorFirstTagNotFound,
    eXMLErrorUnknownCharacterEntity,
    eXMLErrorOutOfMemory,
    eXMLErrorSyntax,
    eXMLErrorCannotOpenWriteFile,
    eXMLErrorCannotWriteFile,
};

// Where a parse stopped: 1-based line and column of the offending character.
struct XMLResults {
    XMLError error;
    int nLine;
    int nColumn;
};

struct XMLAttribute {
    XMLCSTR lpszName;
    XMLCSTR lpszValue;
};

struct XMLNodeData;

class XMLNode {
public:
    XMLNode();
    XMLNode(const XMLNode& other);
    XMLNode& operator=(const XMLNode& other);
    ~XMLNode();

    // Parses a text. Returns the node described above, or the empty node when the text
    // does not parse, holds no element, or holds no top-level element named tag.
    // pResults (may be null) receives the error and its position.
    static XMLNode parseString(XMLCSTR lpXMLString, XMLCSTR tag = nullptr, XMLResults* pResults = nullptr);
    // The same for a file's content; eXMLErrorFileNotFound when it cannot be read.
    static XMLNode parseFile(XMLCSTR filename, XMLCSTR tag = nullptr, XMLResults* pResults = nullptr);
    // parseFile without a result record: a file that cannot be read or parsed gives the
    // empty node (the caller tests isEmpty()); nothing is printed and nothing exits.
    static XMLNode openFileHelper(XMLCSTR filename, XMLCSTR tag = nullptr);
    // A new tree of one element (or of one declaration "<?xml ...?>" when isDeclaration).
    static XMLNode createXMLTopNode(XMLCSTR lpszName, char isDeclaration = 0);
    static XMLNode emptyNode();
    // A short English text for the error code; never null.
    static XMLCSTR getError(XMLError error);
    static void freeXMLString(XMLSTR text);

    // The node with its subtree as text: nFormat 0 compact, otherwise indented with tabs
    // and one element per line. A heap string (free()); null for the empty node.
    // pnSize (may be null) receives the length without the terminator.
    XMLSTR createXMLString(int nFormat = 1, int* pnSize = nullptr) const;
    // Writes createXMLString(nFormat) to a file. With an encoding, and unless the tree
    // begins with its own declaration, the line <?xml version="1.0" encoding="..."?>
    // comes first. eXMLErrorNone, eXMLErrorCannotOpenWriteFile or eXMLErrorCannotWriteFile
    // (a short write); an empty node writes nothing and gives eXMLErrorEmpty.
    XMLError writeToFile(XMLCSTR filename, const char* encoding = nullptr, char nFormat = 1) const;

    // Null for the empty node and for the unnamed top node of a parse.
    XMLCSTR getName() const;
    char isEmpty() const;
    char isDeclaration() const;
    // The parent, or the empty node at the top of a tree.
    XMLNode getParentNode() const;

    // Element children, in document order.
    int nChildNode() const;
    int nChildNode(XMLCSTR name) const;
    XMLNode getChildNode(int i = 0) const;
    // The i-th child element of that name (0-based).
    XMLNode getChildNode(XMLCSTR name, int i) const;
    // The first child element of that name at or after *i; *i becomes its index among
    // the same-named children plus one, so a loop visits each in turn. i may be null.
    XMLNode getChildNode(XMLCSTR name, int* i = nullptr) const;
    // The first child element named tagName whose attribute attributeName exists and,
    // when attributeValue is not null, equals it. *i counts as above.
    XMLNode getChildNodeWithAttribute(XMLCSTR tagName, XMLCSTR attributeName,
                                      XMLCSTR attributeValue = nullptr, int* i = nullptr) const;
    // Follows a path of element names separated by sep ("a/b/c"), taking the first
    // child of each name; with createNodeIfMissing the missing ones are added.
    XMLNode getChildNodeByPath(XMLCSTR path, char createNodeIfMissing = 0, XMLCHAR sep = '/');

    // Attributes, in the order they were parsed or added.
    int nAttribute() const;
    XMLAttribute getAttribute(int i) const;          // {null, null} out of range
    XMLCSTR getAttributeName(int i = 0) const;
    XMLCSTR getAttributeValue(int i = 0) const;
    // The value of the first (or the *i-th and following) attribute of that name; null
    // when absent. With i, *i becomes the index after the one found.
    XMLCSTR getAttribute(XMLCSTR name, int* i = nullptr) const;
    XMLCSTR getAttribute(XMLCSTR name, int i) const;
    char isAttributeSet(XMLCSTR name) const;

    // Character data directly inside the element (entities decoded), in order.
    int nText() const;
    XMLCSTR getText(int i = 0) const;

    // A new element (or declaration) appended as the last child, or inserted before the
    // pos-th content item. Returns it; the empty node when this node is empty.
    XMLNode addChild(XMLCSTR lpszName, char isDeclaration = 0, XMLElementPosition pos = -1);
    // Moves an existing node here: it leaves its former parent first. A node cannot be
    // moved below itself (nothing happens, the empty node is returned).
    XMLNode addChild(XMLNode nodeToAdd, XMLElementPosition pos = -1);
    // Appends an attribute (a repeated name is appended too). Null on the empty node.
    XMLAttribute* addAttribute(XMLCSTR lpszName, XMLCSTR lpszValue);
    XMLCSTR addText(XMLCSTR lpszValue, XMLElementPosition pos = -1);
    XMLCSTR updateName(XMLCSTR lpszName);
    // Replaces the i-th attribute's value (and name when lpszNewName is not null); when
    // there is no i-th attribute, a new one (lpszNewName, value) is added.
    XMLAttribute* updateAttribute(XMLCSTR lpszNewValue, XMLCSTR lpszNewName = nullptr, int i = 0);
    // Replaces the value (and the name) of the attribute named lpszOldName; adds
    // (lpszNewName, value) when there is none.
    XMLAttribute* updateAttribute(XMLCSTR lpszNewValue, XMLCSTR lpszNewName, XMLCSTR lpszOldName);
    // Replaces the i-th text; adds one when there is none.
    XMLCSTR updateText(XMLCSTR lpszNewValue, int i = 0);
    void deleteAttribute(int i = 0);
    void deleteAttribute(XMLCSTR lpszName);
    void deleteText(int i = 0);
    // Detaches the node from its parent and empties it; other handles of it then see
    // a node without name, attributes or children.
    void deleteNodeContent();
    // An independent copy of the node and its subtree, without a parent.
    XMLNode deepCopy() const;

    // Two handles of the same node.
    bool operator==(const XMLNode& other) const { return d == other.d; }
    bool operator!=(const XMLNode& other) const { return d != other.d; }

private:
    explicit XMLNode(XMLNodeData* data);
    friend struct XMLNodeData;
    XMLNodeData* d;
    XMLNodeData* t;   // the tree's top when it was taken, kept alive with the node
};
