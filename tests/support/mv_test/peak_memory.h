#pragma once

#include <QByteArray>
#include <QFile>

#include <optional>

namespace mv::test {

// How far this process's resident memory rose above where it stood when the watch
// began: the kernel's high-water mark is reset to the current size at the start.
class PeakMemory {
public:
    PeakMemory() {
        QFile reset(QStringLiteral("/proc/self/clear_refs"));
        m_usable = reset.open(QIODevice::WriteOnly) && reset.write("5") == 1;
        reset.close();
        m_start = field("VmHWM:");
    }

    // Whether the mark could be reset (not in every container), and no sanitizer
    // inflates what is measured.
    bool usable() const {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
        return false;
#else
        return m_usable && m_start.has_value();
#endif
    }
    // MB above the start at the highest point so far.
    double risenMb() const {
        const std::optional<qint64> high = field("VmHWM:");
        return high && m_start ? double(*high - *m_start) / 1024.0 : 0.0;
    }

private:
    static std::optional<qint64> field(const char *name) {
        QFile status(QStringLiteral("/proc/self/status"));
        if (!status.open(QIODevice::ReadOnly))
            return std::nullopt;
        for (const QByteArray &line : status.readAll().split('\n')) {
            if (line.startsWith(name)) {
                bool ok = false;
                const qint64 kb = line.mid(qsizetype(qstrlen(name))).trimmed().split(' ').value(0).toLongLong(&ok);
                if (ok)
                    return kb;
            }
        }
        return std::nullopt;
    }

    bool m_usable = false;
    std::optional<qint64> m_start;
};

} // namespace mv::test
