// The element handlers of the XML command library. Each acts only on the request
// element whose name is its own, through the context: it walks the node tree
// ("route"), runs a command of a node's service ("cmd"), describes the tree ("getdef"),
// adds a node ("def") or frames the answer ("vorl"). The context registers the first
// four; "def" is answered only by a service that takes the element and hands it to a
// Tag_def of its own.
//
// Child elements are walked in the order they stood when the walk began: a child that
// path rewriting wraps is processed once, through its wrapper, and its siblings are
// neither skipped nor met twice.
#pragma once

#include "commands/vorl.h"

class Tag_vorl : public IVorlTagHandler {
public:
    std::string getTag() override { return "vorl"; }
    // "response" holding the answers of the children; true.
    bool HandleTag(VorlContext* context) override;
};

class Tag_route : public IVorlTagHandler {
public:
    std::string getTag() override { return "route"; }
    // "route": the children run on the child node named by "path", and "handled" is
    // "TRUE" (true); without such a child "handled" is "FALSE" (false) and they do not.
    bool HandleTag(VorlContext* context) override;
};

class Tag_cmd : public IVorlTagHandler {
public:
    std::string getTag() override { return "cmd"; }
    // "cmd" with "handled": the service's DoCommand of "name"; false without service.
    bool HandleTag(VorlContext* context) override;
};

class Tag_getdef : public IVorlTagHandler {
public:
    std::string getTag() override { return "getdef"; }
    // "def" with the request's attributes, and (unless "recursive" is "False") one
    // nested "def" per node below the current one; false.
    bool HandleTag(VorlContext* context) override;
    void Begin_getdef(VorlContext* context);
    void End_getdef(VorlContext* context);
};

class Tag_def : public IVorlTagHandler {
public:
    std::string getTag() override { return "def"; }
    // A new node from the element under the current node, its children processed on
    // it; "def" with the element's attributes and "handled" = "TRUE"; true.
    bool HandleTag(VorlContext* context) override;
};
