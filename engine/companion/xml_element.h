#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace player {

// '"', '&', '<' and '>' as entities; every other byte as it is.
std::string escapeXmlAttribute(std::string_view value);

// One element line: indentation, name and attributes in the order added. A name that is not
// a plain XML name (letters, digits, '_', '-', '.', ':' and not starting with a digit, '-'
// or '.') is dropped, and an attribute is written once (the first value given stays), so a
// metadata member can neither break the document nor duplicate an attribute.
class XmlElement {
public:
    XmlElement(int indent, std::string name) : indent_(indent), name_(std::move(name)) {}

    XmlElement& attr(std::string_view name, std::string_view value);
    bool has(std::string_view name) const;

    // "<name a=\"v\"/>", "<name a=\"v\">" or "<name a=\"v\" />" with its indentation and "\n".
    std::string selfClosed() const { return line("/>"); }
    std::string opened() const { return line(">"); }
    std::string spacedClosed() const { return line(" />"); }

private:
    std::string line(std::string_view end) const;

    int indent_;
    std::string name_;
    std::vector<std::pair<std::string, std::string>> attrs_;
};

bool isXmlName(std::string_view name);

}  // namespace player
