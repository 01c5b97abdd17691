#pragma once

class QListView;

namespace mv {

// Readies a list whose rows a delegate paints over the view behind it: no frame, no
// selection or editing, scrolling by pixels, no horizontal bar. `uniformRows` when
// every row has the same height, which spares measuring them.
void preparePaintedList(QListView *list, bool uniformRows);

} // namespace mv
