/*
 * Starts a 1 GiB copy onto a name that already holds a good file and closes the transport in the
 * middle of it. The first, small upload runs to its end; the second is launched without waiting,
 * so the test turns the event loop itself until a partial file shows, and only then closes. The
 * cancelled upload must answer with an error, keep the earlier file and leave no partial.
 */
#include "app/core/launch.h"
#include "app/services/transport/local_folder_transport.h"

#include "mv_test/async.h"
#include "test_files.h"
#include "transport_env.h"

#include <QFile>
#include <QRandomGenerator>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace mv;

namespace {

// Writes `size` pseudo-random bytes a block at a time (1 GiB does not go through memory at once).
void writeLargeFile(const QString &path, qint64 size) {
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    QRandomGenerator gen(42);
    QByteArray block(8 * 1024 * 1024, Qt::Uninitialized);
    for (qint64 done = 0; done < size; done += block.size()) {
        gen.fillRange(reinterpret_cast<quint32 *>(block.data()), block.size() / 4);
        // The last write is cut to the bytes still missing, so a size that is no multiple of 8 MiB
        // also comes out exact.
        ASSERT_EQ(f.write(block.constData(), std::min<qint64>(block.size(), size - done)),
                  std::min<qint64>(block.size(), size - done));
    }
}

// An empty `out` means the upload is still running. Both pointers must stay valid until it is
// filled.
QCoro::Task<> uploadInto(LocalFolderTransport *transport, UploadRequest request,
                         std::optional<Result<QString>> *out) {
    QCoro::Task<Result<QString>> uploading = transport->upload(std::move(request), {});
    out->emplace(co_await uploading);
}

} // namespace

TEST(LocalFolderCancel, CloseDuringAGigabyteUpload) {
    test::TransportEnv::get();
    QTemporaryDir tmp;
    const QString big = tmp.filePath("big.mov");
    writeLargeFile(big, qint64(1) << 30);
    const QString small = tmp.filePath("small.mov");
    test::writeRandomFile(small, 5000, 7);

    LocalFolderTransport transport(test::localTarget("Videos", "CancelTest"));
    ASSERT_TRUE(test::runSync(transport.connect()).isOk());
    const QString folder = *transport.folder();
    UploadRequest request;
    request.file = small;
    request.path = "2024/clip.mov";
    std::optional<Result<QString>> first;
    test::runSync(uploadInto(&transport, request, &first));
    ASSERT_TRUE(first && first->isOk());
    const QByteArray earlier = test::readFile(folder + "/2024/clip.mov");

    request.file = big;
    std::optional<Result<QString>> result;
    launch(uploadInto(&transport, request, &result), QStringLiteral("test"));
    // A partial on disk proves that the copy has begun; closing sooner would not test a copy in
    // flight.
    ASSERT_TRUE(test::processEventsUntil([&] { return !test::partialsUnder(folder).isEmpty(); },
                                         std::chrono::seconds(30)));
    ASSERT_FALSE(result.has_value()) << "the copy ended before the close";
    test::runSync(transport.close());
    // close has waited until the worker let go of the file system.
    EXPECT_TRUE(test::partialsUnder(folder).isEmpty());
    // The launched coroutine gets its answer through the event loop, so it may still be pending
    // when close returns.
    ASSERT_TRUE(test::processEventsUntil([&] { return result.has_value(); }));
    ASSERT_TRUE(result->isErr());
    EXPECT_EQ(result->message(), "Local copy failed: Cancelled");
    EXPECT_EQ(test::readFile(folder + "/2024/clip.mov"), earlier);
    EXPECT_EQ(test::snapshot(folder).keys(), (QStringList{"2024", "2024/clip.mov"}));
    // A relative base path lies under the shared Documents folder, which `tmp` does not clean up.
    QDir(folder).removeRecursively();
}
