#pragma once

#include <QCoro/QCoroTask>
#include <QDBusConnection>
#include <QString>
#include <QUrl>

#include <functional>

namespace mv {

// Hands one file to the desktop, which lets the user choose what to do with it.
class ShareService {
public:
    virtual ~ShareService() = default;
    // `path` is absolute; answers whether the desktop took the file.
    virtual QCoro::Task<bool> share(QString path) = 0;
};

// Through the desktop portal's OpenURI.OpenFile: a read-only descriptor of the file,
// with the chooser always shown. When no portal answers, the fallback opener gets
// the file's URL.
class PortalShareService : public ShareService {
public:
    using Opener = std::function<bool(const QUrl &)>;
    PortalShareService(QDBusConnection bus, Opener fallback);
    QCoro::Task<bool> share(QString path) override;

private:
    QDBusConnection m_bus;
    Opener m_fallback;
};

// The process's share service; none until the app's entry sets one.
ShareService *&shareServiceSlot();

} // namespace mv
