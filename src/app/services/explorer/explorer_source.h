#pragma once

#include <QString>

#include <memory>
#include <optional>

namespace mv {

class ExplorerBackend;
class SourceRef;

// What a browsable source is; kept in this order (saved devices store the names).
enum class SourceKind { camera, volume, peer, server, wifiOnly };

// One place photos can be read from right now: a camera or phone, the home folder, a
// mounted volume or card, another instance, a server destination or a phone reached
// over Wi-Fi only. Compared by identity: two records are never equal by value.
struct ExplorerSource {
    // "cam:<id>", "vol:~" (the home folder), "vol:<mount path>", "peer:<id>",
    // "srv:<destination id>", "wifi:<udid>" or "saved:<key>"; stable while the device
    // stays connected.
    QString id;
    // The device's identity across connections; none when it gives nothing stable.
    std::shared_ptr<const SourceRef> ref;
    SourceKind kind = SourceKind::volume;
    QString name;
    // Short facts joined with " · "; a card's begins with "Card".
    QString detail;
    // Why the source cannot be read yet (locked, waiting for trust, still reading).
    std::optional<QString> note;
    bool ejectable = false;
    // A camera's name (not a phone's), or the maker names of a card's DCIM folders;
    // fills the camera token of file-name templates.
    std::optional<QString> camera;
    // Treated as a phone (camera-bridge iPhone, iPad or iPod, Wi-Fi-only phone, peer).
    bool isPhone = false;
    // Reached over the network (peer, server, Wi-Fi-only phone, network share).
    bool remote = false;
    // What reads the source; none for a remembered device that is not connected.
    std::shared_ptr<ExplorerBackend> backend;

    // A remembered device that is not connected: "saved:" + its key.
    bool isSaved() const { return id.startsWith(QLatin1String("saved:")); }
};

} // namespace mv
