/*
 * Builds single lines of XML text. attr() checks names and escapes values on the way in, so line()
 * can write the stored pairs as they are; the element's own name is neither checked nor escaped
 * and must be a valid one.
 */
#include "engine/companion/xml_element.h"

namespace player {

std::string escapeXmlAttribute(std::string_view value) {
    std::string out;
    out.reserve(value.size());
    // One pass over the input, so the '&' of an inserted entity is not escaped again; text that
    // already holds "&amp;" becomes "&amp;amp;".
    for (const char c : value) {
        switch (c) {
            case '"':
                out += "&quot;";
                break;
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            default:
                out.push_back(c);
        }
    }
    return out;
}

bool isXmlName(std::string_view name) {
    if (name.empty()) return false;
    const auto letter = [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == ':';
    };
    if (!letter(name[0])) return false;
    // Bytes outside ASCII fail here as well: "a-1" passes, "1a" was refused above.
    for (const char c : name)
        if (!letter(c) && !(c >= '0' && c <= '9') && c != '-' && c != '.') return false;
    return true;
}

XmlElement& XmlElement::attr(std::string_view name, std::string_view value) {
    // A refused attribute still returns the element, so a chain of calls goes on.
    if (!isXmlName(name) || has(name)) return *this;
    attrs_.emplace_back(std::string(name), escapeXmlAttribute(value));
    return *this;
}

bool XmlElement::has(std::string_view name) const {
    for (const auto& a : attrs_)
        if (a.first == name) return true;
    return false;
}

std::string XmlElement::line(std::string_view end) const {
    // indent_ must not be negative: the cast would turn it into a huge length.
    std::string out(static_cast<std::size_t>(indent_), ' ');
    out += '<';
    out += name_;
    for (const auto& [name, value] : attrs_) {
        out += ' ';
        out += name;
        out += "=\"";
        out += value;
        out += '"';
    }
    out += end;
    out += '\n';
    return out;
}

}  // namespace player
