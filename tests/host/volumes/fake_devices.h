#pragma once

#include "host/volumes/device_database.h"

#include <QHash>

#include <sys/eventfd.h>
#include <unistd.h>

#include <mutex>

namespace mv::test {

// Stands in for udev: properties as the test sets them, and "change" events the
// test sends (through an eventfd, as the monitor's socket would wake the watcher).
class FakeDevices : public host::volumes::DeviceDatabase {
public:
    FakeDevices() : m_fd(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}
    ~FakeDevices() override { ::close(m_fd); }

    void set(dev_t device, QHash<QByteArray, QByteArray> properties) {
        std::lock_guard lock(m_mutex);
        m_properties.insert(device, std::move(properties));
    }
    void change(dev_t device) {
        {
            std::lock_guard lock(m_mutex);
            m_changes.push_back(device);
        }
        const uint64_t one = 1;
        [[maybe_unused]] const ssize_t n = ::write(m_fd, &one, sizeof one);
    }

    QHash<QByteArray, QByteArray> properties(dev_t device) const override {
        std::lock_guard lock(m_mutex);
        return m_properties.value(device);
    }
    int changesFd() override { return m_fd; }
    std::vector<dev_t> takeChanges() override {
        uint64_t count = 0;
        [[maybe_unused]] const ssize_t n = ::read(m_fd, &count, sizeof count);
        std::lock_guard lock(m_mutex);
        return std::exchange(m_changes, {});
    }

private:
    int m_fd;
    mutable std::mutex m_mutex;
    QHash<dev_t, QHash<QByteArray, QByteArray>> m_properties;
    std::vector<dev_t> m_changes;
};

} // namespace mv::test
