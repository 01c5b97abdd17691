#include "app/ui/home/murnavelle_app.h"

#include "app/state/common/app_providers.h"
#include "app/ui/targets/target_edit_screen.h"
#include "app/ui/widgets/app_text.h"
#include "app/ui/widgets/focus_order.h"
#include "app/ui/widgets/stock.h"

#include <QBoxLayout>
#include <QEvent>
#include <QGuiApplication>

namespace mv {

MurnavelleApp::Deps MurnavelleApp::Deps::system()
{
    Deps d;
    d.foreground = ForegroundFollower::Deps::system();
    d.shell = HomeShell::Deps::system();
    return d;
}

MurnavelleApp::MurnavelleApp(ProviderContainer &container, Deps deps, QWidget *parent)
    : QWidget(parent), m_container(container),
      m_appearance(deps.appearance ? deps.appearance : new SystemAppearance(this)),
      m_textScale(deps.textScale ? deps.textScale : new SystemTextScale(this))
{
    setObjectName(QStringLiteral("MurnavelleApp"));
    setLocale(QLocale(QLocale::English, QLocale::UnitedStates));
    ensureAppFonts();

    m_settings = m_container.watch(settingsProvider);
    connect(m_settings.get(), &ProviderBase::changed, this, &MurnavelleApp::applyTheme);
    connect(m_appearance, &SystemAppearance::changed, this, &MurnavelleApp::applyTheme);
    connect(m_textScale, &SystemTextScale::changed, this, &MurnavelleApp::applyTextScale);
    setTextScale(clampTextScale(m_textScale->factor()));

    m_foreground = new ForegroundFollower(m_container.read(appLifecycleProvider), std::move(deps.foreground), this);
    // On X11 the application's state follows the focus.
    connect(qGuiApp, &QGuiApplication::applicationStateChanged, this,
            [this](Qt::ApplicationState state) { m_foreground->setApplicationActive(state == Qt::ApplicationActive); });
    if (QGuiApplication::applicationState() == Qt::ApplicationActive)
        m_foreground->setApplicationActive(true);

    // Home's add-destination rows open the destination editor on this container.
    targetEditorPageSlot() = targetEditorPage(m_container);
    m_shell = new HomeShell(m_container, std::move(deps.shell));
    m_navigator = new Navigator(m_shell, QStringLiteral("Murnavelle"), this);
    m_navigator->setWindowRoot(true);
    m_navigator->setBarAtRoot(false);
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(m_navigator);
    applyTheme();
}

MurnavelleApp::~MurnavelleApp()
{
    // The editor's pages would read a container that is going away.
    targetEditorPageSlot() = {};
}

void MurnavelleApp::applyTheme()
{
    const AppSettings &settings = m_settings->state();
    const Brightness brightness = brightnessFor(settings.themeMode(), *m_appearance);
    QWidget *root = window();
    if (m_themed && brightness == m_brightness && settings.look() == m_look && root == m_themedRoot)
        return;
    m_themed = true;
    m_brightness = brightness;
    m_look = settings.look();
    m_themedRoot = root;
    // The whole window, not only this view: dialogs, sheets and messages lie over App
    // as children of the window, and the theme must reach them too.
    (brightness == Brightness::dark ? AppTheme::dark(m_look) : AppTheme::light(m_look)).apply(root);
}

bool MurnavelleApp::event(QEvent *e)
{
    // Mounted in another window (the host hands App its content area after making it):
    // that window is the one to theme.
    if (e->type() == QEvent::ParentChange && window() != m_themedRoot)
        applyTheme();
    return QWidget::event(e);
}

bool MurnavelleApp::focusNextPrevChild(bool next)
{
    if (moveFocusInReadingOrder(this, next))
        return true;
    return QWidget::focusNextPrevChild(next);
}

void MurnavelleApp::applyTextScale()
{
    const double factor = clampTextScale(m_textScale->factor());
    if (factor == textScale())
        return;
    setTextScale(factor);
    // The style sheet's fonts follow the scale; every view measures its text again.
    m_themed = false;
    applyTheme();
    for (QWidget *w : window()->findChildren<QWidget *>()) {
        w->updateGeometry();
        w->update();
    }
}

} // namespace mv
