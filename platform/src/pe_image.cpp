// PE32 DLLs: checked, mapped with their sections' protections, relocated, and bound to
// the platform's functions, as the device's loader does it.
//
// Every offset, size and RVA the file states is checked before it is used, and the whole
// image is built (relocations applied, imports bound, exports read) in memory that cannot
// execute; only then do the sections get their protections. So a damaged or foreign file
// is refused with its reason and nothing of it ever runs.
//
// Only the 32-bit build runs the code: a 64-bit process cannot call 32-bit x86 code, so
// there a DLL passes the same checks and is then refused.
#include "pe_image.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "internal.h"
#include "pe_format.h"

namespace ceplat {
namespace {

// Error codes reported through *error, next to the platform's own ERROR_ constants; most refusals
// below use kErrorBadExeFormat through Malformed.
constexpr DWORD kErrorBadExeFormat = 193;
constexpr DWORD kErrorMachineMismatch = 216;
// Far above any driver; a bound keeps a damaged size from asking for all memory.
constexpr size_t kMaxFileSize = 64u << 20;
constexpr uint32_t kMaxImageSize = 256u << 20;
// The longest text TextInImage accepts by default, for imported DLL names, import names and export
// names.
constexpr size_t kMaxExportName = 4096;
#if defined(__i386__)
// Decides whether bound addresses are written into the image and whether Runnable lets the image
// through.
constexpr bool kCanRun = true;
#else
constexpr bool kCanRun = false;
#endif

// Formats offsets, sizes and fields for the refusal reasons; for example, 0x3C becomes "0x3C".
std::string Hex(uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%X", value);
    return text;
}

// Appends the file to *bytes in 64 KiB reads. Reading stops once the bytes held pass kMaxFileSize,
// so a huge file is never read whole. The result is true only when the last read() returned 0 (end
// of file); an open or read error gives false.
bool ReadWholeFile(const std::string& path, std::vector<uint8_t>* bytes) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    uint8_t chunk[65536];
    ssize_t n;
    while ((n = read(fd, chunk, sizeof chunk)) > 0 && bytes->size() <= kMaxFileSize)
        bytes->insert(bytes->end(), chunk, chunk + n);
    close(fd);
    return n == 0;
}

// Read once and cached, because Protect needs it for every image.
size_t PageSize() {
    static const size_t size = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    return size;
}

// Memory for an image of `size` bytes, readable and writable. It lives in a memory file
// named after the DLL, so the process's memory map names the DLL as it names an ELF
// module (for a debugger, a profiler, or a test that reads /proc/self/maps).
void* MapImageMemory(const std::string& path, size_t size) {
    // Keeps the last 240 characters, the end of the path, which carries the DLL's file name.
    constexpr size_t kMaxName = 240;  // the host refuses longer memory file names
    std::string name = path.size() > kMaxName ? path.substr(path.size() - kMaxName) : path;
    int fd = memfd_create(name.c_str(), MFD_CLOEXEC);
    // Once mapped, the mapping keeps the memory file alive, so the descriptor can be closed at
    // once. On success `base` is either an address or MAP_FAILED, which the caller checks.
    if (fd >= 0 && ftruncate(fd, static_cast<off_t>(size)) == 0) {
        void* base = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        close(fd);
        return base;
    }
    if (fd >= 0) close(fd);
    // Without a memory file, anonymous memory serves the same purpose, only unnamed in the memory
    // map. Both kinds read as zeros wherever nothing is copied in.
    return mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
}

// Section names fill eight bytes and carry no terminator when all eight are used, hence strnlen.
std::string SectionName(const pe::SectionHeader& section) {
    return std::string(section.name, strnlen(section.name, sizeof section.name));
}

}  // namespace

// Builds one image; each step answers false after recording why.
class PeBuilder {
public:
    // Holds references to Map's path and file, so it lives only inside Map. Reason and error are
    // written only on failure.
    PeBuilder(const std::string& path, const std::vector<uint8_t>& file, std::string* reason, DWORD* error)
        : path_(path), file_(file), reason_(reason), error_(error) {}

