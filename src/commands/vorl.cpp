/*
 * Turns one XML request into an XML answer by walking a tree of nodes. DoRawVorl wraps the text in
 * a package and a context; ProcessX splits a dotted path, then offers the element to the current
 * node's service and, failing that, to the tag handlers. They share the context's three stacks
 * (nodes, request elements, answer elements), so pushes and pops have to balance. The answer grows
 * under the top of out_ and becomes text at the end through getXml.
 */
#include "commands/vorl.h"

#include <cstdlib>
#include <cstring>

#include "commands/vorl_tags.h"

namespace {

constexpr const char* kDefaultDocument = "<vorl version='1.0' />";

std::string attributeOf(const XMLNode& element, const char* name) {
    const char* v = element.getAttribute(name);
    return v ? v : "";
}

void removeAll(XMLNode& element, const char* name) {
    while (element.isAttributeSet(name)) element.deleteAttribute(name);
}

}  // namespace

// ---- package ---------------------------------------------------------------------------

VorlPackage::VorlPackage(std::string xml, std::stringstream* stream)
    : stream_(stream), xml_(xml.empty() ? std::string(kDefaultDocument) : std::move(xml)) {}

XMLNode VorlPackage::getXRoot() {
    if (root_.isEmpty()) root_ = XMLNode::parseString(xml_.c_str());
    return root_;
}

void VorlPackage::setXRoot(XMLNode* root) { root_ = root ? *root : XMLNode(); }

char* VorlPackage::getXml() {
    if (root_.isEmpty()) return nullptr;
    char* text = root_.createXMLString(1);
    // Edits to the tree survive in the returned text alone: xml_ still holds the old document. A
    // second getXml straight afterwards returns null.
    root_ = XMLNode();
    return text;
}

void VorlPackage::setXml(std::string xml) {
    xml_ = std::move(xml);
    root_ = XMLNode();
}

std::stringstream* VorlPackage::getStream(bool create) {
    if (create && !stream_) stream_ = new std::stringstream;
    return stream_;
}

void VorlPackage::setStream(std::stringstream* stream) { stream_ = stream; }

// ---- node ------------------------------------------------------------------------------

VorlNode::VorlNode(XMLNode element, VorlNode* parent) {
    for (int i = 0, n = element.nAttribute(); i < n; ++i) {
        XMLAttribute a = element.getAttribute(i);
        properties.SetProperty(a.lpszName ? a.lpszName : "", a.lpszValue ? a.lpszValue : "");
    }
    // Has to follow the loop: Initialize reads the name from the properties to decide whether to
    // register.
    Initialize(parent);
}

VorlNode::VorlNode(const std::string& name, VorlNode* parent) {
    properties.SetProperty("name", name);
    Initialize(parent);
}

void VorlNode::Initialize(VorlNode* parent) {
    service = nullptr;
    // The parent keeps a bare pointer, so the node must stay at its address while the parent's
    // children are searched.
    if (parent && !getName().empty()) parent->children.push_back(this);
}

std::string VorlNode::getName() const { return properties.GetProperty("name"); }
void VorlNode::setName(std::string name) { properties.SetProperty("name", std::move(name)); }

VorlNode* VorlNode::LookupByName(const std::string& name) {
    for (VorlNode* c : children)
        if (c->getName() == name) return c;
    return nullptr;
}

IVorlService* VorlNode::getService() { return service; }

void VorlNode::setService(IVorlService* s) {
    // The old service is told while it is still set; AttachNode runs after the field has changed,
    // so getService there already gives the new one.
    if (service) service->DetachNode(this);
    service = s;
    if (service) service->AttachNode(this);
}

bool VorlNode::DoVorl(VorlContext* context) { return context->DoVorl(context); }

bool VorlNode::DoRawVorl(const char* request, std::stringstream* requestStream, char* answer, size_t answerSize,
                         std::stringstream* answerStream) {
    auto* context = new VorlContext(this, new VorlPackage(request ? request : "", requestStream));
    context->getOutput()->setStream(answerStream);
    bool result = DoVorl(context);
    char* text = context->getOutput()->getXml();
    size_t length = text ? std::strlen(text) : 0;
    // Strictly greater, to leave room for the terminating zero: a text of 10 characters needs
    // answerSize 11. With a null answer the request still runs and its result stands.
    if (answer && answerSize > length) {
        std::memcpy(answer, text ? text : "", length + 1);
    } else if (answer) {
        if (answerSize) answer[0] = 0;
        result = false;   // a cut document would not parse: none rather than half
    }
    std::free(text);
    delete context;
    return result;
}

// ---- context ---------------------------------------------------------------------------

