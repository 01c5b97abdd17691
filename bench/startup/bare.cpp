// The baseline of the start-up benchmark: a plain window, nothing else. It says on
// stderr when its first frame is painted, and when its event loop is free after it.
#include <QApplication>
#include <QTimer>
#include <QWidget>

#include <cstdio>

namespace {
class Window : public QWidget {
protected:
    void paintEvent(QPaintEvent *) override
    {
        if (m_painted)
            return;
        m_painted = true;
        std::fprintf(stderr, "first frame\n");
        QTimer::singleShot(0, [] { std::fprintf(stderr, "ready\n"); });
    }

private:
    bool m_painted = false;
};
} // namespace

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    Window window;
    window.resize(1440, 920);
    window.show();
    return app.exec();
}