    // The steps run in this order and stop at the first false. Protect comes last, so the image
    // stays writable and non-executable until every check has passed. In the 64-bit build Runnable
    // refuses, so Protect is never reached.
    bool Build(PeImage& image) {
        return ReadHeaders() && MapSections(image) && Relocate(image) && BindImports(image) &&
               ReadExports(image) && CheckNoThreadLocalStorage() && Runnable() && Protect(image);
    }

private:
    // Records the last reason and code; every caller returns its result at once, so only one
    // failure is ever recorded.
    bool Fail(DWORD error, std::string why) {
        *reason_ = std::move(why);
        *error_ = error;
        return false;
    }
    bool Malformed(std::string why) { return Fail(kErrorBadExeFormat, std::move(why)); }

    template <class T>
    bool FromFile(uint64_t offset, T* out) const {
        // The first test keeps `file_.size() - offset` from wrapping. For a 100-byte file, offset
        // 98 and a 4-byte T: 4 > 2, so the read is refused.
        if (offset > file_.size() || sizeof(T) > file_.size() - offset) return false;
        std::memcpy(out, file_.data() + offset, sizeof(T));
        return true;
    }
    // The same overflow-free test against the image: rva 0x2000 with size 0 passes for a
    // 0x2000-byte image, while rva 0x1FFF with size 4 does not.
    bool InImage(uint64_t rva, uint64_t size) const { return rva <= size_ && size <= size_ - rva; }
    template <class T>
    bool FromImage(uint64_t rva, T* out) const {
        if (!InImage(rva, sizeof(T))) return false;
        std::memcpy(out, base_ + rva, sizeof(T));
        return true;
    }
    // A text in the image, which must end inside it.
    bool TextInImage(uint32_t rva, std::string* out, size_t limit = kMaxExportName) const {
        // Scans at most limit + 1 bytes and never past the image's end. With size_ 0x2000, rva
        // 0x1FFE and limit 4096: room = min(2, 4097) = 2. If neither byte is NUL, length == room
        // and the text is refused.
        if (rva >= size_) return false;
        size_t room = std::min<size_t>(size_ - rva, limit + 1);
        const char* start = reinterpret_cast<const char*>(base_ + rva);
        size_t length = strnlen(start, room);
        if (length == room) return false;
        out->assign(start, length);
        return true;
    }
    // A directory beyond numberOfRvaAndSizes reads as zero, which each step treats as absent.
    pe::DataDirectory Directory(pe::Directory which) const {
        pe::DataDirectory directory{};
        if (which < optional_.numberOfRvaAndSizes) directory = directories_[which];
        return directory;
    }

    bool ReadHeaders();
    bool MapSections(PeImage& image);
    bool Relocate(PeImage& image);
    bool BindImports(PeImage& image);
    bool ReadExports(PeImage& image);
    bool CheckNoThreadLocalStorage();
    bool Runnable();
    bool Protect(PeImage& image);

    const std::string& path_;
    const std::vector<uint8_t>& file_;
    std::string* reason_;
    DWORD* error_;
    pe::FileHeader header_{};
    pe::OptionalHeader32 optional_{};
    // Copies of the header's data directories, numberOfRvaAndSizes of them, read by ReadHeaders.
    std::vector<pe::DataDirectory> directories_;
    std::vector<pe::SectionHeader> sections_;
    // The image memory, owned by the PeImage (whose destructor unmaps it); the builder only writes
    // through it. size_ stays 0 until MapSections, so InImage refuses everything before then.
    uint8_t* base_ = nullptr;
    uint32_t size_ = 0;
};

