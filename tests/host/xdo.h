#pragma once

// The pointer and the keyboard driven through the X server by xdotool, as a user's,
// for tests of the program's window on a private X display.

#include <QPoint>
#include <QProcess>
#include <QStringList>
#include <QTest>

#include <gtest/gtest.h>

namespace mv::test {

// One xdotool command, with the event loop turning meanwhile and a little after, so
// the program sees each step before the next.
inline void xdo(const QStringList &args)
{
    QProcess p;
    p.start(QStringLiteral("xdotool"), args);
    ASSERT_TRUE(p.waitForStarted(30000)) << "xdotool: " << p.errorString().toStdString();
    ASSERT_TRUE(QTest::qWaitFor([&] { return p.state() == QProcess::NotRunning; }, 30000));
    ASSERT_EQ(p.exitCode(), 0) << args.join(u' ').toStdString() << ": " << p.readAllStandardError().toStdString();
    QTest::qWait(40);
}

inline void moveTo(QPoint at)
{
    xdo({QStringLiteral("mousemove"), QString::number(at.x()), QString::number(at.y())});
}

inline void clickAt(QPoint at)
{
    moveTo(at);
    xdo({QStringLiteral("click"), QStringLiteral("1")});
}

// Keys by their X names ("Return", "Tab", "x").
inline void pressKey(const QString &key)
{
    xdo({QStringLiteral("key"), QStringLiteral("--clearmodifiers"), key});
}

} // namespace mv::test
