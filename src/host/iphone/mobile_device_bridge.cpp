/*
 * Keeps a registry of phones by udid, fed by the library's device notices, and answers the
 * "iphone.*" calls from it. A notice finds or makes its phone under the lock and is applied to
 * that phone once the lock is released. Calls about the bridge itself are answered straight from
 * the shared state. Calls that need a phone are queued on that phone's own queue, and their
 * results come back through the Post. No phone is known until start() has subscribed, and
 * destruction stops the phones before the transfer pool.
 */
#include "host/iphone/mobile_device_bridge.h"

#include "app/core/platform_texts.h"
#include "clock/clock.h"
#include "host/iphone/device_error.h"
#include "host/iphone/iphone.h"
#include "host/iphone/work_queues.h"

#include <QCoreApplication>

#include <algorithm>

namespace mv::host::iphone {
namespace {

const char *const kNotOnNetwork =
    "The iPhone isn't on this network right now. Wake it, or plug it in once with Murnavelle open.";

const QString kErrorCode = QStringLiteral("iphone");

const QStringList kMethods = {
    QStringLiteral("iphone.available"), QStringLiteral("iphone.setAutoWifi"), QStringLiteral("iphone.list"),
    QStringLiteral("iphone.children"),  QStringLiteral("iphone.media"),       QStringLiteral("iphone.photosIndex"),
    QStringLiteral("iphone.thumbnail"), QStringLiteral("iphone.download"),    QStringLiteral("iphone.cancel"),
};

// A missing argument and one of another type both give nullopt. An empty string counts as given,
// so callers that need text must test for it themselves.
std::optional<QString> stringArg(const ValueMap &args, const char *key) {
    const Value *v = args.find(QString::fromUtf8(key));
    if (!v || !v->string())
        return std::nullopt;
    return *v->string();
}

} // namespace

// Held by a shared_ptr so the library's subscription can watch it through a weak_ptr. Queued work
// and the request services hold a plain pointer instead, which is why shutdown() has to end that
// work before the State goes.
struct MobileDeviceBridge::State {
    State(std::shared_ptr<MobileDeviceApi> a, std::shared_ptr<PhoneRequests> r, Clock &c, Post p)
        : api(std::move(a)), requests(std::move(r)), clock(c), post(std::move(p)) {}

    std::shared_ptr<MobileDeviceApi> api;
    std::shared_ptr<PhoneRequests> requests;
    Clock &clock;
    Post post;

    // Callers on several threads may ask at once: one runs the check, the others wait for it and
    // then read the finished flag.
    std::once_flag availableOnce;
    bool availableFlag = false;

    // Guards the registry, the cancelled tokens and the auto Wi-Fi flag. Never held
    // together with a phone's link lock, nor during a library call.
    mutable std::mutex lock;
    // Entries are added by deviceEvent() and not erased when a phone detaches. Queued bodies rely
    // on this, as they hold a plain IPhone pointer; erasing an entry here would need them to share
    // ownership.
    std::map<std::string, std::shared_ptr<IPhone>> phones;
    // A cancel may arrive before its download looks for it, so the token waits here until the
    // download takes it out.
    std::set<QString> cancelled;
    bool autoWifi = true;
    // Set once by shutdown() and not cleared; from then on deviceEvent() adds no phone that
    // shutdown() would miss.
    bool stopping = false;

    WorkerPool transfers{"murnavelle.iphone.transfers", kTransferThreads};

    bool available() {
        std::call_once(availableOnce, [this] {
            const std::vector<std::string> missing = api->missingFunctions();
            availableFlag = missing.empty();
            if (!missing.empty()) {
                std::string list;
                for (const std::string &name : missing)
                    list += (list.empty() ? "\"" : ", \"") + name + "\"";
                logLine("Murnavelle MobileDevice: missing [" + list + "]");
            }
        });
        return availableFlag;
    }

    void replyValue(const MethodResult &result, Value value) {
        post([result, value = std::move(value)] { result.success(value); });
    }
    void replyError(const MethodResult &result, const std::string &message) {
        post([result, message] { result.error(kErrorCode, QString::fromStdString(message)); });
    }
    void announce() {
        // The event names no phone and carries no state; iphone.list gives the links as they now
        // stand.
        post([] { EventHandler::shared().emit(ValueMap{{"type", "iphones"}}); });
    }

