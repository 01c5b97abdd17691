#include "app/blake3_ffi/blake3.h"

#include "app/core/errors.h"
#include "blake3/mv_blake3.h"

#include <QCoro/QCoroFuture>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QtConcurrent/QtConcurrentRun>

#include <cerrno>
#include <cstdlib>
#include <new>

#include <dlfcn.h>

#ifndef MV_PRIVATE_LIBDIR
#define MV_PRIVATE_LIBDIR "lib/murnavelle"
#endif

namespace mv {

namespace {

const QString kReadError = QStringLiteral("Could not read the file to check it");
const QString kDigestFormat = QStringLiteral("A BLAKE3 digest is 64 hex characters");

struct Api {
    mv_blake3_hasher_size_fn hasherSize = nullptr;
    mv_blake3_init_fn init = nullptr;
    mv_blake3_update_fn update = nullptr;
    mv_blake3_finalize_fn finalize = nullptr;
    mv_blake3_hash_file_fn hashFile = nullptr;
    mv_blake3_version_fn version = nullptr;
};

struct Binding {
    Api api;
    QString error; // empty when bound
};

// The file of the module this code was linked into.
QString ownModuleFile() {
    Dl_info info{};
    if (::dladdr(reinterpret_cast<void *>(&ownModuleFile), &info) == 0 || info.dli_fname == nullptr)
        return {};
    QString file = QFile::decodeName(info.dli_fname);
    // The main program may be named as it was started, relative to a working
    // directory that has changed since; the kernel knows its real path.
    if (!QFileInfo(file).isAbsolute())
        file = QFileInfo(QStringLiteral("/proc/self/exe")).symLinkTarget();
    return file;
}

Binding bind() {
    Binding b;
    const QString module = ownModuleFile();
    if (module.isEmpty()) {
        b.error = QStringLiteral("Could not load the BLAKE3 library: App's own file is unknown");
        return b;
    }
    QString path;
    const QStringList candidates = Blake3::libraryCandidates(module);
    for (const QString &candidate : candidates)
        if (QFileInfo::exists(candidate)) {
            path = candidate;
            break;
        }
    if (path.isEmpty()) {
        b.error = QStringLiteral("Could not load the BLAKE3 library: %1 not found in %2")
                      .arg(QLatin1String(Blake3::kLibraryName), candidates.join(QStringLiteral(", ")));
        return b;
    }
    // Never unloaded: the library's hashing threads live in it.
    void *handle = ::dlopen(QFile::encodeName(path).constData(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
    if (handle == nullptr) {
        b.error = QStringLiteral("Could not load the BLAKE3 library: %1").arg(QString::fromLocal8Bit(::dlerror()));
        return b;
    }
    QStringList missing;
    auto resolve = [&](auto &fn, const char *name) {
        fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(::dlsym(handle, name));
        if (fn == nullptr)
            missing << QLatin1String(name);
    };
    resolve(b.api.hasherSize, "mv_blake3_hasher_size");
    resolve(b.api.init, "mv_blake3_init");
    resolve(b.api.update, "mv_blake3_update");
    resolve(b.api.finalize, "mv_blake3_finalize");
    resolve(b.api.hashFile, "mv_blake3_hash_file");
    resolve(b.api.version, "mv_blake3_version");
    if (!missing.isEmpty())
        b.error = QStringLiteral("Could not load the BLAKE3 library: %1 lacks %2")
                      .arg(path, missing.join(QStringLiteral(", ")));
    return b;
}

// Bound once per process (thread-safe static initialisation); a failure is kept and
// thrown to every caller.
const Api &api() {
    static const Binding binding = bind();
    if (!binding.error.isEmpty())
        throw Blake3LibraryError(binding.error.toStdString());
    return binding.api;
}

int hexValue(QChar c) {
    const char16_t u = c.unicode();
    if (u >= '0' && u <= '9')
        return u - '0';
    if (u >= 'a' && u <= 'f')
        return u - 'a' + 10;
    if (u >= 'A' && u <= 'F')
        return u - 'A' + 10;
    return -1;
}

struct NativeAnswer {
    int rc = 0;
    Blake3Digest::Bytes digest{};
    std::int64_t size = 0;
};

NativeAnswer hashNative(mv_blake3_hash_file_fn hashFile, const QByteArray &path) {
    NativeAnswer r;
    r.rc = hashFile(path.constData(), r.digest.data(), &r.size, 1);
    return r;
}

} // namespace

QString Blake3Digest::hex() const {
    static const char digits[] = "0123456789abcdef";
    QString text(kSize * 2, Qt::Uninitialized);
    for (int i = 0; i < kSize; ++i) {
        text[2 * i] = QLatin1Char(digits[m_bytes[i] >> 4]);
        text[2 * i + 1] = QLatin1Char(digits[m_bytes[i] & 15]);
    }
    return text;
}

Blake3Digest Blake3Digest::parse(const QString &text) {
    if (text.size() != kSize * 2)
        throw FormatError(kDigestFormat, text);
    Bytes bytes;
    for (int i = 0; i < kSize; ++i) {
        const int hi = hexValue(text[2 * i]);
        const int lo = hexValue(text[2 * i + 1]);
        if (hi < 0 || lo < 0)
            throw FormatError(kDigestFormat, text);
        bytes[i] = std::uint8_t(hi << 4 | lo);
    }
    return Blake3Digest(bytes);
}

Blake3Hasher::Blake3Hasher() {
    const Api &a = api();
    m_state = std::malloc(a.hasherSize());
    if (m_state == nullptr)
        throw std::bad_alloc();
    a.init(m_state);
}

Blake3Hasher::~Blake3Hasher() { close(); }

Blake3Hasher::Blake3Hasher(Blake3Hasher &&other) noexcept : m_state(other.m_state), m_byteCount(other.m_byteCount) {
    other.m_state = nullptr;
}

Blake3Hasher &Blake3Hasher::operator=(Blake3Hasher &&other) noexcept {
    if (this != &other) {
        close();
        m_state = other.m_state;
        m_byteCount = other.m_byteCount;
        other.m_state = nullptr;
    }
    return *this;
}

void Blake3Hasher::add(QByteArrayView bytes) {
    if (isClosed())
        throw StateError(QStringLiteral("Hasher is closed"));
    if (bytes.isEmpty())
        return;
    // A hasher exists only once the library is bound, so api() cannot throw here.
    api().update(m_state, reinterpret_cast<const std::uint8_t *>(bytes.data()), std::size_t(bytes.size()));
    m_byteCount += bytes.size();
}

Blake3Digest Blake3Hasher::finish() const {
    if (isClosed())
        throw StateError(QStringLiteral("Hasher is closed"));
    Blake3Digest::Bytes out;
    api().finalize(m_state, out.data());
    return Blake3Digest(out);
}

void Blake3Hasher::close() {
    std::free(m_state);
    m_state = nullptr;
}

QStringList Blake3::libraryCandidates(const QString &moduleFile) {
    // Beside App's library, in the program's private folder of the build tree and of
    // an install alike; from an executable in bin/ (or tests/bin/ of the build tree),
    // in the private folder of the same tree.
    const QDir dir = QFileInfo(moduleFile).absoluteDir();
    QStringList candidates;
    for (const QString &relative : {QStringLiteral("."), QStringLiteral("../" MV_PRIVATE_LIBDIR),
                                    QStringLiteral("../../" MV_PRIVATE_LIBDIR)}) {
        const QString candidate = QDir::cleanPath(dir.filePath(relative + QLatin1Char('/') + kLibraryName));
        if (!candidates.contains(candidate))
            candidates << candidate;
    }
    return candidates;
}

QCoro::Task<Blake3FileHash> Blake3::hashFile(QString path) {
    const Api &a = api();
    // The native side takes a NUL-terminated path: a NUL inside would name another file.
    if (path.contains(QChar(u'\0')))
        throw FileSystemError(kReadError, path, EINVAL);
    const QByteArray nativePath = QFile::encodeName(path);
    // The worker blocks while the library's own pool does the hashing; the two
    // pools never wait on themselves. The future is a named local: GCC 12 destroys
    // temporaries of a co_await expression twice.
    QFuture<NativeAnswer> future = QtConcurrent::run(hashNative, a.hashFile, nativePath);
    const NativeAnswer answer = co_await future;
    if (answer.rc != 0)
        throw FileSystemError(kReadError, path, answer.rc);
    co_return Blake3FileHash{Blake3Digest(answer.digest), answer.size};
}

Blake3FileHash Blake3::hashFileBlocking(const QString &path) {
    const Api &a = api();
    if (path.contains(QChar(u'\0')))
        throw FileSystemError(kReadError, path, EINVAL);
    const NativeAnswer answer = hashNative(a.hashFile, QFile::encodeName(path));
    if (answer.rc != 0)
        throw FileSystemError(kReadError, path, answer.rc);
    return Blake3FileHash{Blake3Digest(answer.digest), answer.size};
}

} // namespace mv
