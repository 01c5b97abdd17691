/*
 * Shows the product name above a status line and starts the start-up task only after the widget
 * has painted. The first paint event queues readBootstrap, which watches the task and passes its
 * changes to takeOutcome. That method ignores loading states, takes the first settled one and
 * emits startupFinished once.
 */
#include "app/ui/home/app_root.h"

#include "app/state/app_providers.h"
#include "app/state/startup.h"

#include <QGuiApplication>
#include <QLabel>
#include <QTimer>
#include <QVBoxLayout>

namespace mv {

AppRoot::AppRoot(ProviderContainer &container, QWidget *parent) : QWidget(parent), m_container(container) {
    setObjectName(QStringLiteral("AppRoot"));
    setAutoFillBackground(true);
    QPalette pal = palette();
    pal.setColor(QPalette::Window, QColor(0x0A, 0x0D, 0x13));
    pal.setColor(QPalette::WindowText, QColor(0xE8, 0xEC, 0xF2));
    setPalette(pal);

    auto *title = new QLabel(QStringLiteral("Murnavelle"), this);
    title->setTextFormat(Qt::PlainText);
    QFont f = title->font();
    f.setPointSizeF(28);
    f.setWeight(QFont::DemiBold);
    title->setFont(f);
    title->setAlignment(Qt::AlignCenter);

    m_status = new QLabel(this);
    m_status->setObjectName(QStringLiteral("StartupStatus"));
    m_status->setTextFormat(Qt::PlainText);
    m_status->setAlignment(Qt::AlignCenter);
    m_status->setWordWrap(true);

    auto *layout = new QVBoxLayout(this);
    layout->addStretch();
    layout->addWidget(title);
    layout->addWidget(m_status);
    layout->addStretch();

    // On X11 the application state follows the focus.
    AppLifecycle &lifecycle = m_container.read(appLifecycleProvider);
    // The signal connected below reports later changes only, so the current state is passed on
    // here.
    lifecycle.setActive(QGuiApplication::applicationState() == Qt::ApplicationActive);
    connect(qGuiApp, &QGuiApplication::applicationStateChanged, this, [this](Qt::ApplicationState state) {
        m_container.read(appLifecycleProvider).setActive(state == Qt::ApplicationActive);
    });
}

void AppRoot::paintEvent(QPaintEvent *event) {
    QWidget::paintEvent(event);
    if (!m_readScheduled) {
        // After the first frame: the start-up runs behind what is already on screen.
        m_readScheduled = true;
        // A zero timer fires from the event loop, after this paint event has returned.
        QTimer::singleShot(0, this, &AppRoot::readBootstrap);
    }
}

void AppRoot::readBootstrap() {
    m_bootstrap = m_container.watch(bootstrapProvider);
    connect(m_bootstrap.get(), &ProviderBase::changed, this, &AppRoot::takeOutcome);
    // The task may have settled before the connection was made, and then no change would follow to
    // report it.
    takeOutcome();
}

void AppRoot::takeOutcome() {
    if (m_settled || !m_bootstrap)
        return;
    const AsyncValue<StartupDone> &state = m_bootstrap->state();
    if (state.loading)
        return;
    m_settled = true;
    // Outcome and flag are stored before the signal goes out, so a slot can already read
    // startupSettled() and startupError().
    m_startupError = state.error;
    m_status->setText(m_startupError ? QStringLiteral("Start-up stopped: %1").arg(*m_startupError) : QString());
    Q_EMIT startupFinished();
}

} // namespace mv
