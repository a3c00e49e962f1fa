#pragma once

#include <string>
#include <vector>

// The declaration scan the late type fixes share: which names a text declares with a type.
namespace visualizer::legacy {

enum class DeclScan {
    A,  // "float ": every declarator, spaces, not "ret", any length, in order found
    B,  // "float3 ": first declarator, spaces, not "ret", two bytes or more, in order found
    C,  // "float3 ": every declarator, blanks, not "float3"/"const", sorted and unique
    D,  // T + " ", not before "(": every declarator, blanks, not T/"const", two bytes or more
    E,  // as D, first declarator only
};

// Names declared in `scanned` (the second text, "\n", then the rewritten text).
std::vector<std::string> collectDeclaredNames(const std::string& scanned, DeclScan variant,
                                              const std::string& typeName = {});

}  // namespace visualizer::legacy
