/*
 * Stands in for what surrounds the clean-up pages, so that tests can script it. A test sets a
 * state on the fake control, which signals the change, and the page answers by calling back into
 * the fake, where each call is recorded and may shrink the result, fail or wait. Thumbnail
 * requests pile up in a source of their own until the test answers them. The rig joins both with a
 * cache and a window, which is made when the first page is shown.
 */
#pragma once

// The clean-up pages in the program's window over a scripted controller.

#include "app/state/declutter/declutter_control.h"
#include "app/ui/declutter/declutter_deps.h"
#include "app/ui/widgets/asset_thumb.h"
#include "app/ui/widgets/kit.h"

#include "mv_test/app_window.h"
#include "mv_test/fake_photo_library.h"
#include "mv_test/latch.h"
#include "mv_test/screen_checks.h"

#include "../../state/declutter/declutter_items.h"
#include "../../widgets/ui_fixture.h"

#include <QTimer>

#include <stdexcept>

namespace mv::test {

// A controller whose state the test sets and whose calls it records. Deletions and
// marks shrink the result as the real one does, unless told to fail or hold.
class FakeDeclutterControl : public DeclutterControl {
public:
    const DeclutterState &state() const override { return m_state; }
    void set(DeclutterState next)
    {
        m_state = std::move(next);
        // Emitted after the state is stored, so a listener that reads state() gets the new one.
        Q_EMIT changed();
    }
    void setResult(declutter::DeclutterResult result, std::exception_ptr error = {})
    {
        // Starts from a default state, so whatever an earlier set() left in the other fields is
        // gone.
        DeclutterState next;
        next.result = std::move(result);
        next.error = error;
        set(std::move(next));
    }

    QCoro::Task<> scan() override
    {
        ++scans;
        co_return;
    }
    void cancel() override { ++cancels; }
    QCoro::Task<QStringList> deleteAssets(QStringList ids) override
    {
        // Recorded before the wait and before any failure, so a call counts even if it is held or
        // throws.
        deletes.append(ids);
        if (hold) {
            // A named local lives in the coroutine's frame and so lasts for the whole wait.
            Latch::Awaiter waiting = hold->wait();
            co_await waiting;
        }
        if (!deleteError.isEmpty())
            throw std::runtime_error(deleteError.toStdString());
        QStringList went = ids;
        if (deleteNone)
            went.clear();
        shrink(went);
        co_return went;
    }
    QCoro::Task<> notClutter(QSet<QString> ids) override
    {
        marks.append(ids);
        if (!markError.isEmpty())
            throw std::runtime_error(markError.toStdString());
        shrink(QStringList(ids.cbegin(), ids.cend()));
        co_return;
    }

    int scans = 0, cancels = 0;
    QList<QStringList> deletes;
    QList<QSet<QString>> marks;
    // Borrowed from the test and not owned. It is read when a deletion starts, so it has to be set
    // before that.
    Latch *hold = nullptr;
    bool deleteNone = false;
    QString deleteError, markError;

private:
    void shrink(const QStringList &ids)
    {
        // With no ids or no result there is nothing to take away, and no change is signalled.
        if (ids.isEmpty() || !m_state.result)
            return;
        DeclutterState next = m_state;
        next.result = m_state.result->without(QSet<QString>(ids.cbegin(), ids.cend()));
        set(std::move(next));
    }
    DeclutterState m_state;
};

// A thumbnail source that answers only when told, so what is waiting can be counted.
class HeldThumbnails : public ThumbnailSource {
public:
    struct Ticket : ThumbnailRequest {
        QString id;
        bool cancelled = false;
        std::function<void(QImage)> done;
        void cancel() override { cancelled = true; }
    };
    std::shared_ptr<ThumbnailRequest> requestThumbnail(const QString &id, int size,
                                                       std::function<void(QImage)> done) override
    {
        auto ticket = std::make_shared<Ticket>();
        ticket->id = id;
        ticket->done = std::move(done);
        Q_UNUSED(size);
        tickets.append(ticket);
        return ticket;
    }
    // Answers every ticket still waiting with a flat picture (a null one for `broken`).
    void answerAll(const QSet<QString> &broken = {})
    {
        // The list is emptied before any callback runs, so a request made from within done() joins
        // the new list and does not disturb this loop.
        const auto waiting = std::exchange(tickets, {});
        for (const auto &t : waiting) {
            if (t->cancelled)
                continue;
            QImage image;
            if (!broken.contains(t->id)) {
                image = QImage(280, 280, QImage::Format_RGB32);
                // The colour comes from the id, so neighbouring tiles can be told apart.
                image.fill(QColor::fromHsv(int(qHash(t->id) % 360), 90, 170));
            }
            t->done(image);
        }
    }
    QList<std::shared_ptr<Ticket>> tickets;
};

// Every visible text of the kit's labels inside `w`.
inline QStringList shownTexts(const QWidget *w)
{
    QStringList out;
    for (TextLabel *label : w->findChildren<TextLabel *>())
        if (label->isVisibleTo(w) && !label->text().isEmpty())
            out << label->text();
    return out;
}

// The members are destroyed in reverse order, so the window and its pages go before the container,
// the cache and the source they use.
struct DeclutterRig {
    std::shared_ptr<FakeDeclutterControl> control = std::make_shared<FakeDeclutterControl>();
    std::shared_ptr<photolib::FakePhotoLibrary> library = std::make_shared<photolib::FakePhotoLibrary>();
    HeldThumbnails source;
    ThumbnailCache cache{32LL * 1024 * 1024};
    ProviderContainer container;
    std::unique_ptr<AppWindow> app;
    int settingsOpened = 0;

    DeclutterRig() { cache.setSource(&source); }
    DeclutterDeps deps()
    {
        DeclutterDeps d;
        // The page shares the control held now; replacing `control` later does not reach it.
        d.control = control;
        d.openSettings = [this] { ++settingsOpened; };
        d.cache = &cache;
        d.viewer.library = library;
        return d;
    }
    void show(QWidget *page, const QString &title, QSize size = {960, 700})
    {
        if (!app) {
            AppWindow::Options o;
            // Only the first page shown sets the window's size; later sizes are ignored.
            o.size = size;
            app = std::make_unique<AppWindow>(container, o);
        }
        app->push(page, title);
        app->settle();
    }
    int depth() const { return app->navigator().depth(); }
    // `area`/`name`-light.png and -dark.png, each not blank.
    void screenshots(const QString &name)
    {
        // Dark comes last, and the window stays dark for whatever the test does next.
        for (Brightness b : {Brightness::light, Brightness::dark}) {
            app->setBrightness(b);
            app->settle(800);
            const QImage shot = app->shoot(QStringLiteral("declutter"),
                                           name + (b == Brightness::dark ? QStringLiteral("-dark") : QStringLiteral("-light")));
            EXPECT_GT(sampledColours(shot), 3) << name.toStdString();
        }
    }
};

} // namespace mv::test
