#pragma once

// A backend for browser tests whose calls are recorded and answered when the test
// says, and entries made from a path and a kind.

#include "app/services/explorer/cancel_token.h"
#include "app/services/explorer/explorer_backend.h"
#include "mv_test/latch.h"

#include <QHash>
#include <QStringList>

#include <deque>
#include <exception>
#include <memory>

namespace mv::test {

inline ExplorerEntry entry(const QString &path, EntryKind kind) {
    ExplorerEntry e;
    e.path = path;
    e.name = path.section(QLatin1Char('/'), -1);
    e.kind = kind;
    e.isDir = kind == EntryKind::folder;
    return e;
}

// A backend whose calls are recorded and answered when the test says: each call
// waits on its own latch unless the backend answers at once.
class ScriptedBackend : public ExplorerBackend {
public:
    struct Call {
        QString what; // "media" or the folder listed
        std::shared_ptr<CancelToken> token;
        std::shared_ptr<Latch> latch = std::make_shared<Latch>();
        QList<ExplorerEntry> answer;
        std::exception_ptr error;
    };

    bool immediate = true;
    QList<ExplorerEntry> roll;
    QHash<QString, QList<ExplorerEntry>> folders;
    std::exception_ptr failWith;
    std::deque<std::shared_ptr<Call>> calls;

    QCoro::Task<QList<ExplorerEntry>> list(QString path, std::shared_ptr<CancelToken> token) override {
        auto call = record(path, token, folders.value(path));
        return answer(call);
    }
    QCoro::Task<QList<ExplorerEntry>> media(std::shared_ptr<CancelToken> token) override {
        auto call = record(QStringLiteral("media"), token, roll);
        return answer(call);
    }
    QCoro::Task<std::optional<QByteArray>> thumbnail(ExplorerEntry, int) override { co_return std::nullopt; }
    QCoro::Task<> copyFile(ExplorerEntry, QString, CopyProgress, std::shared_ptr<CancelToken>, CopyTap,
                           SourceDigest) override {
        co_return;
    }
    QStringList asked() const {
        QStringList out;
        for (const auto &c : calls)
            out << c->what;
        return out;
    }

private:
    std::shared_ptr<Call> record(const QString &what, std::shared_ptr<CancelToken> token,
                                 QList<ExplorerEntry> answer) {
        auto call = std::make_shared<Call>();
        call->what = what;
        call->token = std::move(token);
        call->answer = std::move(answer);
        call->error = failWith;
        if (immediate)
            call->latch->open();
        calls.push_back(call);
        return call;
    }
    static QCoro::Task<QList<ExplorerEntry>> answer(std::shared_ptr<Call> call) {
        Latch::Awaiter waiting = call->latch->wait();
        co_await waiting;
        if (call->token && call->token->cancelled())
            throw CopyCancelled();
        if (call->error)
            std::rethrow_exception(call->error);
        QList<ExplorerEntry> out = call->answer;
        co_return out;
    }
};

} // namespace mv::test
