#pragma once

#include "app/ui/widgets/painted.h"

namespace mv {

// The Library tab while it reads the albums: a small spinner over "Reading library".
class LibraryLoading : public PaintedView {
    Q_OBJECT
public:
    explicit LibraryLoading(QWidget *parent = nullptr);
};

} // namespace mv
