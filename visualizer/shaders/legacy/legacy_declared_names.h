#pragma once

#include <cstddef>
#include <string>
#include <vector>

// The declaration scan the legacy passes share: which names a text declares with a type.
namespace visualizer::legacy {

// How a pass reads "T a, b = f(x, y), c;": which declarators count, what separates the
// words, and which names it leaves out. An occurrence of T right after an identifier
// byte ("myfloat3 a") declares nothing.
struct DeclarationScan {
    std::string type;             // T, without the blank after it
    bool everyDeclarator = true;  // every name of a list, or only the first
    bool tabsAreBlanks = false;   // tabs separate words as spaces do
    size_t shortest = 1;          // shorter names are left out
    std::vector<std::string> refused;
    bool sorted = false;  // sorted and unique, else in the order found
};

// The scan most late fixes use: tabs are blanks, names of two bytes or more, neither T
// nor "const".
DeclarationScan typedScan(const std::string& type, bool everyDeclarator = true);

// Every name declared float3 (tabs are blanks, not "float3" or "const"), sorted.
DeclarationScan float3Scan();

// Names declared in `scanned` (the second text, "\n", then the rewritten text).
std::vector<std::string> collectDeclaredNames(const std::string& scanned,
                                              const DeclarationScan& scan);

}  // namespace visualizer::legacy
