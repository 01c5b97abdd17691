/*
 * Locates the folder of the binary that contains this code, and opens shared libraries after
 * checking them. openModule first runs sharedObjectProblem, which reads the ELF header and program
 * headers and describes the first problem it meets, or returns an empty string; dlopen is called
 * only when that string is empty. The folder is worked out once and reused.
 */
#include "engine/private_libraries.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <dlfcn.h>

namespace mv {

QString privateLibraryFolder() {
    static const QString folder = [] {
        // dladdr reports the file that holds this function's own code: the shared library if it
        // was built into one, otherwise the program.
        Dl_info info{};
        if (::dladdr(reinterpret_cast<void *>(&privateLibraryFolder), &info) == 0 || !info.dli_fname)
            return QString();
        return QDir::cleanPath(QFileInfo(QFile::decodeName(info.dli_fname)).absolutePath());
    }();
    return folder;
}

QString privateLibraryFile(const QString &name) {
    return privateLibraryFolder() + QLatin1Char('/') + name;
}

} // namespace mv

#include <dlfcn.h>
#include <elf.h>

#include <cstring>

namespace mv {

namespace {

#if defined(__x86_64__)
constexpr Elf64_Half kMachine = EM_X86_64;
#elif defined(__aarch64__)
constexpr Elf64_Half kMachine = EM_AARCH64;
#elif defined(__riscv)
constexpr Elf64_Half kMachine = EM_RISCV;
#else
#error "set the ELF machine of this architecture"
#endif
static_assert(sizeof(void *) == 8, "the module check reads 64-bit ELF files");

// Subtracts instead of adding, since offset + length from a damaged file can wrap around. With
// size 100, offset 90 and length 20, the test 20 <= 10 fails. Checking the offset first keeps size
// - offset from wrapping.
bool within(quint64 offset, quint64 length, quint64 size) {
    return offset <= size && length <= size - offset;
}

} // namespace

QString sharedObjectProblem(const QString &path) {
    QFile file(path);
    if (!file.exists())
        return QStringLiteral("the file is missing");
    if (!file.open(QIODevice::ReadOnly))
        return QStringLiteral("the file cannot be read (%1)").arg(file.errorString());
    const quint64 size = static_cast<quint64>(file.size());
    Elf64_Ehdr header{};
    if (file.read(reinterpret_cast<char *>(&header), sizeof header) != qint64(sizeof header) ||
        std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0)
        return QStringLiteral("the file is not a shared library (%1 bytes)").arg(size);
    if (header.e_ident[EI_CLASS] != ELFCLASS64 || header.e_ident[EI_DATA] != ELFDATA2LSB ||
        header.e_machine != kMachine)
        return QStringLiteral("the library is built for another kind of machine");
    if (header.e_type != ET_DYN)
        return QStringLiteral("the file is not a shared library");
    // Ten 56-byte entries at offset 64 need a file of at least 624 bytes. PN_XNUM marks a count
    // that is stored elsewhere, which is refused.
    if (header.e_phentsize != sizeof(Elf64_Phdr) || header.e_phnum == 0 || header.e_phnum >= PN_XNUM ||
        !within(header.e_phoff, quint64(header.e_phnum) * sizeof(Elf64_Phdr), size))
        return QStringLiteral("the file is cut short or damaged: its program headers are not all in its %1 bytes")
            .arg(size);
    if (!file.seek(qint64(header.e_phoff)))
        return QStringLiteral("the file cannot be read (%1)").arg(file.errorString());
    for (int i = 0; i < header.e_phnum; ++i) {
        Elf64_Phdr segment{};
        if (file.read(reinterpret_cast<char *>(&segment), sizeof segment) != qint64(sizeof segment))
            return QStringLiteral("the file cannot be read (%1)").arg(file.errorString());
        const bool mapped = segment.p_type == PT_LOAD || segment.p_type == PT_DYNAMIC ||
                            segment.p_type == PT_INTERP || segment.p_type == PT_NOTE;
        // Touching a mapped page beyond the end of the file raises SIGBUS instead of returning an
        // error, so a truncated library has to stop here. A segment of 200 bytes at offset 4000 in
        // a 4096-byte file is reported as needing 4200.
        if (mapped && !within(segment.p_offset, segment.p_filesz, size))
            return QStringLiteral("the file is cut short: %1 bytes where its parts need %2")
                .arg(size)
                .arg(segment.p_offset + segment.p_filesz);
    }
    return QString();
}

// `why` may be null and is written only on failure. The caller owns the returned handle.
void *openModule(const QString &path, QString *why) {
    if (QString problem = sharedObjectProblem(path); !problem.isEmpty()) {
        if (why)
            *why = std::move(problem);
        return nullptr;
    }
    // RTLD_NOW makes unresolved functions fail here, not at their first call; RTLD_LOCAL keeps the
    // module's symbols out of the lookup for libraries loaded later.
    void *handle = ::dlopen(QFile::encodeName(path).constData(), RTLD_NOW | RTLD_LOCAL);
    if (!handle && why) {
        const char *error = ::dlerror();
        *why = error ? QString::fromLocal8Bit(error) : QStringLiteral("it could not be opened");
    }
    return handle;
}

} // namespace mv
