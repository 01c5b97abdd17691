/*
 * Chooses the transport class for a destination by looking up its kind in a compile-time table and
 * calling the factory in the matching row. UnavailableTransport is the fallback, and it answers
 * each call at once without contacting anything.
 */
#include "app/services/transport/build_transport.h"

#include "app/services/transport/drive/drive_transport.h"
#include "app/services/transport/dropbox/dropbox_transport.h"
#include "app/services/transport/ftp/ftp_transport.h"
#include "app/services/transport/local_folder_transport.h"
#include "app/services/transport/sftp/sftp_transport.h"
#include "app/services/transport/peer/peer_transport.h"
#include "app/services/transport/s3/s3_transport.h"
#include "app/services/transport/webdav/webdav_transport.h"

#include <array>

namespace mv {
namespace {

using Factory = std::unique_ptr<Transport> (*)(const TransferTarget &);

// Gives each transport class a plain function whose address fits `Factory`, which a constructor
// cannot offer. T must be constructible from a TransferTarget alone.
template <typename T> std::unique_ptr<Transport> make(const TransferTarget &target) {
    return std::make_unique<T>(target);
}

struct TransportRow {
    TargetKind kind;
    Factory factory;
};

// One row per kind. A kind whose transport is not built yet gets UnavailableTransport.
constexpr std::array<TransportRow, 9> kTransports{{
    {TargetKind::peer, &make<PeerTransport>},
    {TargetKind::computer, &make<PeerTransport>},
    {TargetKind::ftp, &make<FtpTransport>},
    {TargetKind::sftp, &make<SftpTransport>},
    {TargetKind::webdav, &make<WebdavTransport>},
    {TargetKind::s3, &make<S3Transport>},
    {TargetKind::dropbox, &make<DropboxTransport>},
    {TargetKind::drive, &make<DriveTransport>},
    {TargetKind::localFolder, &make<LocalFolderTransport>},
}};

// A new TargetKind value stops the build until a row is added and the array size raised. Only the
// counts are compared: a repeated kind would still pass, and buildTransport would use its first
// row.
static_assert(kTransports.size() == enumCount<TargetKind>(), "one row per destination kind");

} // namespace

std::unique_ptr<Transport> buildTransport(const TransferTarget &target) {
    for (const TransportRow &row : kTransports) {
        if (row.kind == target.kind())
            return row.factory(target);
    }
    // Reached only when no row carries the kind, so callers get a working object rather than null.
    return std::make_unique<UnavailableTransport>(target);
}

QString UnavailableTransport::message() const {
    return QStringLiteral("%1 destinations are not available yet").arg(label(target().kind()));
}

QCoro::Task<Result<void>> UnavailableTransport::connect() { co_return Err{message()}; }

QCoro::Task<Result<QString>> UnavailableTransport::test() { co_return Err{message()}; }

QCoro::Task<bool> UnavailableTransport::exists(QString) { co_return false; }

QCoro::Task<Result<QString>> UnavailableTransport::upload(UploadRequest, ProgressCallback) {
    // Fails with an error result rather than an exception, like connect and test, but with a fixed
    // text that does not name the kind.
    co_return Err{QStringLiteral("Not connected")};
}

QCoro::Task<std::optional<VerifyResult>> UnavailableTransport::verify(QString, QString, VerifyInput) {
    co_return std::nullopt;
}

QCoro::Task<> UnavailableTransport::close() { co_return; }

} // namespace mv
