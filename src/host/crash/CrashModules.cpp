/*
 * Lists the ELF images mapped into the process with dl_iterate_phdr. For each image it finds the
 * span covered by its PT_LOAD segments and reads the GNU build id from its PT_NOTE segments in
 * memory. A second callback reads only the loader's load and unload counters. debugIdFromBuildId
 * reorders build-id bytes into GUID form.
 */
#include "host/crash/CrashModules.hpp"

#include <elf.h>
#include <link.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstddef>
#include <cstring>

namespace brivel {

namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

std::string hexOf(const unsigned char* bytes, size_t count) {
    std::string out;
    out.reserve(count * 2);
    for (size_t i = 0; i < count; ++i) {
        out.push_back(kHexDigits[bytes[i] >> 4]);
        out.push_back(kHexDigits[bytes[i] & 15]);
    }
    return out;
}

// The alignment must be a power of two; alignUp(5, 4) is 8.
size_t alignUp(size_t value, size_t alignment) { return (value + alignment - 1) & ~(alignment - 1); }

// The GNU build id among the notes of one PT_NOTE segment.
std::string buildIdInNotes(const unsigned char* notes, size_t size, size_t alignment) {
    size_t offset = 0;
    while (offset + sizeof(ElfW(Nhdr)) <= size) {
        ElfW(Nhdr) header;
        std::memcpy(&header, notes + offset, sizeof header);
        const size_t nameStart = offset + sizeof header;
        const size_t descStart = nameStart + alignUp(header.n_namesz, alignment);
        const size_t next = descStart + alignUp(header.n_descsz, alignment);
        // Stops at the first note whose descriptor would run past the segment; because descStart
        // lies past the name, this also bounds the name read below.
        if (descStart > size || header.n_descsz > size - descStart) break;
        // The name "GNU" with its terminating NUL is 4 bytes.
        if (header.n_type == NT_GNU_BUILD_ID && header.n_namesz == 4 &&
            std::memcmp(notes + nameStart, "GNU", 4) == 0 && header.n_descsz > 0)
            return hexOf(notes + descStart, header.n_descsz);
        // Guards against sizes so large that the next offset wraps around.
        if (next <= offset) break;
        offset = next;
    }
    return {};
}

std::string programPath() {
    char path[PATH_MAX];
    // readlink adds no NUL, so the length returned builds the string; on failure the path is empty
    // and addModule drops the entry.
    const ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
    return length > 0 ? std::string(path, size_t(length)) : std::string();
}

int addModule(dl_phdr_info* info, size_t, void* data) {
    auto& modules = *static_cast<std::vector<LoadedModule>*>(data);
    LoadedModule module;
    // Only the first entry, when its name is empty, counts as the program.
    const bool isProgram = modules.empty() && (!info->dlpi_name || !*info->dlpi_name);
    module.path = isProgram ? programPath() : std::string(info->dlpi_name ? info->dlpi_name : "");
    ElfW(Addr) lowest = ~ElfW(Addr)(0);
    ElfW(Addr) highest = 0;
    for (ElfW(Half) i = 0; i < info->dlpi_phnum; ++i) {
        const ElfW(Phdr)& segment = info->dlpi_phdr[i];
        if (segment.p_type == PT_LOAD) {
            lowest = std::min(lowest, segment.p_vaddr);
            highest = std::max(highest, segment.p_vaddr + segment.p_memsz);
        } else if (segment.p_type == PT_NOTE && module.buildId.empty()) {
            // dlpi_addr is the load bias added to each segment's virtual address.
            const auto* notes = reinterpret_cast<const unsigned char*>(info->dlpi_addr + segment.p_vaddr);
            module.buildId = buildIdInNotes(notes, segment.p_memsz, segment.p_align == 8 ? 8 : 4);
        }
    }
    if (highest == 0) return 0;  // nothing mapped
    // Example: a bias of 0x7f0000000000 with segments spanning 0x0 to 0x5000 gives address
    // 0x7f0000000000 and size 0x5000.
    module.address = info->dlpi_addr + lowest;
    module.size = highest - lowest;
    // Unnamed images besides the program (a loader's own placeholder) say nothing useful.
    if (module.path.empty()) return 0;
    modules.push_back(std::move(module));
    return 0;
}

int readGeneration(dl_phdr_info* info, size_t size, void* data) {
    auto& generation = *static_cast<ModuleGeneration*>(data);
    // Older loaders pass a smaller struct without the counters; the generation then stays at zero.
    if (size >= offsetof(dl_phdr_info, dlpi_subs) + sizeof info->dlpi_subs) {
        generation.adds = info->dlpi_adds;
        generation.subs = info->dlpi_subs;
    }
    // A nonzero return ends dl_iterate_phdr after the first image.
    return 1;  // the counters are the same on every entry: the first is enough
}

}  // namespace

std::vector<LoadedModule> loadedModules() {
    std::vector<LoadedModule> modules;
    dl_iterate_phdr(addModule, &modules);
    return modules;
}

ModuleGeneration moduleGeneration() {
    ModuleGeneration generation;
    dl_iterate_phdr(readGeneration, &generation);
    return generation;
}

std::string debugIdFromBuildId(const std::string& buildIdHex) {
    std::string hex = buildIdHex.substr(0, 32);
    // A longer id is cut to 16 bytes and a shorter one padded with '0' digits.
    hex.resize(32, '0');
    // Byte i of the build id is hex[2i, 2i+1]; the first three GUID fields are little-endian.
    static constexpr int order[16] = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};
    std::string out;
    for (int i = 0; i < 16; ++i) {
        // The dashes give the 8-4-4-4-12 layout; "00112233445566778899aabbccddeeff" becomes
        // "33221100-5544-7766-8899-aabbccddeeff".
        if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
        out.append(hex, size_t(order[i]) * 2, 2);
    }
    return out;
}

}  // namespace brivel
