#pragma once

#include "app/data/models/transfer_job.h"
#include "app/ui/widgets/kit.h"

#include <functional>
#include <memory>

class QListView;
class QPushButton;
class QVBoxLayout;

namespace mv {

class AppCard;
class HeadedList;
class ItemRowDelegate;
class JobItemsModel;
class JobProgressBar;
class JobStat;
class ThumbnailCache;

// How a job's state shows: the pill's label and the colour of the dot, pill and bar.
QString jobStateLabel(JobState state);
ColorRole jobStateRole(JobState state);

// The current job: a card with its destination, state, progress, counters, error
// and buttons, then the "Files" header and its items in a list painted row by row;
// the card and the header scroll with the items.
class JobView : public PaintedView {
    Q_OBJECT
public:
    struct Actions {
        std::function<void()> pause, resume, stop, done;
    };

    JobView(JobItemsModel *model, Actions actions, ThumbnailCache *cache = nullptr, QWidget *parent = nullptr);
    ~JobView() override;

    // Shows the model's job (the card; the list follows the model by itself).
    void refresh();

    HeadedList *list() const { return m_list; }
    ItemRowDelegate *rows() const { return m_rows; }
    AppCard *card() const { return m_card; }
    bool cardSelected() const { return m_selected; }
    QString stateLabel() const { return m_stateLabel; }
    ColorRole stateRole() const { return m_stateRole; }
    bool dotGlows() const { return m_glow; }
    QString percentText() const;
    QString countText() const;
    QString filesNote() const;
    JobStat *stat(int i) const { return m_stats[i]; }
    // The error panel's text; empty without one.
    QString errorText() const;
    // The buttons shown now, in order ("Pause"/"Resume", "Stop" or "Done").
    QList<QPushButton *> buttons() const;
    JobProgressBar *bar() const { return m_bar; }

protected:
    void changeEvent(QEvent *e) override;

private:
    void rebuildHeader();

    JobItemsModel *m_model;
    Actions m_actions;
    std::shared_ptr<const TransferJob> m_job;
    AppCard *m_card;
    bool m_selected = false;
    QWidget *m_header;
    QString m_stateLabel;
    ColorRole m_stateRole = &AppPalette::faint;
    bool m_glow = false;
    bool m_auto = false;
    QString m_targetName;
    TextLabel *m_percent;
    TextLabel *m_count;
    JobProgressBar *m_bar;
    JobStat *m_stats[4];
    QWidget *m_errorPanel;
    TextLabel *m_error;
    QPushButton *m_pause, *m_resume, *m_stop, *m_done;
    MonoLabel *m_files;
    HeadedList *m_list;
    ItemRowDelegate *m_rows;
    bool m_headerBuilt = false;
};

// One counter of the job: a small label above a large value (the kit's StatBlock,
// with a value that changes).
class JobStat : public PaintedView {
    Q_OBJECT
public:
    JobStat(const QString &label, QWidget *parent = nullptr);
    // A new value in `color` (none: the text colour).
    void setValue(const QString &value, std::optional<Argb> color = {});
    QString value() const;
    Argb valueColor() const;

private:
    TextLabel *m_value;
};

// The job's progress: 4 px, the state's colour over the raised one, easing to each new
// value in 280 ms.
class JobProgressBar : public PaintedView {
    Q_OBJECT
public:
    explicit JobProgressBar(QWidget *parent = nullptr);
    void setProgress(double progress, ColorRole role);
    double target() const { return m_target; }
    QSize sizeHint() const override { return {200, 4}; }

protected:
    void paintEvent(QPaintEvent *) override;

private:
    double m_target = 0;
    ColorRole m_role = &AppPalette::accent;
    Tween m_value{0, std::chrono::milliseconds(280), motion::Curve::easeOut};
    FrameRequest m_frames;
};

} // namespace mv
