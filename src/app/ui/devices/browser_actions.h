#pragma once

// The bar under a device browser's grid: what is selected, "Ingest…" and the copy
// button with its menu of destinations (a folder here or on another drive, another
// device running the app, a phone nearby).

#include "app/data/stores/preference_store.h"
#include "app/services/explorer/copy_state.h"
#include "app/services/explorer/explorer_source.h"
#include "app/state/devices/device_grid_rules.h"
#include "app/ui/widgets/painted.h"

#include <QCoro/QCoroTask>
#include <QMenu>
#include <QPointer>
#include <QPushButton>

#include <functional>
#include <optional>
#include <utility>


namespace mv {

class MacSystem;
class ProviderContainer;
class TextLabel;

// The sign-in prompt of another device: (user, password), or none when cancelled.
using SignInAsk = std::function<QCoro::Task<std::optional<std::pair<QString, QString>>>(QWidget *, QString)>;

struct CopyToButtonDeps {
    MacSystem *system = nullptr;           // the process's when null
    SignInAsk askPassword;                 // askPeerPassword when empty
    std::optional<PreferenceStore> prefs;  // the standard store when none
};

// "Copy … to…": a filled button whose menu lists where the chosen files can go. The
// rows follow the live and remembered sources and whether AirDrop can be used.
class CopyToButton : public QPushButton {
    Q_OBJECT
public:
    using Deps = CopyToButtonDeps;
    static constexpr char kLastDestinationKey[] = "explorer_last_destination";

    CopyToButton(ProviderContainer &container, ExplorerSource source, Deps deps,
                 std::function<void(CopyDestination)> onPick, QWidget *parent = nullptr);

    void setLabel(const QString &label);
    QString label() const { return m_label; }
    // The rows the menu shows now.
    QList<CopyMenuRow> rows() const;
    // Opens the menu over the button; the open one while it shows.
    QMenu *openMenu();
    QMenu *menu() const { return m_menu; }
    // The row's action, as choosing it in the menu runs it.
    void choose(const CopyMenuRow &row);

    // A folder here, the picker starting at `start` or else at the folder picked last.
    QCoro::Task<> pickFolder(std::optional<QString> start);
    // Another device running the app, signed in as it needs.
    QCoro::Task<> toPeer(QString sourceId);

private:
    ProviderContainer &m_container;
    ExplorerSource m_source;
    Deps m_deps;
    std::function<void(CopyDestination)> m_onPick;
    QString m_label;
    QPointer<QMenu> m_menu;
};

// What is selected of how many, "Ingest…" and the copy button.
class ActionBar : public PaintedView {
    Q_OBJECT
public:
    ActionBar(CopyToButton *copy, std::function<void()> onIngest, QWidget *parent = nullptr);
    // `noun`: "item" in media mode, "file" in folders mode.
    void set(qsizetype total, qsizetype selected, const QString &noun);
    // "Ingest…" is there only when something can open the ingest dialog.
    void setIngestEnabled(bool enabled);

    QString headline() const;
    QString detail() const;
    QPushButton *ingestButton() const { return m_ingest; }
    CopyToButton *copyButton() const { return m_copy; }
    // As wide as it is given.
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent *) override;

private:
    TextLabel *m_headline;
    TextLabel *m_detail;
    QPushButton *m_ingest;
    CopyToButton *m_copy;
};

} // namespace mv
