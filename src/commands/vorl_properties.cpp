/*
 * Keeps named values in a vector, in the order they were added, and finds them by linear search
 * for the exact name.
 */
#include "commands/vorl_properties.h"

#include <algorithm>

VorlProperty::VorlProperty(std::string name, VorlPropertyTypes type, std::string value)
    : name(std::move(name)), type(type), value(std::move(value)) {}

VorlProperties::VorlProperties() = default;

VorlProperties::VorlProperties(XMLNode* element) {
    if (!element) return;
    // Appended without a lookup: of two attributes with the same name both records stay, and
    // searches see the first.
    for (int i = 0, n = element->nAttribute(); i < n; ++i) {
        XMLAttribute a = element->getAttribute(i);
        records_.emplace_back(a.lpszName ? a.lpszName : "", VORL_PROPERTY_TEXT, a.lpszValue ? a.lpszValue : "");
    }
}

namespace {
template <typename List>
auto findFirst(List& records, const std::string& name) {
    return std::find_if(records.begin(), records.end(), [&](const VorlProperty& p) { return p.name == name; });
}
}  // namespace

bool VorlProperties::HasProperty(std::string name) const { return findFirst(records_, name) != records_.end(); }

std::string VorlProperties::GetProperty(std::string name) const {
    auto it = findFirst(records_, name);
    return it == records_.end() ? std::string() : it->value;
}

bool VorlProperties::AddProperty(std::string name, VorlPropertyTypes type, std::string value) {
    // An existing name is refused and its value left alone, where SetProperty would replace it.
    if (HasProperty(name)) return false;
    records_.emplace_back(std::move(name), type, std::move(value));
    return true;
}

bool VorlProperties::SetProperty(std::string name, std::string value) {
    auto it = findFirst(records_, name);
    // An existing record keeps its type and position; a new one goes last as a text property.
    if (it != records_.end()) it->value = std::move(value);
    else records_.emplace_back(std::move(name), VORL_PROPERTY_TEXT, std::move(value));
    return true;
}

void VorlProperties::RemoveProperty(std::string name) {
    auto it = findFirst(records_, name);
    // One record goes; a later one of the same name would then be found instead.
    if (it != records_.end()) records_.erase(it);
}