// Walks from the DOS header to the PE signature, then the file header, optional header, data
// directories and section table. Each read is bounds-checked by FromFile, and every failure gives
// a reason naming what was out of place.
bool PeBuilder::ReadHeaders() {
    uint16_t magic = 0;
    uint32_t peOffset = 0;
    if (!FromFile(0, &magic) || magic != pe::kDosMagic) return Malformed("not a PE file (no MZ header)");
    if (!FromFile(pe::kDosNewHeaderOffset, &peOffset)) return Malformed("truncated inside its DOS header");
    uint32_t signature = 0;
    if (!FromFile(peOffset, &signature)) return Malformed("its PE header (at " + Hex(peOffset) + ") lies outside the file");
    if (signature != pe::kSignature) return Malformed("no PE signature at " + Hex(peOffset));
    // The 64-bit sum keeps a peOffset near 4 GiB from wrapping.
    if (!FromFile(uint64_t{peOffset} + 4, &header_)) return Malformed("truncated inside its file header");
    uint64_t optionalOffset = uint64_t{peOffset} + 4 + sizeof header_;
    uint16_t optionalMagic = 0;
    if (!FromFile(optionalOffset, &optionalMagic)) return Malformed("truncated before its optional header");
    if (optionalMagic == pe::kOptionalMagicPe32Plus)
        return Malformed("a 64-bit (PE32+) file; the device runs 32-bit x86 code");
    if (optionalMagic != pe::kOptionalMagicPe32) return Malformed("unknown optional header " + Hex(optionalMagic));
    if (header_.machine != pe::kMachineI386)
        return Fail(kErrorMachineMismatch, "built for another processor (machine " + Hex(header_.machine) + "), not x86");
    if (!(header_.characteristics & pe::kFileDll)) return Malformed("an executable, not a DLL");
    if (!(header_.characteristics & pe::kFileExecutableImage)) return Malformed("not marked as an executable image");
    // sizeOfOptionalHeader is at least sizeof optional_ past this point, so the subtraction below
    // cannot wrap.
    if (header_.sizeOfOptionalHeader < sizeof optional_ || !FromFile(optionalOffset, &optional_))
        return Malformed("truncated inside its optional header");
    // For example, 16 directories need 128 bytes, which with the 96-byte fixed part fits the
    // common 224-byte optional header.
    uint64_t directoryBytes = uint64_t{optional_.numberOfRvaAndSizes} * sizeof(pe::DataDirectory);
    if (directoryBytes > header_.sizeOfOptionalHeader - sizeof optional_)
        return Malformed("its data directories run past the optional header");
    directories_.resize(optional_.numberOfRvaAndSizes);
    for (size_t i = 0; i < directories_.size(); ++i) {
        if (!FromFile(optionalOffset + sizeof optional_ + i * sizeof(pe::DataDirectory), &directories_[i]))
            return Malformed("truncated inside its data directories");
    }
    // The section table follows the optional header at its declared size, not at the end of the
    // directories read.
    uint64_t sectionOffset = optionalOffset + header_.sizeOfOptionalHeader;
    sections_.resize(header_.numberOfSections);
    for (size_t i = 0; i < sections_.size(); ++i) {
        if (!FromFile(sectionOffset + i * sizeof(pe::SectionHeader), &sections_[i]))
            return Malformed("truncated inside its section table");
    }
    // Up to 65535 sections, each read checked, so headersEnd fits in 64 bits.
    uint64_t headersEnd = sectionOffset + sections_.size() * sizeof(pe::SectionHeader);
    uint32_t alignment = optional_.sectionAlignment;
    // The test x & (x - 1) clears the lowest set bit. 0x1000 gives 0; 0x1800 gives 0x1000 and is
    // refused.
    if (alignment == 0 || (alignment & (alignment - 1)) != 0)
        return Malformed("section alignment " + Hex(alignment) + " is not a power of two");
    if (optional_.sizeOfImage == 0 || optional_.sizeOfImage > kMaxImageSize)
        return Malformed("image size " + Hex(optional_.sizeOfImage) + " is out of range");
    // The headers are copied from the file into the image as one block, so they must hold the
    // tables just read and fit both the file and the image.
    if (optional_.sizeOfHeaders < headersEnd || optional_.sizeOfHeaders > file_.size() ||
        optional_.sizeOfHeaders > optional_.sizeOfImage)
        return Malformed("its headers' size " + Hex(optional_.sizeOfHeaders) + " does not fit the file and the image");
    return true;
}

