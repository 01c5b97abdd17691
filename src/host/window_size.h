#pragma once

#include <QSizeF>

#include <optional>

namespace mv::host {

inline constexpr double kMaxContentWidth = 1440;
inline constexpr double kMaxContentHeight = 920;
inline constexpr double kMinContentWidth = 560;
inline constexpr double kMinContentHeight = 480;
inline constexpr const char *kFrameAutosaveName = "MurnavelleMainWindow.v2";

// The window's first content size: 95 % of the screen's available area, each side
// capped on its own; 1368 × 855 without a screen.
QSizeF initialContentSize(std::optional<QSizeF> visibleFrame);

} // namespace mv::host
