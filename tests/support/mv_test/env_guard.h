#pragma once

#include <QByteArray>
#include <QtGlobal>

#include <ctime>

namespace mv::test {

// Sets an environment variable for the life of the guard; TZ is applied at once.
class EnvGuard {
public:
    EnvGuard(const char *name, const QByteArray &value) : m_name(name), m_had(qEnvironmentVariableIsSet(name))
    {
        m_old = qgetenv(name);
        qputenv(name, value);
        applyTimeZone();
    }
    ~EnvGuard()
    {
        if (m_had)
            qputenv(m_name, m_old);
        else
            qunsetenv(m_name);
        applyTimeZone();
    }
    EnvGuard(const EnvGuard &) = delete;
    EnvGuard &operator=(const EnvGuard &) = delete;

private:
    void applyTimeZone() const
    {
        if (qstrcmp(m_name, "TZ") == 0)
            tzset();
    }
    const char *m_name;
    bool m_had;
    QByteArray m_old;
};

} // namespace mv::test
