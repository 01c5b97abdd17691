/*
 * Runs runHostDownload against a HostRig whose handler plays the host: it answers method calls and
 * emits download events on the shared EventHandler. The token in the call ties the events to their
 * download, and what gets through lands in a Recorded by way of the callbacks. Besides the
 * outcome, the tests compare the number of event receivers with a count taken after the rig is
 * made and before the download starts, so a subscription left behind shows on success, failure and
 * cancelling alike.
 */
#include "app/core/errors.h"
#include "app/services/explorer/host_download.h"

#include "mv_test/async.h"
#include "mv_test/host_rig.h"

#include <QUuid>

#include <gtest/gtest.h>

using namespace mv;
using host::EventHandler;

namespace {

// The arguments hold no token here; the one the handlers read is added by runHostDownload. The
// entryPath comes back as the path of a FileSystemError, and failureText is its message when the
// host sends an empty one.
HostDownloadCall fileCall()
{
    HostDownloadCall call;
    call.method = QStringLiteral("camera.download");
    call.arguments = ValueMap{{"id", "cam-1"}, {"path", "DCIM/100/IMG_1.JPG"}};
    call.cancelMethod = QStringLiteral("camera.cancel");
    call.failureText = QStringLiteral("Download failed");
    call.entryPath = QStringLiteral("DCIM/100/IMG_1.JPG");
    return call;
}

// The dereference relies on a string token being present, so use this just for calls that carry
// one, as the download and its cancel do.
QString tokenOf(const MethodCall &call) { return *call.arguments["token"].string(); }

// The counts are Values, not integers, so that a test can send a string or a double in their
// place. Without a digest the event has no "blake3" key at all.
void emitDownload(const QString &token, const Value &done, const Value &total, const char *digest = nullptr)
{
    ValueMap event{{"type", "download"}, {"token", token}, {"done", done}, {"total", total}};
    if (digest)
        event.set(Value("blake3"), Value(digest));
    EventHandler::shared().emit(event);
}

// Filled in order of arrival: progress as (done, total), digests as (hex, done).
struct Recorded {
    QList<std::pair<std::int64_t, std::int64_t>> progress;
    QList<std::pair<QString, std::int64_t>> digests;
};

QCoro::Task<> download(MacSystem &system, Recorded &seen, std::shared_ptr<CancelToken> token = {},
                       std::function<void(const Value &)> settle = {})
{
    // Both callbacks write through this pointer, so the Recorded must outlive the download.
    Recorded *out = &seen;
    QCoro::Task<> run = runHostDownload(
        system, fileCall(), [out](std::int64_t d, std::int64_t t) { out->progress << std::pair(d, t); }, token,
        [out](const QString &hex, std::int64_t d) { out->digests << std::pair(hex, d); }, std::move(settle));
    co_await std::move(run);
}

// Runs `task` to its end in the background, noting how it ended.
QCoro::Task<> finish(QCoro::Task<> task, bool *done, std::exception_ptr *error)
{
    // The exception is stored because the test polls the event loop instead of awaiting this task.
    // The flag is set last on both paths: once it is true, the error pointer is final.
    try {
        co_await std::move(task);
    } catch (...) {
        *error = std::current_exception();
    }
    *done = true;
}

} // namespace

TEST(HostDownloadTest, ProgressComesOnlyFromItsTokenAndTheDigestApart) {
    std::optional<Value> arguments;
    QString downloadToken;
    test::HostRig rig([&](const MethodCall &call, const MethodResult &r) {
        if (call.method != "camera.download")
            return false;
        arguments = call.arguments;
        // Kept beyond the call, so that the test can emit with the same token after the download
        // has ended.
        downloadToken = tokenOf(call);
        const QString &token = downloadToken;
        emitDownload(QStringLiteral("another-copy"), 1, 2);
        emitDownload(token, 5, 10);
        emitDownload(token, "6", 10);   // not an integer: ignored
        emitDownload(token, 7, 10.0);   // nor is this total
        // The right token under another event type: both have to match before an event counts as
        // progress.
        EventHandler::shared().emit(ValueMap{{"type", "iphoneScan"}, {"token", token}, {"done", 8}, {"total", 10}});
        // An event with a digest is recorded as a digest with its done count of 10, and adds no
        // progress entry.
        emitDownload(token, 10, 10, "af1349b9f5f9a1a6a0404dea36dcc949");
        r.success(); // sent after the events: every one of them has arrived
        return true;
    });
    const int receivers = rig.system->eventReceivers();
    Recorded seen;
    // Starts as a non-null value, so the null check below also proves that settle was called.
    Value settled("not called");
    test::runSync(download(*rig.system, seen, CancelToken::create(), [&](const Value &v) { settled = v; }));

    // Of the six events sent, this is the one that passes as progress.
    EXPECT_EQ(seen.progress, (QList<std::pair<std::int64_t, std::int64_t>>{{5, 10}}));
    EXPECT_EQ(seen.digests, (QList<std::pair<QString, std::int64_t>>{{"af1349b9f5f9a1a6a0404dea36dcc949", 10}}));
    EXPECT_TRUE(settled.isNull());
    ASSERT_TRUE(arguments);
    EXPECT_EQ((*arguments)["id"], Value("cam-1"));
    EXPECT_EQ((*arguments)["path"], Value("DCIM/100/IMG_1.JPG"));
    // QUuid::fromString gives a null id for text it can't parse, so this checks the form of the
    // token.
    EXPECT_FALSE(QUuid::fromString(downloadToken).isNull());
    EXPECT_EQ(rig.system->eventReceivers(), receivers);

    // Events of the finished download reach nobody.
    emitDownload(downloadToken, 11, 11);
    // Lets queued events be delivered first; otherwise the count could be right merely because it
    // was taken too early.
    test::drainEvents();
    EXPECT_EQ(seen.progress.size(), 1);
}

