#pragma once

#include "app/ui/declutter/declutter_deps.h"
#include "app/ui/widgets/painted.h"

#include <QList>
#include <QPointer>

#include <optional>

class QPushButton;

namespace mv {

class AppBar;
class AppRow;
class IconButton;
class MonoLabel;
class ScanProgressBar;
class TextLabel;

// The "Clean up" page: the first scan, a running scan with its progress and Cancel,
// then the five categories with what each holds, each opening its review. It keeps
// nothing of its own: everything comes from the declutter controller.
class DeclutterScreen : public PaintedView {
    Q_OBJECT
public:
    // On the process's services.
    DeclutterScreen();
    DeclutterScreen(ProviderContainer &container, DeclutterDeps deps, QWidget *parent = nullptr);
    ~DeclutterScreen() override;

    enum class Body { intro, scanning, results };
    Body body() const { return m_body; }
    QWidget *bodyView() const { return m_view; }
    AppBar *bar() const { return m_bar; }
    // "Scan again" in the bar; shown only with a result and no scan.
    IconButton *rescanButton() const { return m_rescan; }
    // The intro's "Scan my library" or "Open settings".
    QPushButton *introButton() const;
    QPushButton *cancelButton() const;
    ScanProgressBar *progressBar() const;
    TextLabel *stepLabel() const;
    // The "1,234 of 5,000" line; hidden without a total.
    MonoLabel *countLabel() const;
    // The category rows in the order shown.
    const QList<AppRow *> &categoryRows() const { return m_rows; }

    // Pushes the review of `category` on the root navigator.
    void openCategory(declutter::DeclutterCategory category);

private:
    void refresh();
    void show(QWidget *view, Body body);
    QWidget *makeIntro(const DeclutterState &state);
    QWidget *makeScanning();
    void updateScanning(const DeclutterState &state);
    QWidget *makeResults(const DeclutterState &state);
    AppRow *makeRow(declutter::DeclutterCategory category, const declutter::DeclutterResult &result);
    void scan();

    ProviderContainer &m_container;
    DeclutterDeps m_deps;
    AppBar *m_bar;
    IconButton *m_rescan;
    QWidget *m_holder;
    QWidget *m_view = nullptr;
    Body m_body = Body::intro;
    // What the body was made from, so that a change that leaves it alone keeps it.
    QString m_shownKey;
    std::optional<declutter::DeclutterResult> m_shownResult;
    QPointer<QPushButton> m_introButton, m_cancel;
    QPointer<ScanProgressBar> m_progress;
    QPointer<TextLabel> m_step;
    QPointer<MonoLabel> m_count;
    QList<AppRow *> m_rows;
};

} // namespace mv