VorlContext::VorlContext(VorlNode* node, VorlPackage* input) : input_(input), output_(new VorlPackage("", nullptr)) {
    PushNode(node);
    // The node handle shares its tree with the package, so children added through the stack show
    // up in the output's getXml.
    out_.push_back(output_->getXRoot());
    in_.push_back(input_ ? input_->getXRoot() : XMLNode());
    handlers_ = {new Tag_vorl, new Tag_route, new Tag_cmd, new Tag_getdef};
}

VorlContext::~VorlContext() {
    delete output_;
    delete input_;
    for (IVorlTagHandler* h : handlers_) delete h;
}

VorlPackage* VorlContext::getInput() { return input_; }
VorlPackage* VorlContext::getOutput() { return output_; }

VorlNode* VorlContext::getNode() { return nodes_.empty() ? nullptr : nodes_.back(); }
void VorlContext::PushNode(VorlNode* node) { nodes_.push_back(node); }

VorlNode* VorlContext::PopNode() {
    if (nodes_.empty()) return nullptr;
    VorlNode* n = nodes_.back();
    nodes_.pop_back();
    return n;
}

XMLNode VorlContext::getXIn() { return in_.empty() ? XMLNode() : in_.back(); }
void VorlContext::PushXIn(XMLNode element) { in_.push_back(element); }

XMLNode VorlContext::PopXIn() {
    if (in_.empty()) return XMLNode();
    XMLNode e = in_.back();
    in_.pop_back();
    return e;
}

XMLNode VorlContext::getXOut() { return out_.empty() ? XMLNode() : out_.back(); }

// Tags nest until closed: starting a and then b puts b inside a, and each needs its own EndOutTag
// or later answers land inside it.
void VorlContext::StartOutTag(std::string name) { out_.push_back(getXOut().addChild(name.c_str())); }

void VorlContext::EndOutTag() {
    if (!out_.empty()) out_.pop_back();
}

void VorlContext::SetOutAttribute(std::string name, std::string value) {
    XMLNode o = getXOut();
    if (o.isAttributeSet(name.c_str())) o.updateAttribute(value.c_str(), nullptr, name.c_str());
    else o.addAttribute(name.c_str(), value.c_str());
}

std::string VorlContext::getTag() {
    const char* n = getXIn().getName();
    return n ? n : "";
}

std::string VorlContext::GetAttribute(std::string name) { return attributeOf(getXIn(), name.c_str()); }

bool VorlContext::getHaveInputTags() { return getXIn().isEmpty(); }

bool VorlContext::ProcessX(XMLNode x) {
    PushXIn(x);
    std::string tag = x.getName() ? x.getName() : "";
    std::string path = attributeOf(x, "path"), name = attributeOf(x, "name");

    // "a.b.c" becomes an element for "a" holding one for "b.c", which is split in turn
    // when it is processed. Long paths are kept whole.
    if (!path.empty() || !name.empty()) {
        std::string combined = path.empty() ? name : name.empty() ? path : path + "." + name;
        size_t sep = combined.find_first_of("/.\\");
        if (sep != std::string::npos && sep + 1 < combined.size()) {
            // A cmd with path camera and name snap gives combined camera.snap and sep 6: the outer
            // cmd gets name camera, the inner one name snap. For a route both keys are path.
            const char* key = (tag == "cmd" || tag == "def") ? "name" : "path";
            removeAll(x, "name");
            removeAll(x, "path");
            x.addAttribute(key, combined.c_str() + sep + 1);
            XMLNode parent = x.getParentNode();
            XMLNode w = parent.isEmpty() ? XMLNode::createXMLTopNode(tag.c_str()) : parent.addChild(tag.c_str());
            w.addAttribute(key, combined.substr(0, sep).c_str());
            w.addChild(x);
            // x leaves the stack first, since the nested call pushes w and this branch returns
            // without reaching the PopXIn at the end.
            PopXIn();
            ProcessX(w);
            return true;
        }
    }

    bool result = false;
    VorlNode* node = getNode();
    IVorlService* service = node ? node->getService() : nullptr;
    if (service && service->HandleElement(this)) {
        result = true;
    } else {
        // There is no break: each handler compares the tag itself, and one match is enough for
        // true.
        for (IVorlTagHandler* h : handlers_)
            if (h->HandleTag(this)) result = true;
    }
    // Removes whatever is on top, so a service or handler must have popped its own pushes by now.
    PopXIn();
    return result;
}

// Takes the element from the argument but works on this context's own stacks and handlers;
// VorlNode::DoVorl passes the same object for both.
bool VorlContext::DoVorl(VorlContext* context) { return ProcessX(context->getXIn()); }
