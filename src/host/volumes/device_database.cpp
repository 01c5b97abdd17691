/*
 * Reads block-device properties from udev, collects the devices that sent "change" events and
 * undoes the hex escapes in udev values. The monitor is set up once, in the constructor; if a step
 * fails it stays null, and then `changesFd` gives -1 and `takeChanges` an empty list, while
 * `properties` still works through its own context. A caller waits for the descriptor to turn
 * readable, then calls `takeChanges` to drain it.
 */
#include "host/volumes/device_database.h"

#include <libudev.h>


namespace mv::host::volumes {
namespace {

// Gives 0 to 15 for a hex digit of either case, and -1 for anything else, which tells
// `decodeUdevValue` that the text is no escape.
int hexDigit(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

struct UdevUnref {
    void operator()(udev *u) const { udev_unref(u); }
    void operator()(udev_device *d) const { udev_device_unref(d); }
    void operator()(udev_monitor *m) const { udev_monitor_unref(m); }
};

class UdevDatabase : public DeviceDatabase {
public:
    UdevDatabase() {
        // libudev contexts are not to be shared between threads: the monitor keeps
        // its own, and each look-up makes one.
        m_udev.reset(udev_new());
        if (!m_udev)
            return;
        // The "udev" source delivers an event after the udev daemon has handled it, so a look-up
        // made in response finds the updated properties.
        m_monitor.reset(udev_monitor_new_from_netlink(m_udev.get(), "udev"));
        if (!m_monitor)
            return;
        // The filter goes in before receiving starts, so events of other subsystems are not
        // queued. The null device type lets both disks and partitions through.
        if (udev_monitor_filter_add_match_subsystem_devtype(m_monitor.get(), "block", nullptr) < 0 ||
            udev_monitor_enable_receiving(m_monitor.get()) < 0)
            m_monitor.reset();
    }

    QHash<QByteArray, QByteArray> properties(dev_t device) const override {
        QHash<QByteArray, QByteArray> out;
        std::unique_ptr<udev, UdevUnref> context(udev_new());
        if (!context)
            return out;
        std::unique_ptr<udev_device, UdevUnref> dev(udev_device_new_from_devnum(context.get(), 'b', device));
        if (!dev)
            return out;
        for (udev_list_entry *e = udev_device_get_properties_list_entry(dev.get()); e; e = udev_list_entry_get_next(e)) {
            const char *name = udev_list_entry_get_name(e);
            const char *value = udev_list_entry_get_value(e);
            if (name && value)
                out.insert(QByteArray(name), QByteArray(value));
        }
        return out;
    }

    int changesFd() override { return m_monitor ? udev_monitor_get_fd(m_monitor.get()) : -1; }

    std::vector<dev_t> takeChanges() override {
        std::vector<dev_t> changed;
        if (!m_monitor)
            return changed;
        // The monitor's socket is non-blocking: read until it is empty.
        while (udev_device *raw = udev_monitor_receive_device(m_monitor.get())) {
            std::unique_ptr<udev_device, UdevUnref> dev(raw);
            const char *action = udev_device_get_action(raw);
            // Other actions, such as "add" and "remove", are read and dropped. A device with
            // several queued changes is listed once for each.
            if (action && QByteArrayView(action) == "change")
                changed.push_back(udev_device_get_devnum(raw));
        }
        return changed;
    }

private:
    std::unique_ptr<udev, UdevUnref> m_udev;
    // Declared after the context, so it is released before the context it was made from.
    std::unique_ptr<udev_monitor, UdevUnref> m_monitor;
};

} // namespace

std::shared_ptr<DeviceDatabase> udevDatabase() { return std::make_shared<UdevDatabase>(); }

QByteArray decodeUdevValue(QByteArrayView encoded) {
    QByteArray out;
    out.reserve(encoded.size());
    for (qsizetype i = 0; i < encoded.size(); ++i) {
        // "My\x20Disk" becomes "My Disk": 2 * 16 + 0 is 32, a space. A cut-off or malformed escape
        // is copied as it stands, starting with its backslash.
        if (encoded[i] == '\\' && i + 3 < encoded.size() && encoded[i + 1] == 'x') {
            const int hi = hexDigit(encoded[i + 2]);
            const int lo = hexDigit(encoded[i + 3]);
            if (hi >= 0 && lo >= 0) {
                out.append(char(hi * 16 + lo));
                // With the loop's own increment this passes all four characters of the escape.
                i += 3;
                continue;
            }
        }
        out.append(encoded[i]);
    }
    return out;
}

} // namespace mv::host::volumes
