#pragma once

#include <QStringList>
#include <QtGlobal>

#include <mutex>

namespace mv::test {

// Collects the Qt messages (qWarning and the like; the host's log) sent from any thread
// while it lives, in place of printing them.
class QtMessages {
public:
    QtMessages() {
        std::lock_guard lock(state().mutex);
        state().lines.clear();
        m_previous = qInstallMessageHandler(&QtMessages::collect);
    }
    ~QtMessages() { qInstallMessageHandler(m_previous); }
    QtMessages(const QtMessages &) = delete;
    QtMessages &operator=(const QtMessages &) = delete;

    // A list of its own, made under the lock: a copy sharing the collector's array
    // would be let go outside the lock while another thread's message grows it.
    QStringList lines() const {
        std::lock_guard lock(state().mutex);
        QStringList copy;
        copy.reserve(state().lines.size());
        for (const QString &line : std::as_const(state().lines))
            copy.append(line);
        return copy;
    }
    // The lines that contain `text`.
    QStringList containing(const QString &text) const { return lines().filter(text); }

private:
    struct State {
        std::mutex mutex;
        QStringList lines;
    };
    static State &state() {
        static State s;
        return s;
    }
    static void collect(QtMsgType, const QMessageLogContext &, const QString &message) {
        std::lock_guard lock(state().mutex);
        state().lines << message;
    }

    QtMessageHandler m_previous = nullptr;
};

} // namespace mv::test
