#pragma once

#include <QWidget>

namespace mv {

// The root of App's widgets inside the host's window.
class AppRoot : public QWidget {
    Q_OBJECT
public:
    explicit AppRoot(QWidget *parent = nullptr);
};

} // namespace mv
