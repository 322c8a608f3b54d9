// Named properties and commands of the XML command library. A node of the service
// tree keeps its attributes as a VorlProperties list (its name is the property
// "name"); services may hand each other VorlCommand objects, a name with a list of
// named parameters. Names are compared byte by byte, case-sensitive.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "xml/xml_node.h"

// The library stores only 0 (properties from XML attributes and from SetProperty);
// services may give other values their own meaning.
enum VorlPropertyTypes : int32_t {
    VORL_PROPERTY_TEXT = 0,
};

struct VorlProperty {
    VorlProperty(std::string name, VorlPropertyTypes type, std::string value);

    std::string name;
    VorlPropertyTypes type;
    std::string value;
};

// An ordered list of properties held by value, in the order they were added. A look-up
// takes the first record of a name; the list itself allows repeated names (an
// element's attributes are copied as they are).
class VorlProperties {
public:
    VorlProperties();
    // One record per attribute of the element, in attribute order, type 0; repeated
    // names are all kept. A null or empty element gives an empty list.
    explicit VorlProperties(XMLNode* element);

    bool HasProperty(std::string name) const;
    // The value of the first record of that name; "" when there is none.
    std::string GetProperty(std::string name) const;
    // false, and nothing changed, when the name is present; else appended, true.
    bool AddProperty(std::string name, VorlPropertyTypes type, std::string value);
    // Replaces the value of the first record of the name (its type stays), or appends a
    // record of type 0. Always true.
    bool SetProperty(std::string name, std::string value);
    // Removes the first record of that name; the others keep their order.
    void RemoveProperty(std::string name);

    const std::vector<VorlProperty>& records() const { return records_; }

private:
    std::vector<VorlProperty> records_;
};

class IVorlCommand {
public:
    virtual std::string getName() = 0;
    virtual VorlProperties* getParameters() = 0;
    virtual ~IVorlCommand() = default;
};

class VorlCommand : public IVorlCommand {
public:
    // The name, then pointers to parameter records ended by a null pointer:
    //   VorlCommand cmd("trigger", &mode, &count, nullptr);
    // Each record is added with AddProperty, so a repeated name keeps its first record;
    // the records stay the caller's.
    template <typename... Records>
    explicit VorlCommand(std::string name, Records... records) : name(std::move(name)) {
        VorlProperty* list[] = {static_cast<VorlProperty*>(records)..., nullptr};
        for (VorlProperty* r : list) {
            if (!r) break;
            parameters.AddProperty(r->name, r->type, r->value);
        }
    }

    std::string getName() override { return name; }
    // The command's own list (not a copy); it lives as long as the command.
    VorlProperties* getParameters() override { return &parameters; }

    VorlProperties parameters;
    std::string name;
};
