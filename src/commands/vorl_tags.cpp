#include "commands/vorl_tags.h"

#include <vector>

namespace {

bool isMine(IVorlTagHandler* h, VorlContext* c) { return c->getTag() == h->getTag(); }

// Each child element of the current request element, processed with `node` current
// (pushed by the caller), in the order the children stood before the walk.
void walkChildren(VorlContext* c, VorlNode* node) {
    XMLNode element = c->getXIn();
    std::vector<XMLNode> children;
    for (int i = 0, n = element.nChildNode(); i < n; ++i) children.push_back(element.getChildNode(i));
    for (const XMLNode& child : children) {
        c->PushXIn(child);
        node->DoVorl(c);
        c->PopXIn();
    }
}

void copyAttributes(VorlContext* c) {
    XMLNode element = c->getXIn();
    for (int i = 0, n = element.nAttribute(); i < n; ++i) {
        XMLAttribute a = element.getAttribute(i);
        c->SetOutAttribute(a.lpszName ? a.lpszName : "", a.lpszValue ? a.lpszValue : "");
    }
}

}  // namespace

bool Tag_vorl::HandleTag(VorlContext* c) {
    if (!isMine(this, c)) return false;
    c->StartOutTag("response");
    walkChildren(c, c->getNode());
    c->EndOutTag();
    return true;
}

bool Tag_route::HandleTag(VorlContext* c) {
    if (!isMine(this, c)) return false;
    c->StartOutTag("route");
    VorlNode* target = c->getNode() ? c->getNode()->LookupByName(c->GetAttribute("path")) : nullptr;
    if (target) {
        c->PushNode(target);
        walkChildren(c, target);
        c->PopNode();
    }
    // Set after the children's answers, so it stands on the element that holds them.
    c->SetOutAttribute("handled", target ? "TRUE" : "FALSE");
    c->EndOutTag();
    return target != nullptr;
}

bool Tag_cmd::HandleTag(VorlContext* c) {
    if (!isMine(this, c)) return false;
    c->StartOutTag("cmd");
    IVorlService* service = c->getNode() ? c->getNode()->getService() : nullptr;
    bool r = service && service->DoCommand(c->GetAttribute("name"), c);
    c->SetOutAttribute("handled", r ? "TRUE" : "FALSE");
    c->EndOutTag();
    return r;
}

void Tag_getdef::Begin_getdef(VorlContext* c) {
    c->StartOutTag("def");
    copyAttributes(c);
}

void Tag_getdef::End_getdef(VorlContext* c) { c->EndOutTag(); }

bool Tag_getdef::HandleTag(VorlContext* c) {
    if (!isMine(this, c)) return false;
    Begin_getdef(c);
    VorlNode* node = c->getNode();
    if (node && c->GetAttribute("recursive") != "False") {
        // Each child processes this same element again, down the whole subtree.
        std::vector<VorlNode*> children = node->children;
        for (VorlNode* child : children) {
            c->PushNode(child);
            child->DoVorl(c);
            c->PopNode();
        }
    }
    End_getdef(c);
    return false;
}

bool Tag_def::HandleTag(VorlContext* c) {
    if (!isMine(this, c)) return false;
    auto* node = new VorlNode(c->getXIn(), c->getNode());   // the tree's owner keeps it
    c->StartOutTag("def");
    copyAttributes(c);
    c->PushNode(node);
    walkChildren(c, node);
    c->PopNode();
    c->SetOutAttribute("handled", "TRUE");
    c->EndOutTag();
    return true;
}