    void deviceEvent(const DeviceEvent &event) {
        // Other interface types are dropped before the registry is touched, so everything below
        // may treat "not Wi-Fi" as USB.
        if (event.interfaceType != kInterfaceUsb && event.interfaceType != kInterfaceWifi)
            return;
        // The udid names the phone's files later; anything else is not a phone of ours.
        if (!event.udid || !isValidUdid(*event.udid))
            return;
        const std::string &udid = *event.udid;
        const bool isWifi = event.interfaceType == kInterfaceWifi;
        std::shared_ptr<IPhone> phone;
        bool wifiFlag;
        {
            std::lock_guard guard(lock);
            if (stopping)
                return;
            auto it = phones.find(udid);
            if (it == phones.end()) {
                // A pairing notice alone brings no link, so it does not create a phone. An attach
                // or detach for a new udid does; after a bare detach the entry has no link to
                // show, and iphone.list skips such phones.
                if (event.change == DeviceChange::Paired)
                    return;
                it = phones.emplace(udid, std::make_shared<IPhone>(udid, *api, clock)).first;
            }
            // Copies the pointer and the flag so the phone is called after the guard ends. Calling
            // it inside would hold the registry lock together with the phone's link lock.
            phone = it->second;
            wifiFlag = autoWifi;
        }
        switch (event.change) {
        case DeviceChange::Paired:
            // The user tapped Trust: learn trust, name and Wi-Fi sync without a re-plug.
            phone->trustChanged(wifiFlag);
            return;
        case DeviceChange::Attached:
            phone->addLink(event, wifiFlag);
            break;
        case DeviceChange::Detached:
            phone->dropLink(isWifi);
            break;
        }
        logLine("Murnavelle iPhone " + udid + ": " + (isWifi ? "Wi-Fi" : "USB") + " " +
                (event.change == DeviceChange::Attached ? "attached" : "detached"));
        announce();
    }

    // Checks the library, then the argument, then the registry, so the error names the first thing
    // that is wrong. Each failure is thrown as a DeviceError, which handle() turns into the reply.
    // A known phone is returned even when it has no link at the moment.
    std::shared_ptr<IPhone> phoneFor(const ValueMap &args) {
        if (!available())
            throw DeviceError(platform_texts::kIPhoneLinkMissing.toString().toStdString());
        const std::optional<QString> udid = stringArg(args, "udid");
        if (!udid)
            throw DeviceError("No device given.");
        std::lock_guard guard(lock);
        auto it = phones.find(udid->toStdString());
        if (it == phones.end())
            throw DeviceError(kNotOnNetwork);
        return it->second;
    }

    // Runs `body` on the phone's queue and replies what it gives or throws.
    void queueBody(IPhone *phone, const MethodResult &result, std::function<Value(IPhone &)> body) {
        // The body runs later on the phone's thread, so whatever it needs must be captured by
        // value. Bodies for one phone run one after another, and a slow one delays the rest of
        // that phone's requests but not another phone's.
        phone->queue().post([this, phone, result, body = std::move(body)]() mutable {
            try {
                Value value = body(*phone);
                replyValue(result, std::move(value));
            } catch (const std::exception &e) {
                replyError(result, e.what());
            }
        });
    }

