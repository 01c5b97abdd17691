#pragma once

#include "engine/value.h"

#include <QString>

#include <functional>

namespace mv::host::iphone {

class AFCConnection;
class IPhone;
class WorkerPool;

struct DownloadRequest {
    QString path;
    QString target;
    QString token;
};

// What a download needs of the bridge besides its phone.
struct DownloadServices {
    WorkerPool &transfers;
    // Takes the token out of the cancelled set; true when it was there.
    std::function<bool(const QString &token)> takeCancelled;
    // Replies once, on the main thread: the target path, or an error text.
    std::function<void(const Value &value)> reply;
    std::function<void(const std::string &message)> fail;
    // Sends an event to App (progress of the download).
    std::function<void(const ValueMap &event)> emit;
};

// What every request body may use of the bridge, handed over once when the bridge is
// made: its concurrent queue and its event sink. Both live as long as the bridge.
struct RequestServices {
    WorkerPool *transfers = nullptr;
    // Sends an event to App, queued on the main thread in call order.
    std::function<void(const ValueMap &event)> emit;
};

// The bodies of the phone requests. The bridge parses the call, finds the phone and
// runs these on the phone's queue; a thrown error becomes the reply's error.
class PhoneRequests {
public:
    virtual ~PhoneRequests() = default;
    // Called once by the bridge, before any request.
    virtual void attach(const RequestServices &) {}
    virtual Value children(IPhone &phone, AFCConnection &control, const QString &path) = 0;
    virtual Value media(IPhone &phone, AFCConnection &control) = 0;
    virtual Value photosIndex(IPhone &phone, AFCConnection &control) = 0;
    virtual Value thumbnail(IPhone &phone, const QString &path, int px) = 0;
    // Runs on the phone's queue; may go on on `services.transfers`. Answers through
    // `services` exactly once.
    virtual void download(IPhone &phone, const DownloadRequest &request, DownloadServices services) = 0;
};

} // namespace mv::host::iphone
