#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace brivel {

// One executable image mapped into this process: the program, a shared library or the vDSO.
struct LoadedModule {
    std::string path;          // the file it was loaded from (the vDSO's soname)
    std::uint64_t address = 0; // where its first loadable segment starts
    std::uint64_t size = 0;    // from that start to the end of its last loadable segment
    std::string buildId;       // the GNU build id in lower-case hex; empty when it has none
};

// The images mapped now, the program first. Not for a signal handler: it takes the loader's lock
// and allocates.
std::vector<LoadedModule> loadedModules();

// Counts of loads and unloads so far; a change means the list above changed. Cheap.
struct ModuleGeneration {
    unsigned long long adds = 0;
    unsigned long long subs = 0;
    bool operator==(const ModuleGeneration&) const = default;
};
ModuleGeneration moduleGeneration();

// The crash-report service's identifier of an ELF image's debug file: the build id's first 16
// bytes (zero-padded) as a GUID whose first three fields are read little-endian.
std::string debugIdFromBuildId(const std::string& buildIdHex);

}  // namespace brivel
