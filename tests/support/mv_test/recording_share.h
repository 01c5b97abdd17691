#pragma once

#include "app/services/platform/share_service.h"

#include <QStringList>

namespace mv::test {

// Keeps every path it is asked to share and answers `answer`.
class RecordingShare : public ShareService {
public:
    QStringList shared;
    bool answer = true;
    QCoro::Task<bool> share(QString path) override
    {
        shared.append(path);
        co_return answer;
    }
};

} // namespace mv::test