// First checks every section, then maps. Sections must follow the headers in ascending address
// order, without overlap and aligned. A section with a virtualSize of 0 is sized by its raw data.
bool PeBuilder::MapSections(PeImage& image) {
    size_ = optional_.sizeOfImage;
    uint32_t end = optional_.sizeOfHeaders;  // sections follow the headers and each other
    for (const pe::SectionHeader& section : sections_) {
        uint32_t virtualSize = section.virtualSize ? section.virtualSize : section.sizeOfRawData;
        if (section.virtualAddress < end || !InImage(section.virtualAddress, virtualSize))
            return Malformed("section " + SectionName(section) + " lies outside the image or overlaps another");
        if (section.virtualAddress % optional_.sectionAlignment != 0)
            return Malformed("section " + SectionName(section) + " is not aligned to the image's section alignment");
        // Cannot wrap: InImage has just shown virtualAddress + virtualSize <= size_.
        end = section.virtualAddress + virtualSize;
        // Uninitialized sections, and sections with no raw data, take nothing from the file and
        // stay zero in the image.
        bool hasData = section.sizeOfRawData && !(section.characteristics & pe::kSectionUninitializedData);
        if (hasData && (section.pointerToRawData > file_.size() ||
                        section.sizeOfRawData > file_.size() - section.pointerToRawData))
            return Malformed("section " + SectionName(section) + " lies outside the file");
    }
    // Writable and never executable until every check has passed.
    void* base = MapImageMemory(path_, size_);
    if (base == MAP_FAILED) return Fail(ERROR_NOT_ENOUGH_MEMORY, "no memory for an image of " + Hex(size_) + " bytes");
    base_ = image.base_ = static_cast<uint8_t*>(base);
    image.size_ = size_;
    // sizeOfHeaders was checked against both the file size and the image size in ReadHeaders.
    std::memcpy(base_, file_.data(), optional_.sizeOfHeaders);
    for (const pe::SectionHeader& section : sections_) {
        if (!section.sizeOfRawData || (section.characteristics & pe::kSectionUninitializedData)) continue;
        uint32_t virtualSize = section.virtualSize ? section.virtualSize : section.sizeOfRawData;
        // Copies no more than the section's virtual size. For raw 0x400 and virtual 0x120, 0x120
        // bytes are copied. For raw 0x200 and virtual 0x800, the last 0x600 bytes stay zero.
        std::memcpy(base_ + section.virtualAddress, file_.data() + section.pointerToRawData,
                    std::min(section.sizeOfRawData, virtualSize));
    }
    return true;
}

