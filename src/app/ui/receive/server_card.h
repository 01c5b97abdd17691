#pragma once

#include "app/ui/widgets/kit.h"

#include <functional>
#include <optional>

namespace mv {

class AppCard;
class IconButton;
class Switch;
class TintedPanel;

// Where a browser on another computer reaches this device: the address, and the user
// to sign in as when a password is asked; a button copies the address.
class UrlBox : public PaintedView {
    Q_OBJECT
public:
    explicit UrlBox(std::function<void()> onCopy, QWidget *parent = nullptr);
    void setAddress(const QString &address, const std::optional<QString> &user);
    QString address() const;
    // "Sign in as <user>", or empty when none is shown.
    QString signInText() const;
    IconButton *copyButton() const { return m_copy; }

protected:
    void paintEvent(QPaintEvent *) override;

private:
    TextLabel *m_address;
    TextLabel *m_user;
    IconButton *m_copy;
};

// The receive server's card: whether it listens, its switch, and how to reach it.
// Marked as selected while the server runs.
class ServerCard : public QWidget {
    Q_OBJECT
public:
    struct Shown {
        bool running = false;
        std::optional<QString> address;
        int port = 0;
        std::optional<QString> user;
        bool operator==(const Shown &) const = default;
    };

    // `onToggle` gets the value the switch is asked to take; the card shows `Shown`
    // only, so the owner decides. `onCopy` gets the address.
    ServerCard(std::function<void(bool)> onToggle, std::function<void(QString)> onCopy, QWidget *parent = nullptr);
    void setShown(const Shown &shown);
    // The switch as the request shows it, until the next `setShown`.
    void showSwitch(bool on);
    const Shown &shown() const { return m_shown; }

    AppCard *card() const { return m_card; }
    Switch *switchView() const { return m_switch; }
    QString statusText() const;
    QString title() const;
    QString body() const;
    // The address box while it shows, else null.
    UrlBox *urlBox() const;
    // The "No address" box while it shows, else null.
    TintedPanel *noAddressBox() const;

private:
    class Dot;
    Shown m_shown;
    AppCard *m_card;
    Dot *m_dot;
    MonoLabel *m_status;
    Switch *m_switch;
    TextLabel *m_title;
    TextLabel *m_body;
    UrlBox *m_url;
    QWidget *m_boxes;
    TintedPanel *m_noAddress;
    TextLabel *m_noAddressText;
    std::function<void(QString)> m_onCopy;
};

} // namespace mv
