#pragma once

#include "app/core/channels.h"
#include "app/data/models/transfer_target.h"
#include "engine/messenger.h"
#include "engine/method_channel.h"

#include "mv_test/program_temp_dir.h"

#include <functional>
#include <memory>

namespace mv::test {

// One channel engine for the whole test program (the bridge's process-wide object
// binds to App's messenger on first use), a temporary HOME so the Documents folder
// is the test's own, and a replaceable handler for "murnavelle/macos".
class TransportEnv {
public:
    using Handler = std::function<void(const MethodCall &call, MethodResult result)>;

    static TransportEnv &get() {
        static TransportEnv *env = new TransportEnv;
        return *env;
    }

    // None: the host has no handler for the channel at all.
    void setHostHandler(Handler handler) {
        if (!handler) {
            m_engine.hostMessenger()->setMessageHandler(QStringLiteral("murnavelle/macos"), nullptr);
            return;
        }
        m_host.setMethodCallHandler(std::move(handler));
    }

    QString home() const { return m_home.path(); }
    QString documents() const { return m_home.path() + QStringLiteral("/Documents"); }

private:
    TransportEnv() {
        qputenv("HOME", m_home.path().toUtf8());
        qunsetenv("XDG_CONFIG_HOME");
        qunsetenv("XDG_DOCUMENTS_DIR");
        setAppMessenger(m_engine.appMessenger());
    }

    ProgramTempDir m_home;
    Engine m_engine;
    MethodChannel m_host{QStringLiteral("murnavelle/macos"), m_engine.hostMessenger()};
};

inline TransferTarget localTarget(const QString &name, const QString &basePath, const QString &volumeUuid = {},
                                  const QString &volumeRoot = {}) {
    TransferTarget::Changes changes;
    changes.name = name;
    changes.basePath = basePath;
    changes.volumeUuid = volumeUuid;
    changes.volumeRoot = volumeRoot;
    return TransferTarget::blank(TargetKind::localFolder).copyWith(changes);
}

} // namespace mv::test