bool PeBuilder::Relocate(PeImage&) {
    pe::DataDirectory directory = Directory(pe::kRelocationDirectory);
    if (!InImage(directory.virtualAddress, directory.size)) return Malformed("its relocation table lies outside the image");
    // Where the image will run: its address here, its own base where it cannot run.
    uint32_t loadedAt = kCanRun ? static_cast<uint32_t>(reinterpret_cast<uintptr_t>(base_)) : optional_.imageBase;
    // Unsigned arithmetic wraps, so an image loaded below its base still moves correctly. With
    // base 0x10000000 and load address 0x40000000, delta is 0x30000000, and a stored address
    // 0x10001234 becomes 0x40001234.
    uint32_t delta = loadedAt - optional_.imageBase;
    if (delta != 0 && directory.size == 0)
        return Malformed("has no relocations, so it cannot run away from its base address " + Hex(optional_.imageBase));
    uint32_t offset = 0;
    // Blocks follow each other. Each block states its own size, header included, and is checked to
    // lie wholly inside the directory before its entries are read.
    while (offset < directory.size) {
        pe::RelocationBlock block{};
        if (directory.size - offset < sizeof block || !FromImage(directory.virtualAddress + offset, &block) ||
            block.blockSize < sizeof block || block.blockSize % 2 || block.blockSize > directory.size - offset)
            return Malformed("relocation block at " + Hex(directory.virtualAddress + offset) + " is damaged");
        for (uint32_t at = sizeof block; at < block.blockSize; at += 2) {
            uint16_t entry = 0;
            // Cannot fail: the block's bounds were checked just above.
            FromImage(directory.virtualAddress + offset + at, &entry);
            uint16_t type = entry >> pe::kRelocationTypeShift;
            if (type == pe::kRelocationAbsolute) continue;
            // The top four bits give the type and the low twelve give the offset in the page.
            // Entry 0x3ABC in a block at page 0x1000 is type 3 at 0x1ABC.
            uint64_t target = uint64_t{block.pageRva} + (entry & pe::kRelocationOffsetMask);
            if (type != pe::kRelocationHighLow) return Malformed("relocation type " + std::to_string(type) + " is not x86's");
            if (!InImage(target, 4)) return Malformed("relocation at " + Hex(static_cast<uint32_t>(target)) + " lies outside the image");
            uint32_t value = 0;
            FromImage(target, &value);
            value += delta;
            std::memcpy(base_ + target, &value, sizeof value);
        }
        offset += block.blockSize;
    }
    return true;
}

// Walks the descriptors, then each DLL's lookup list, matching names or ordinals against the
// platform's table. Every missing import is collected, so the refusal names all of them rather
// than only the first.
bool PeBuilder::BindImports(PeImage&) {
    pe::DataDirectory directory = Directory(pe::kImportDirectory);
    if (directory.size == 0) return true;
    std::string missing;
    DWORD missingError = ERROR_PROC_NOT_FOUND;
    for (uint32_t rva = directory.virtualAddress;; rva += sizeof(pe::ImportDescriptor)) {
        pe::ImportDescriptor descriptor{};
        if (!FromImage(rva, &descriptor)) return Malformed("its import table runs past the image");
        // A descriptor with no name and no address table ends the list.
        if (descriptor.name == 0 && descriptor.firstThunk == 0) break;
        std::string dll;
        if (!TextInImage(descriptor.name, &dll)) return Malformed("an imported DLL's name at " + Hex(descriptor.name) + " runs past the image");
        // Without a separate lookup table, the address table is read for the names it holds before
        // it is overwritten.
        uint32_t lookup = descriptor.originalFirstThunk ? descriptor.originalFirstThunk : descriptor.firstThunk;
        for (uint32_t i = 0;; ++i) {
            uint32_t entry = 0;
            // Every lookup entry and its address-table slot are both checked, so the write below
            // stays inside the image.
            if (!FromImage(uint64_t{lookup} + 4ull * i, &entry) || !InImage(uint64_t{descriptor.firstThunk} + 4ull * i, 4))
                return Malformed("the import list of " + dll + " runs past the image");
            if (entry == 0) break;
            const PlatformExport* found = nullptr;
            std::string what;
            // In kExports every entry's ordinal is 0, which FindPlatformExportByOrdinal refuses,
            // so an import by ordinal is reported as missing.
            if (entry & pe::kImportByOrdinal) {
                auto ordinal = static_cast<uint16_t>(entry);
                found = FindPlatformExportByOrdinal(dll, ordinal);
                what = "ordinal " + std::to_string(ordinal);
            } else {
                // A hint (which the platform does not need) precedes the name.
                if (!TextInImage(entry + 2, &what))
                    return Malformed("an import name of " + dll + " at " + Hex(entry) + " has no terminator in the image");
                found = FindPlatformExport(dll, what);
            }
            if (!found) {
                // Once any import comes from a DLL the platform does not provide, the whole
                // failure is reported as a missing module rather than a missing function.
                if (!PlatformProvidesDll(dll)) missingError = ERROR_MOD_NOT_FOUND;
                missing += (missing.empty() ? "" : ", ") + what + " from " + dll;
                continue;
            }
            auto address = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(found->address));
            // A 64-bit address does not fit the 32-bit slot. Without kCanRun the match is still
            // checked, but nothing is written.
            if (kCanRun) std::memcpy(base_ + descriptor.firstThunk + 4ull * i, &address, sizeof address);
        }
    }
    if (!missing.empty()) return Fail(missingError, "imports what the platform does not provide: " + missing);
    return true;
}

