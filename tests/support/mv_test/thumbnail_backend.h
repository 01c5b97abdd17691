#pragma once

// A backend that only answers thumbnails, for the grid's caches and the preview:
// `answer` makes the bytes of an entry at a size, and while `hold` is on every
// answer waits until `release`. Listings are empty; copies do nothing.

#include "app/services/explorer/explorer_backend.h"

#include <QCoro/QCoroFuture>
#include <QFuture>
#include <QPromise>
#include <QStringList>

#include <functional>
#include <memory>

namespace mv::test {

class ThumbnailBackend : public ExplorerBackend {
public:
    using Answer = std::function<std::optional<QByteArray>(const ExplorerEntry &, int px)>;
    explicit ThumbnailBackend(Answer answer) : m_answer(std::move(answer)) {}

    QCoro::Task<QList<ExplorerEntry>> list(QString, std::shared_ptr<CancelToken>) override { co_return {}; }
    QCoro::Task<QList<ExplorerEntry>> media(std::shared_ptr<CancelToken>) override { co_return {}; }
    QCoro::Task<> copyFile(ExplorerEntry, QString, CopyProgress, std::shared_ptr<CancelToken>, CopyTap,
                           SourceDigest) override {
        co_return;
    }
    QCoro::Task<std::optional<QByteArray>> thumbnail(ExplorerEntry entry, int px) override {
        calls.append(entry.path);
        sizes.append(px);
        ++inFlight;
        if (m_gate) {
            QFuture<void> gate = m_gate->future();
            co_await gate;
        }
        --inFlight;
        std::optional<QByteArray> bytes = m_answer(entry, px); // may throw
        co_return bytes;
    }

    // Answers wait from now on until `release`.
    void hold() {
        m_gate = std::make_shared<QPromise<void>>();
        m_gate->start();
    }
    void release() {
        if (m_gate)
            m_gate->finish();
        m_gate.reset();
    }

    QStringList calls;
    QList<int> sizes;
    int inFlight = 0;

private:
    Answer m_answer;
    std::shared_ptr<QPromise<void>> m_gate;
};

} // namespace mv::test
