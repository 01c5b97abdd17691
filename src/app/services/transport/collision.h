#pragma once

#include <QCoro/QCoroTask>
#include <QSet>
#include <QString>

#include <functional>
#include <memory>
#include <mutex>

namespace mv {

// Paths that concurrent name searches have handed out but whose files may not
// exist yet. A claimed path counts as taken, so resolutions that share one set
// never answer the same path. The owner releases a path when it no longer needs
// the reservation (its file exists, or it was never written). Safe to share with
// worker threads that search names next to the files.
class CollisionClaims {
public:
    bool contains(const QString &path) const {
        std::lock_guard lock(m_mutex);
        return m_claimed.contains(path);
    }
    void claim(const QString &path) {
        std::lock_guard lock(m_mutex);
        m_claimed.insert(path);
    }
    // Claims `path` unless it is claimed already; answers whether this call claimed it.
    bool tryClaim(const QString &path) {
        std::lock_guard lock(m_mutex);
        const qsizetype before = m_claimed.size();
        m_claimed.insert(path);
        return m_claimed.size() != before;
    }
    void release(const QString &path) {
        std::lock_guard lock(m_mutex);
        m_claimed.remove(path);
    }
    qsizetype size() const {
        std::lock_guard lock(m_mutex);
        return m_claimed.size();
    }

private:
    mutable std::mutex m_mutex;
    QSet<QString> m_claimed;
};

using ExistsFunction = std::function<QCoro::Task<bool>(QString path)>;

// The candidate for `n` >= 2: "IMG_1.jpg" → "IMG_1 (n).jpg", "notes" → "notes (n)";
// for n = 1 the path itself. The suffix goes before the extension of the last
// segment; a "." that starts the last segment (".profile") does not begin an
// extension. With `maxNameBytes`, a last segment longer than that many UTF-8 bytes
// loses characters from the end of its stem, never from its extension.
QString collisionCandidate(const QString &path, int n, int maxNameBytes = 0);

// A free name for `path`: `path` itself when nothing is there, else the first free
// candidate for n = 2..999, else `path`. Without `avoidOverwrite` the answer is
// `path` and `exists` is not asked. With `claims`, claimed candidates count as
// existing and the answer is claimed before the search returns.
QCoro::Task<QString> resolveCollision(QString path, bool avoidOverwrite, ExistsFunction exists,
                                      std::shared_ptr<CollisionClaims> claims = nullptr);

} // namespace mv