// Reads the export table into the PeImage: the address table indexed by ordinal minus base, and
// the name list pointing into it. A slot of 0 means no export at that ordinal.
bool PeBuilder::ReadExports(PeImage& image) {
    pe::DataDirectory directory = Directory(pe::kExportDirectory);
    if (directory.size == 0) return true;
    pe::ExportDirectory exports{};
    if (!InImage(directory.virtualAddress, directory.size) || !FromImage(directory.virtualAddress, &exports))
        return Malformed("its export table lies outside the image");
    // The cap covers every index a 16-bit name ordinal can hold. The byte counts are computed in
    // 64 bits, so a huge count cannot wrap past InImage.
    if (exports.numberOfFunctions > 0x10000 || exports.numberOfNames > exports.numberOfFunctions ||
        !InImage(exports.addressOfFunctions, 4ull * exports.numberOfFunctions) ||
        !InImage(exports.addressOfNames, 4ull * exports.numberOfNames) ||
        !InImage(exports.addressOfNameOrdinals, 2ull * exports.numberOfNames))
        return Malformed("its export table's lists lie outside the image");
    image.ordinalBase_ = exports.base;
    image.functions_.resize(exports.numberOfFunctions);
    for (uint32_t i = 0; i < exports.numberOfFunctions; ++i) {
        uint32_t rva = 0;
        FromImage(exports.addressOfFunctions + 4ull * i, &rva);
        // An export inside the export table forwards to another DLL, which no DLL here does.
        bool forwarded = rva >= directory.virtualAddress && rva - directory.virtualAddress < directory.size;
        // A slot that points past the image is refused; 0 and forwarded slots are kept as 0.
        if (rva != 0 && !forwarded && rva >= size_) return Malformed("export " + std::to_string(exports.base + i) + " lies outside the image");
        image.functions_[i] = forwarded ? 0 : rva;
    }
    for (uint32_t i = 0; i < exports.numberOfNames; ++i) {
        uint32_t nameRva = 0;
        uint16_t index = 0;
        FromImage(exports.addressOfNames + 4ull * i, &nameRva);
        FromImage(exports.addressOfNameOrdinals + 2ull * i, &index);
        std::string name;
        if (!TextInImage(nameRva, &name)) return Malformed("an export name at " + Hex(nameRva) + " has no terminator in the image");
        // A name's index must be within the address table, or Export would read past functions_.
        if (index >= exports.numberOfFunctions) return Malformed("export " + name + " names no entry of the address table");
        image.names_.push_back({std::move(name), index});
    }
    return true;
}

bool PeBuilder::CheckNoThreadLocalStorage() {
    // The device's loader gives DLLs no implicit thread-local storage; nothing here may need it.
    if (Directory(pe::kTlsDirectory).size != 0) return Malformed("uses implicit thread-local storage, which DLLs cannot");
    return true;
}

bool PeBuilder::Runnable() {
    // An entry point of 0 means the DLL has none; Entry then answers nullptr.
    if (optional_.addressOfEntryPoint != 0 && optional_.addressOfEntryPoint >= size_)
        return Malformed("its entry point " + Hex(optional_.addressOfEntryPoint) + " lies outside the image");
    // Refused only after every other check, so a 64-bit build still reports what else is wrong
    // with the file.
    if (!kCanRun) return Malformed("a PE32 DLL runs only in the 32-bit build");
    return true;
}

