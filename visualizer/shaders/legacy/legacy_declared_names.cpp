/*
 * Collects the names a text declares with a given type by searching for the type and a blank,
 * without parsing. The scan settings decide how far each declarator list is followed and which
 * names are dropped. Matching is textual, so the name of a function returning the type is
 * collected as well.
 */
#include "visualizer/shaders/legacy/legacy_declared_names.h"

#include <algorithm>

#include "visualizer/shaders/legacy/legacy_scan.h"

namespace visualizer::legacy {

DeclarationScan typedScan(const std::string& type, bool everyDeclarator) {
    return {.type = type,
            .everyDeclarator = everyDeclarator,
            .tabsAreBlanks = true,
            .shortest = 2,
            .refused = {type, "const"}};
}

// Unlike typedScan, this keeps one-byte names, because shortest stays at 1.
DeclarationScan float3Scan() {
    return {
        .type = "float3", .tabsAreBlanks = true, .refused = {"float3", "const"}, .sorted = true};
}

// "float3 a, b = f(x, y), c;" gives a, b and c when every declarator counts, and a alone
// otherwise.
std::vector<std::string> collectDeclaredNames(const std::string& scanned,
                                              const DeclarationScan& scan) {
    // The trailing blank keeps "float3x3 m" and "float3(" from matching "float3".
    const std::string key = scan.type + " ";
    const auto refused = [&](const std::string& name) {
        return std::find(scan.refused.begin(), scan.refused.end(), name) != scan.refused.end();
    };
    const auto skip = [&](size_t pos) {
        return scan.tabsAreBlanks ? skipBlanks(scanned, pos) : skipSpaces(scanned, pos);
    };

    std::vector<std::string> names;
    size_t p = 0;
    size_t m;
    while ((m = scanned.find(key, p)) != npos) {
        size_t q = m + key.size();
        if (identBefore(scanned, m)) {
            p = q;
            continue;
        }
        while (true) {
            size_t b = skip(q);
            size_t e = identEnd(scanned, b);
            std::string name = scanned.substr(b, e - b);
            if (!name.empty() && name.size() >= scan.shortest && !refused(name))
                names.push_back(name);
            if (!scan.everyDeclarator) {
                p = e;
                break;
            }
            // Past the initialiser: the "," or ";" outside its brackets.
            size_t k = skip(e);
            if (k < scanned.size() && scanned[k] == '=') {
                long depth = 0;
                size_t i = k + 1;
                for (; i < scanned.size(); ++i) {
                    char c = scanned[i];
                    if (c == '(' || c == '[') ++depth;
                    if (c == ')' || c == ']') --depth;
                    // Inside f(x, y) the depth is 1, so its comma does not end the initialiser.
                    if (depth == 0 && (c == ',' || c == ';')) break;
                }
                k = i;
            }
            if (k < scanned.size() && scanned[k] == ',') {
                q = k + 1;
                continue;
            }
            p = k;
            break;
        }
        // The next search starts no earlier than the end of this key, so the loop advances even
        // when no name follows.
        if (p < m + key.size()) p = m + key.size();
    }
    if (scan.sorted) {
        std::sort(names.begin(), names.end());
        names.erase(std::unique(names.begin(), names.end()), names.end());
    }
    return names;
}

}  // namespace visualizer::legacy
