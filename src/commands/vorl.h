// The XML command library: a caller drives a tree of named service nodes with small
// XML request documents and gets an XML answer document back.
//
// How it works. A request is parsed into a package; a context carries one request: the
// node stack (its top is the current node), the request-element stack and the
// answer-element stack, and the element handlers. Elements are processed top-down
// (ProcessX): an element with a dotted path ("a.b", "a/b", "a\b") is first rewritten
// into nested elements, then offered to the current node's service (HandleElement),
// and otherwise to every handler: "vorl" frames the answer in "response", "route"
// moves to a child node, "cmd" runs a command of the node's service, "getdef"
// describes the tree. The answer document is the "vorl" element (version "1.0") with
// the answers inside, in the order they were made.
//
//   VorlNode root("root", nullptr), cam("camera", &root);
//   cam.setService(&cameraService);
//   char answer[4096];
//   root.DoRawVorl("<vorl><route path='camera'><cmd name='snap'/></route></vorl>",
//                  nullptr, answer, sizeof answer, nullptr);
//
// Nothing here locks or keeps global state: a context is used by one task, and the
// owner of a node tree runs one request at a time on it. Nodes are never deleted by the
// library; the streams of the packages are carried for the caller and never read.
#pragma once

#include <cstddef>
#include <sstream>
#include <string>
#include <vector>

#include "commands/vorl_properties.h"
#include "xml/xml_node.h"

class VorlContext;
class VorlNode;

// One XML document: its text, the parsed root (made when first asked for) and a stream
// for the caller.
class VorlPackage {
public:
    // An empty text gives the default document "<vorl version='1.0' />".
    VorlPackage(std::string xml, std::stringstream* stream);

    // The root, parsing the text first when there is none yet: the single top-level
    // element itself, or the kit's unnamed top node when there are several; the empty
    // node when the text does not parse (the next call parses again).
    XMLNode getXRoot();
    void setXRoot(XMLNode* root);
    // The root with everything below it as formatted text, a heap string for free();
    // null when there is no root. The root is cleared afterwards, so a later getXRoot
    // parses the stored text again.
    char* getXml();
    void setXml(std::string xml);
    // With create, an empty stream is made first when there is none (the caller
    // releases it).
    std::stringstream* getStream(bool create);
    void setStream(std::stringstream* stream);

private:
    std::stringstream* stream_;
    XMLNode root_;
    std::string xml_;
};

// The object behind a node. The library calls these four; a service that takes an
// element in HandleElement writes its own answer through the context.
class IVorlService {
public:
    // Offered every request element before the handlers; true: dealt with.
    virtual bool HandleElement(VorlContext* context) = 0;
    // The command of that name, for a "cmd" element; the result is that element's.
    virtual bool DoCommand(std::string name, VorlContext* context) = 0;
    // The service has been set on the node, or is being replaced there.
    virtual void AttachNode(VorlNode* node) = 0;
    virtual void DetachNode(VorlNode* node) = 0;
    virtual ~IVorlService() = default;
};

class VorlNode {
public:
    // One property per attribute of the element (a repeated name keeps the last
    // value), then Initialize(parent).
    VorlNode(XMLNode element, VorlNode* parent);
    VorlNode(const std::string& name, VorlNode* parent);

    // No service; registered with the parent when there is one and the name is not
    // empty (renaming later does not change the parent's list).
    void Initialize(VorlNode* parent);
    std::string getName() const;
    void setName(std::string name);
    // The first direct child of exactly that name, or null.
    VorlNode* LookupByName(const std::string& name);
    IVorlService* getService();
    // DetachNode on the old service, then AttachNode on the new one (when not null).
    void setService(IVorlService* service);
    // Processes the context's current request element with the context's current node.
    bool DoVorl(VorlContext* context);
    // One request text against this node. The answer text and its terminating zero are
    // written to answer, which holds answerSize bytes; an answer that does not fit is
    // not cut: answer receives "" and the result is false. Otherwise the result is that
    // of processing the request's root element. An empty request is the default
    // document; one that does not parse is answered with the bare "vorl" element.
    bool DoRawVorl(const char* request, std::stringstream* requestStream, char* answer, size_t answerSize,
                   std::stringstream* answerStream);

    VorlProperties properties;
    IVorlService* service = nullptr;   // not owned
    std::vector<VorlNode*> children;   // in registration order; not owned
};

// The element handlers (one per request element name they serve).
class IVorlTagHandler {
public:
    virtual std::string getTag() = 0;
    // Acts on the context's current request element when its name is getTag() exactly;
    // whether it handled it.
    virtual bool HandleTag(VorlContext* context) = 0;
    virtual ~IVorlTagHandler() = default;
};

class VorlContext {
public:
    // Owns input from here on; makes the answer package (the default document), pushes
    // node, the answer's root and the request's root, and registers the handlers of
    // "vorl", "route", "cmd" and "getdef", in that order.
    VorlContext(VorlNode* node, VorlPackage* input);
    // Deletes both packages (not their streams) and the handlers; the nodes stay.
    ~VorlContext();
    VorlContext(const VorlContext&) = delete;
    VorlContext& operator=(const VorlContext&) = delete;

    VorlPackage* getInput();
    VorlPackage* getOutput();

    VorlNode* getNode();
    void PushNode(VorlNode* node);
    VorlNode* PopNode();

    XMLNode getXIn();
    void PushXIn(XMLNode element);
    XMLNode PopXIn();
    XMLNode getXOut();

    // A new last child of the current answer element, which it becomes.
    void StartOutTag(std::string name);
    // Back to the enclosing answer element (nothing when the stack is empty).
    void EndOutTag();
    // Sets (replaces, or adds after the others) an attribute of the current answer
    // element.
    void SetOutAttribute(std::string name, std::string value);

    // The current request element's name, "" without one.
    std::string getTag();
    // One of its attributes, "" when absent.
    std::string GetAttribute(std::string name);
    // true when the current request element is the empty node.
    bool getHaveInputTags();

    // Processes one request element: path rewriting, then the current node's service,
    // then every handler. Whether it was dealt with.
    bool ProcessX(XMLNode element);
    // ProcessX of the given context's current request element.
    bool DoVorl(VorlContext* context);

private:
    VorlPackage* input_;
    VorlPackage* output_;
    std::vector<XMLNode> in_;
    std::vector<XMLNode> out_;
    std::vector<VorlNode*> nodes_;
    std::vector<IVorlTagHandler*> handlers_;
};