bool PeBuilder::Protect(PeImage& image) {
    image.entryRva_ = optional_.addressOfEntryPoint;
    size_t page = PageSize();
    // Sections that share a page cannot have protections of their own: such an image
    // keeps one protection for all of it.
    if (optional_.sectionAlignment % page != 0) {
        // With sections aligned below the page size, the whole image becomes readable, writable
        // and executable. For example, a 0x200 alignment on 4096-byte pages takes this path.
        if (mprotect(base_, size_, PROT_READ | PROT_WRITE | PROT_EXEC) != 0)
            return Fail(ERROR_NOT_ENOUGH_MEMORY, "its pages cannot be made executable");
        return true;
    }
    // Headers and any gaps between sections stay read-only; each section then gets the protections
    // its flags ask for.
    mprotect(base_, size_, PROT_READ);
    for (const pe::SectionHeader& section : sections_) {
        uint32_t virtualSize = section.virtualSize ? section.virtualSize : section.sizeOfRawData;
        if (virtualSize == 0) continue;
        int protection = PROT_NONE;
        if (section.characteristics & pe::kSectionRead) protection |= PROT_READ;
        if (section.characteristics & pe::kSectionWrite) protection |= PROT_WRITE;
        if (section.characteristics & pe::kSectionExecute) protection |= PROT_EXEC;
        // Rounded up to whole pages: a virtual size of 0x1234 gives 0x2000. It is then clipped to
        // the image's end, which mprotect would otherwise pass.
        size_t length = (virtualSize + page - 1) / page * page;
        if (mprotect(base_ + section.virtualAddress, std::min<size_t>(length, size_ - section.virtualAddress), protection) != 0)
            return Fail(ERROR_NOT_ENOUGH_MEMORY, "section " + SectionName(section) + " cannot get its protection");
    }
    return true;
}

// Looks only at the first two bytes, "MZ"; Map makes every other check.
bool IsPeFile(const std::string& path) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    uint8_t magic[2] = {};
    bool pe = read(fd, magic, sizeof magic) == sizeof magic && magic[0] == 'M' && magic[1] == 'Z';
    close(fd);
    return pe;
}

// Reads the file, then builds it. On failure, *reason and *error say why and the result is null.
std::unique_ptr<PeImage> PeImage::Map(const std::string& path, std::string* reason, DWORD* error) {
    std::vector<uint8_t> file;
    if (!ReadWholeFile(path, &file)) {
        *reason = "cannot be read";
        *error = ERROR_ACCESS_DENIED;
        return nullptr;
    }
    // Reached when ReadWholeFile returned true with more than kMaxFileSize bytes held.
    if (file.size() > kMaxFileSize) {
        *reason = "larger than any DLL the device loads";
        *error = kErrorBadExeFormat;
        return nullptr;
    }
    std::unique_ptr<PeImage> image(new PeImage);
    PeBuilder builder(path, file, reason, error);
    // base_ is set on the image as soon as MapSections maps it, so a failure in any later step
    // still releases the memory.
    if (!builder.Build(*image)) return nullptr;  // the destructor unmaps what was mapped
    return image;
}

PeImage::~PeImage() {
    if (base_) munmap(base_, size_);
}

// Answers nullptr for a DLL with no entry point (an RVA of 0).
void* PeImage::Entry() const { return entryRva_ ? base_ + entryRva_ : nullptr; }

void* PeImage::Export(std::string_view name) const {
    // A linear search; the first export with the name wins, and a forwarded export answers
    // nullptr.
    for (const Export_& entry : names_) {
        if (entry.name == name) return functions_[entry.index] ? base_ + functions_[entry.index] : nullptr;
    }
    return nullptr;
}

void* PeImage::Export(uint32_t ordinal) const {
    // Ordinal 5 with base 1 reads slot 4. An ordinal below the base, or past the table, answers
    // nullptr.
    if (ordinal < ordinalBase_ || ordinal - ordinalBase_ >= functions_.size()) return nullptr;
    uint32_t rva = functions_[ordinal - ordinalBase_];
    return rva ? base_ + rva : nullptr;
}

}  // namespace ceplat