TEST(HostDownloadTest, HostFailuresBecomeFileErrorsAndNothingStaysSubscribed) {
    const struct {
        const char *name;
        // Returns whether the handler took the call; false leaves the method without an answer,
        // which surfaces as NotImplementedError.
        std::function<bool(const MethodResult &)> answer;
        const char *message; // none: a missing handler, which propagates
    } cases[] = {
        {"host's message", [](const MethodResult &r) { r.error("io", "Card removed"); return true; }, "Card removed"},
        {"no message", [](const MethodResult &r) { r.error("io", ""); return true; }, "Download failed"},
        {"no handler", [](const MethodResult &) { return false; }, nullptr},
    };
    for (const auto &c : cases) {
        test::HostRig rig([&](const MethodCall &call, const MethodResult &r) {
            return call.method == "camera.download" && c.answer(r);
        });
        const int receivers = rig.system->eventReceivers();
        Recorded seen;
        bool settled = false;
        try {
            test::runSync(download(*rig.system, seen, CancelToken::create(), [&](const Value &) { settled = true; }));
            ADD_FAILURE() << c.name << ": no error";
        } catch (const FileSystemError &e) {
            // Must stop the test here, since the next line compares with the message; a null one
            // marks the row that expects the other exception.
            ASSERT_NE(c.message, nullptr) << c.name;
            EXPECT_EQ(e.message(), c.message) << c.name;
            EXPECT_EQ(e.path(), "DCIM/100/IMG_1.JPG") << c.name;
            // The device answered; the OS reported nothing, so no OS text follows the message.
            EXPECT_EQ(e.osMessage().toStdString(), "") << c.name;
        } catch (const NotImplementedError &e) {
            EXPECT_EQ(c.message, nullptr) << c.name;
            EXPECT_EQ(e.method, "camera.download") << c.name;
        }
        // The settle callback belongs to success alone and must stay silent on these failures.
        EXPECT_FALSE(settled) << c.name;
        EXPECT_EQ(rig.system->eventReceivers(), receivers) << c.name;
    }
}

TEST(HostDownloadTest, CancelReachesTheHostWithTheDownloadToken) {
    std::optional<MethodResult> held;
    QString downloadToken;
    QStringList cancelled;
    test::HostRig rig([&](const MethodCall &call, const MethodResult &r) {
        if (call.method == "camera.download") {
            downloadToken = tokenOf(call);
            emitDownload(downloadToken, 512, 4096);
            // Keeping the result leaves the download pending until the cancel call answers it.
            held = r;
            return true;
        }
        if (call.method == "camera.cancel") {
            cancelled << tokenOf(call);
            r.success();
            // The held download ends with an ordinary host error, yet the caller must see
            // CopyCancelled and not a FileSystemError carrying this text.
            held->error("cancelled", "The transfer was stopped"); // the host's own words
            return true;
        }
        return false;
    });
    const int receivers = rig.system->eventReceivers();
    auto token = CancelToken::create();
    Recorded seen;
    bool done = false;
    std::exception_ptr error;
    QCoro::Task<> task = finish(download(*rig.system, seen, token), &done, &error);
    // Waits for both: the call has to be held by the host, and its first progress delivered, so
    // that the cancel strikes a running download.
    ASSERT_TRUE(test::processEventsUntil([&] { return held.has_value() && !seen.progress.isEmpty(); }));
    token->cancel();
    ASSERT_TRUE(test::processEventsUntil([&] { return done; }));
    // One entry means that the host was told once, and with the download's own token.
    EXPECT_EQ(cancelled, QStringList{downloadToken});
    ASSERT_TRUE(error);
    EXPECT_THROW(std::rethrow_exception(error), CopyCancelled);
    EXPECT_EQ(rig.system->eventReceivers(), receivers);

    // A token cancelled before the copy: no call at all.
    Recorded none;
    EXPECT_THROW(test::runSync(download(*rig.system, none, token)), CopyCancelled);
    // Still the one call from the first download.
    EXPECT_EQ(rig.count("camera.download"), 1);
    EXPECT_EQ(rig.system->eventReceivers(), receivers);
}
