#pragma once

#include <string>
#include <vector>

#include "app/models/library.h"
#include "app/models/server.h"

// The engine model's rules for the account's servers and library sections.
namespace vorlind::library_rules {

// Whether `a` is listed before `b`: owned sections first; owned ones by server name, shared
// ones by source title and then server name. Texts compare byte-wise (code-point order, no
// case folding).
bool listedBefore(const Library& a, const Library& b);
// Stable: sections equal under listedBefore keep the engine's order.
void sortLibraries(std::vector<Library>& libraries);

// The service sources among the servers, in order.
std::vector<Server> serviceServersOf(const std::vector<Server>& servers);
// "<what>: 3 total, 1 service (Name)" with the service servers' names joined by ", ".
std::string serverListLogLine(const std::string& what, const std::vector<Server>& all,
                              const std::vector<Server>& service);

}  // namespace vorlind::library_rules
