// Precompiled once per build for the widget tests: the core set, the widgets and the
// program's window as screen tests compose it (mv_test/app_window.h pulls in App's
// shell and the host's window, the largest share of a screen test's parse).
#pragma once

#include "core.h"

#include <QAbstractButton>
#include <QApplication>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QWidget>

#include "app/ui/widgets/app_theme.h"
#include "app/ui/widgets/stock.h"
#include "mv_test/app_window.h"
#include "mv_test/fake_ui_clock.h"
#include "mv_test/screen_checks.h"
