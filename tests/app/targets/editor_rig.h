#pragma once

// What the destination editor's tests share: a container whose destinations live in
// memory (or in real stores), a factory that counts the transports it builds, and
// the editor pushed on the root navigator of the program's window
// (mv_test/app_window.h), as the Routes tab pushes it.

#include "app/services/transfer/transfer_services.h"
#include "app/services/transport/transport.h"
#include "app/state/common/app_providers.h"
#include "app/ui/targets/target_edit_screen.h"
#include "app/ui/targets/target_kind_picker.h"
#include "mv_test/app_window.h"
#include "ui_fixture.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QAbstractButton>
#include <QLineEdit>
#include <QTest>

#include <functional>
#include <memory>
#include <stdexcept>

namespace mv::test {

// Builds with the app's own factory (or `make`), counting.
class CountingTransports : public TransportFactory {
public:
    std::function<std::unique_ptr<Transport>(const TransferTarget &)> make;
    int built = 0;
    std::unique_ptr<Transport> build(const TransferTarget &target) override
    {
        ++built;
        if (make)
            return make(target);
        return builtTransports()->build(target);
    }
};

// Destinations in memory; a save can be made to fail.
struct MemoryTargets {
    QList<TransferTarget> stored;
    int saves = 0;
    bool failSaves = false;
    QStringList secretsDeleted, recordsCleared;

    void install(ProviderContainer &container)
    {
        container.overrideWith(targetsProvider, [this](ProviderContainer &) {
            TargetsController::Deps d;
            d.load = [this]() -> QCoro::Task<QList<TransferTarget>> {
                QList<TransferTarget> out = stored;
                co_return out;
            };
            d.save = [this](QList<TransferTarget> list) -> QCoro::Task<> {
                ++saves;
                if (failSaves)
                    throw std::runtime_error("disk full");
                stored = list;
                co_return;
            };
            d.deleteSecrets = [this](QString id) -> QCoro::Task<> {
                secretsDeleted << id;
                co_return;
            };
            d.clearTransferred = [this](QString id) -> QCoro::Task<> {
                recordsCleared << id;
                co_return;
            };
            return std::make_unique<TargetsController>(std::move(d));
        });
    }
};

inline void useFactory(ProviderContainer &container, std::shared_ptr<TransportFactory> factory)
{
    container.overrideWith(transportFactoryProvider, [factory](ProviderContainer &) {
        return std::make_unique<StateProvider<std::shared_ptr<TransportFactory>>>(factory);
    });
}

// Every text a person or a screen reader could get from `root` and the widgets in it.
inline QStringList shownTexts(QWidget *root)
{
    QStringList texts;
    for (QWidget *w : root->findChildren<QWidget *>()) {
        texts << w->toolTip() << w->accessibleName() << w->accessibleDescription();
        if (auto *l = qobject_cast<TextLabel *>(w))
            texts << l->text();
        if (auto *e = qobject_cast<QLineEdit *>(w))
            texts << e->text() << e->displayText();
        if (auto *b = qobject_cast<QAbstractButton *>(w))
            texts << b->text();
    }
    texts.removeAll(QString());
    return texts;
}

// The lines of `secret` that some text in `texts` holds.
inline QStringList linesShown(const QString &secret, const QStringList &texts)
{
    QStringList found;
    for (const QString &line : secret.split(QLatin1Char('\n'), Qt::SkipEmptyParts))
        for (const QString &t : texts)
            if (!line.trimmed().isEmpty() && t.contains(line.trimmed()))
                found << line;
    return found;
}

// A fresh private key as ssh-keygen writes it (OpenSSH's form, or PEM for "rsa-pem"),
// encrypted when a passphrase is given; empty when ssh-keygen could not make one.
inline QString generatedPrivateKey(const QString &type = QStringLiteral("ed25519"), const QString &passphrase = {})
{
    QTemporaryDir dir;
    const QString file = dir.filePath(QStringLiteral("key"));
    QStringList args{QStringLiteral("-q"), QStringLiteral("-N"), passphrase, QStringLiteral("-C"),
                     QStringLiteral("test"), QStringLiteral("-f"), file};
    if (type == QLatin1String("rsa-pem"))
        args << QStringLiteral("-t") << QStringLiteral("rsa") << QStringLiteral("-b") << QStringLiteral("2048")
             << QStringLiteral("-m") << QStringLiteral("PEM");
    else
        args << QStringLiteral("-t") << type;
    QProcess keygen;
    keygen.start(QStringLiteral("ssh-keygen"), args);
    if (!keygen.waitForFinished(60000) || keygen.exitStatus() != QProcess::NormalExit || keygen.exitCode() != 0)
        return {};
    QFile key(file);
    if (!key.open(QIODevice::ReadOnly))
        return {};
    return QString::fromUtf8(key.readAll());
}

class EditorTest : public UiTest {
protected:
    struct Shown {
        std::unique_ptr<AppWindow> app;
        Navigator *navigator = nullptr;
        QWidget &window() const { return app->window(); }
    };
    // The program's window, the system in brightness `b`; the shell's first page under
    // whatever the test pushes.
    std::unique_ptr<Shown> show(Brightness b = Brightness::dark, QSize size = {760, 1000})
    {
        auto s = std::make_unique<Shown>();
        AppWindow::Options o;
        o.size = size;
        o.brightness = b;
        s->app = std::make_unique<AppWindow>(container, o);
        s->navigator = &s->app->navigator();
        settle();
        return s;
    }
    // Pushes the editor; the test pops what it pushed.
    TargetEditScreen *open(Shown &s, std::optional<TransferTarget> target, MacSystem *system = nullptr)
    {
        auto *page = new TargetEditScreen(container, std::move(target), system);
        QCoro::Task<std::optional<QVariant>> pushed = s.navigator->push(page, page->pageTitle());
        Q_UNUSED(pushed);
        settle();
        return page;
    }
    static void click(QWidget *w)
    {
        ASSERT_TRUE(w);
        QTest::mouseClick(w, Qt::LeftButton, {}, QPoint(w->width() / 2, w->height() / 2));
    }
    // The kind picker's row for `kind`, on the sheet still open.
    static QWidget *pickerRow(Shown &s, TargetKind kind)
    {
        for (BottomSheet *sheet : s.window().findChildren<BottomSheet *>())
            if (!sheet->finished())
                return sheet->findChild<QWidget *>(QStringLiteral("kind:") + toName(kind));
        return nullptr;
    }
    static BottomSheet *openSheet(Shown &s)
    {
        for (BottomSheet *sheet : s.window().findChildren<BottomSheet *>())
            if (!sheet->finished())
                return sheet;
        return nullptr;
    }
    // The window's picture, in <build>/screenshots/<folder>.
    void shoot(QWidget &w, const QString &name, const QString &folder = QStringLiteral("targets"))
    {
        ASSERT_TRUE(w.grab().save(screenshotDir(folder) + QLatin1Char('/') + name + QStringLiteral(".png")));
    }
    static void type(TextField *f, const QString &text)
    {
        ASSERT_TRUE(f);
        f->edit()->setFocus();
        f->edit()->selectAll();
        if (text.isEmpty())
            QTest::keyClick(f->edit(), Qt::Key_Backspace);
        else
            QTest::keyClicks(f->edit(), text);
    }

    ProviderContainer container;
};

} // namespace mv::test
