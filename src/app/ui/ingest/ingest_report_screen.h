#pragma once

#include "app/state/ingest/ingest_controller.h"
#include "app/ui/ingest/ingest_report_list.h"
#include "app/ui/widgets/stock.h"

#include <QComboBox>
#include <QCoro/QCoroTask>
#include <QPointer>

#include <memory>
#include <optional>

class QPushButton;
class QStackedWidget;

namespace mv {

class AppBar;
class Chip;
class HeadedList;
class IconButton;
class IngestReportRows;
class MacSystem;
class MonoLabel;
class ReportLine;
class TextLabel;

// Runs a task a button started: an error it throws is logged under `tag` and shown
// as a message over `context`'s window, rather than seeming to do nothing.
void launchGuarded(QWidget *context, QCoro::Task<> task, const QString &tag);

// One ingest as the user needs it before formatting the card: whether it is safe,
// what happened at each destination, the failures, every file's outcome at every
// destination; with Verify again, Retry failed (everywhere or at one destination),
// the re-check interval and Export. It keeps only the filter; the rest comes from
// the ingest controller and the job's report, and follows them.
class IngestReportScreen : public PaintedView {
    Q_OBJECT
public:
    struct Deps {
        MacSystem *system = nullptr; // the process's when null
    };
    enum class Body { loading, missing, failed, report };

    IngestReportScreen(QString jobId, ProviderContainer &container);
    IngestReportScreen(QString jobId, ProviderContainer &container, Deps deps, QWidget *parent = nullptr);
    ~IngestReportScreen() override;

    const QString &jobId() const { return m_jobId; }
    AppBar *bar() const { return m_bar; }
    Body body() const { return m_body; }
    // The centred text of the missing or failed body.
    QString message() const;
    QPushButton *exportButton() const { return m_export; }
    HeadedList *list() const { return m_list; }
    IngestReportRows *rows() const { return m_rows; }
    QWidget *header() const;
    // In the header, while a report shows.
    TextLabel *titleLabel() const { return m_title; }
    TextLabel *explanationLabel() const { return m_explanation; }
    QComboBox *recheckBox() const { return m_recheck; }
    Chip *filterChip() const { return m_chip; }
    // The destinations' lines, in order.
    QList<ReportLine *> destinationLines() const;
    QWidget *bottomBar() const { return m_bottom; }
    QString statusText() const;
    QPushButton *verifyButton() const { return m_verify; }
    QPushButton *retryButton() const { return m_retry; }
    bool filterOn() const;

    void verifyAgain();
    void retryFailed();
    void retryDestination(const QString &destinationId);
    void exportReport();
    void setFilter(bool on);
    void chooseRecheck(int index);

private:
    void refresh();
    void refreshBusy();
    void showBody(Body body, const QString &message = {});
    // Works out on a worker what the rows need, then shows the report.
    void prepare(std::shared_ptr<const ingest::IngestReport> report);
    QCoro::Task<> prepareTask(std::shared_ptr<const ingest::IngestReport> report);
    void showReport(std::shared_ptr<const ingest::IngestReport> report, QList<int> notVerified);
    QWidget *makeHeader(const ingest::IngestReport &report);
    void placeRowWidgets();
    void orderFocus();
    QCoro::Task<> verifyTask();
    QCoro::Task<> exportTask();
    QCoro::Task<> recheckTask(std::optional<int> days);

    QString m_jobId;
    ProviderContainer &m_container;
    Deps m_deps;
    Watch<IngestController> m_controller;
    Watch<IngestReportFamily> m_reports;
    FutureProvider<std::shared_ptr<const ingest::IngestReport>> *m_report;
    std::shared_ptr<const ingest::IngestReport> m_shown;
    std::shared_ptr<const ingest::IngestReport> m_preparing;
    std::optional<Timestamp> m_lastChecked;
    std::optional<bool> m_chosenFilter;
    Body m_body = Body::loading;
    AppBar *m_bar;
    QPushButton *m_export;
    QStackedWidget *m_stack;
    TextLabel *m_message;
    HeadedList *m_list;
    IngestReportRows *m_rows;
    QPointer<TextLabel> m_title, m_explanation;
    QPointer<QComboBox> m_recheck;
    QPointer<Chip> m_chip;
    QList<QPointer<ReportLine>> m_lines;
    QWidget *m_bottom;
    MonoLabel *m_status;
    QPushButton *m_verify;
    QPushButton *m_retry;
};

} // namespace mv