    // The flag is set and the map copied under one lock, so no phone can slip in between. The
    // phones are stopped from the copy with the lock free, because work that is still ending may
    // need it, for example to take a cancelled token. The pool is stopped last, which joins its
    // threads before the State they point to is destroyed.
    void shutdown() {
        std::map<std::string, std::shared_ptr<IPhone>> all;
        {
            std::lock_guard guard(lock);
            stopping = true;
            all = phones;
        }
        for (auto &[udid, phone] : all)
            phone->stop();
        transfers.stop();
    }
};

MobileDeviceBridge::Post MobileDeviceBridge::queuedOnMainThread() {
    return [](std::function<void()> fn) {
        QCoreApplication *app = QCoreApplication::instance();
        // Without an application object there is no event loop to run the function, so it is
        // dropped; this can happen late in process exit.
        if (!app)
            return;
        // The queued connection defers the function even when the caller is already on the
        // application's thread, which keeps replies out of the caller's stack.
        QMetaObject::invokeMethod(app, std::move(fn), Qt::QueuedConnection);
    };
}

MobileDeviceBridge::MobileDeviceBridge(std::shared_ptr<MobileDeviceApi> api, std::shared_ptr<PhoneRequests> requests,
                                       Clock &clock, Post post)
    : m_state(std::make_shared<State>(std::move(api), std::move(requests), clock, std::move(post))) {
    // A plain pointer, because the State owns the requests: a shared_ptr kept by them would form a
    // cycle and neither would be freed.
    State *st = m_state.get();
    if (st->requests)
        st->requests->attach(RequestServices{
            &st->transfers, [st](const ValueMap &event) { st->post([event] { EventHandler::shared().emit(event); }); }});
}

MobileDeviceBridge::~MobileDeviceBridge() { m_state->shutdown(); }

bool MobileDeviceBridge::available() { return m_state->available(); }

void MobileDeviceBridge::start() {
    State &s = *m_state;
    if (!s.available()) {
        logLine(platform_texts::kIPhoneLinkUnavailableLog.toString().toStdString());
        return;
    }
    // The subscription must not keep the State alive. During a notice, lock() holds it until
    // deviceEvent() returns; once the bridge is gone, lock() gives null and the notice is ignored.
    std::weak_ptr<State> weak = m_state;
    const Status status = s.api->subscribe([weak](const DeviceEvent &event) {
        if (std::shared_ptr<State> state = weak.lock())
            state->deviceEvent(event);
    });
    // A failed subscription is logged and nothing more: calls are still answered, but with no
    // phones in the registry.
    if (status != 0)
        logLine("Murnavelle: MobileDevice subscribe failed: " + amdErrorText(*s.api, status));
}

std::shared_ptr<IPhone> MobileDeviceBridge::phone(const std::string &udid) const {
    std::lock_guard guard(m_state->lock);
    auto it = m_state->phones.find(udid);
    return it == m_state->phones.end() ? nullptr : it->second;
}

// A copy taken under the lock, in the set's sorted order and not in the order of the cancels.
std::vector<std::string> MobileDeviceBridge::cancelledTokens() const {
    std::lock_guard guard(m_state->lock);
    std::vector<std::string> tokens;
    for (const QString &t : m_state->cancelled)
        tokens.push_back(t.toStdString());
    return tokens;
}

bool MobileDeviceBridge::autoWifi() const {
    std::lock_guard guard(m_state->lock);
    return m_state->autoWifi;
}

// False means the method is not one of ours and no reply was made. True means this bridge has
// taken the call and deals with the reply, including for bad arguments.
bool MobileDeviceBridge::handle(const MethodCall &call, const MethodResult &result) {
    const QString &method = call.method;
    if (!method.startsWith(QLatin1String("iphone.")) || !kMethods.contains(method))
        return false;
    State &s = *m_state;
    const ValueMap empty;
    // Refers to the call's own map or to the local empty one, so it is valid only until this
    // method returns. Queued lambdas must copy what they need from it.
    const ValueMap &args = call.arguments.map() ? *call.arguments.map() : empty;

    if (method == QLatin1String("iphone.available")) {
        s.replyValue(result, s.available());
        return true;
    }
    if (method == QLatin1String("iphone.setAutoWifi")) {
        const Value *on = args.find(u"on");
        // A missing or non-boolean "on" counts as true.
        const bool value = on && on->isBool() ? *on->boolean() : true;
        std::vector<std::shared_ptr<IPhone>> all;
        {
            std::lock_guard guard(s.lock);
            s.autoWifi = value;
            for (const auto &[udid, phone] : s.phones)
                all.push_back(phone);
        }
        // Switching on is passed to the phones already known, outside the lock. Switching off
        // calls no phone; the new flag goes along with the next notice.
        if (value) {
            for (const auto &phone : all)
                phone->trustChanged(true);
        }
        s.replyValue(result, Value());
        return true;
    }
    if (method == QLatin1String("iphone.list")) {
        std::vector<std::shared_ptr<IPhone>> all;
        {
            std::lock_guard guard(s.lock);
            for (const auto &[udid, phone] : s.phones)
                all.push_back(phone);
        }
        ValueList list;
        for (const auto &phone : all) {
            const IPhone::Snapshot snap = phone->snapshot();
            // Detached phones stay in the registry for a later attach but are left out of the
            // list.
            if (snap.links.empty())
                continue;
            ValueList links;
            for (const std::string &l : snap.links)
                links.emplace_back(QString::fromStdString(l));
            ValueMap info{{"udid", QString::fromStdString(phone->udid())}, {"links", links}, {"paired", snap.paired}};
            // An unknown name or Wi-Fi setting leaves its key out, so the receiver can tell
            // "unknown" from an empty name or false.
            if (snap.name)
                info.set("name", QString::fromStdString(*snap.name));
            if (snap.wifiEnabled)
                info.set("wifiEnabled", *snap.wifiEnabled);
            list.emplace_back(std::move(info));
        }
        s.replyValue(result, std::move(list));
        return true;
    }
    if (method == QLatin1String("iphone.cancel")) {
        if (const std::optional<QString> token = stringArg(args, "token")) {
            std::lock_guard guard(s.lock);
            s.cancelled.insert(*token);
        }
        s.replyValue(result, Value());
        return true;
    }

    // The phone methods: arguments first, then the phone.
    const QString path = stringArg(args, "path").value_or(QString());
    std::optional<DownloadRequest> download;
    // Used when "px" is missing or not an integer. A given value is clamped to 0..65536 before it
    // is narrowed to int: 100000 becomes 65536 and -5 becomes 0.
    int px = 256;
    if (method == QLatin1String("iphone.thumbnail")) {
        if (const Value *v = args.find(u"px"); v && v->isInt())
            px = static_cast<int>(std::clamp<std::int64_t>(*v->integer(), 0, 1 << 16));
    } else if (method == QLatin1String("iphone.download")) {
        const std::optional<QString> p = stringArg(args, "path"), target = stringArg(args, "target"),
                                     token = stringArg(args, "token");
        // All three must be strings. This is answered before the phone is looked up, so a
        // malformed request gets this error even when the phone is away.
        if (!p || !target || !token) {
            s.replyError(result, "Bad download request.");
            return true;
        }
        download = DownloadRequest{*p, *target, *token};
    }
    std::shared_ptr<IPhone> phone;
    try {
        phone = s.phoneFor(args);
    } catch (const DeviceError &e) {
        s.replyError(result, e.what());
        return true;
    }
    PhoneRequests *requests = s.requests.get();
    // Plain pointers are enough for the queued lambdas, as the State keeps both the phone and the
    // requests until its work has been stopped.
    IPhone *p = phone.get();
    if (method == QLatin1String("iphone.children")) {
        s.queueBody(p, result, [requests, path](IPhone &ph) {
            return ph.withControlAFC([&](AFCConnection &c) { return requests->children(ph, c, path); });
        });
    } else if (method == QLatin1String("iphone.media")) {
        s.queueBody(p, result, [requests](IPhone &ph) {
            return ph.withControlAFC([&](AFCConnection &c) { return requests->media(ph, c); });
        });
    } else if (method == QLatin1String("iphone.photosIndex")) {
        s.queueBody(p, result, [requests](IPhone &ph) {
            return ph.withControlAFC([&](AFCConnection &c) { return requests->photosIndex(ph, c); });
        });
    } else if (method == QLatin1String("iphone.thumbnail")) {
        // Unlike the three above, this gets no control connection; the body is handed the phone
        // itself.
        s.queueBody(p, result, [requests, path, px](IPhone &ph) { return requests->thumbnail(ph, path, px); });
    } else {
        // The method list was checked at the top, so only iphone.download is left here and
        // `download` is set.
        State *st = m_state.get();
        // Does not go through queueBody(), which replies as soon as the body returns. A download
        // may go on in the transfer pool and reply later through its services.
        p->queue().post([st, requests, p, result, request = *download] {
            DownloadServices services{
                st->transfers,
                [st](const QString &token) {
                    std::lock_guard guard(st->lock);
                    // Asking uses the token up: after one cancel the first call gives true and the
                    // next false, so the download must remember a true answer.
                    return st->cancelled.erase(token) > 0;
                },
                [st, result](const Value &value) { st->replyValue(result, value); },
                [st, result](const std::string &message) { st->replyError(result, message); },
                [st](const ValueMap &event) { st->post([event] { EventHandler::shared().emit(event); }); },
            };
            try {
                requests->download(*p, request, std::move(services));
            } catch (const std::exception &e) {
                // Covers what is thrown on the phone's queue, not in work passed on to the pool. A
                // download that has already replied must not throw, or a second reply would
                // follow.
                st->replyError(result, e.what());
            }
        });
    }
    return true;
}

} // namespace mv::host::iphone
