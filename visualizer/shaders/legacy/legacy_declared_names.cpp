#include "visualizer/shaders/legacy/legacy_declared_names.h"

#include <algorithm>

#include "visualizer/shaders/legacy/legacy_scan.h"

namespace visualizer::legacy {

std::vector<std::string> collectDeclaredNames(const std::string& scanned, DeclScan variant,
                                              const std::string& typeName) {
    const bool typed = variant == DeclScan::D || variant == DeclScan::E;
    const std::string key = variant == DeclScan::A ? std::string("float ")
                            : typed                ? typeName + " "
                                                   : std::string("float3 ");
    const bool firstOnly = variant == DeclScan::B || variant == DeclScan::E;
    const bool blanks = variant == DeclScan::C || typed;
    const size_t shortest = variant == DeclScan::B || typed ? 2 : 1;
    auto refused = [&](const std::string& name) {
        switch (variant) {
            case DeclScan::A:
            case DeclScan::B:
                return name == "ret";
            case DeclScan::C:
                return name == "float3" || name == "const";
            default:
                return name == typeName || name == "const";
        }
    };
    auto skip = [&](size_t pos) {
        return blanks ? skipBlanks(scanned, pos) : skipSpaces(scanned, pos);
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
        if (typed && q < scanned.size() && scanned[q] == '(') {
            p = q;
            continue;
        }
        while (true) {
            size_t b = skip(q);
            size_t e = identEnd(scanned, b);
            std::string name = scanned.substr(b, e - b);
            if (!name.empty() && name.size() >= shortest && !refused(name)) names.push_back(name);
            if (firstOnly) {
                p = e;
                break;
            }
            size_t k = skip(e);
            if (k < scanned.size() && scanned[k] == '=') {
                long depth = 0;
                size_t i = k + 1;
                for (; i < scanned.size(); ++i) {
                    char c = scanned[i];
                    if (c == '(' || c == '[') ++depth;
                    if (c == ')' || c == ']') --depth;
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
        if (p < m + key.size()) p = m + key.size();
    }
    if (variant == DeclScan::C) {
        std::sort(names.begin(), names.end());
        names.erase(std::unique(names.begin(), names.end()), names.end());
    }
    return names;
}

}  // namespace visualizer::legacy
