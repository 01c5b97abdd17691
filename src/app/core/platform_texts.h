#pragma once

// Texts that name the operating system or its parts. They are kept together so the
// words for this system ("this computer", "Files", "the system", Ctrl) stay the same
// on every screen.

#include <QStringView>

namespace mv::platform_texts {

// Home screen: the link line when no source is connected.
inline constexpr QStringView kHomeNothingConnected =
    u"Connect a phone, a camera or a card reader \u2014 it appears in Devices the moment the system sees it.";

// A peer shares its library but may not read its own photos. %1: the peer's name.
inline constexpr QStringView kPeerNoPhotoAccess =
    u"Sharing is on, but Murnavelle on %1 can\u2019t read its photos. On %1, check that its Pictures folder can be "
    u"read, then try again here.";

// The answer of "airdrop.send": there is no AirDrop here. The host sends it, App shows it.
inline constexpr QStringView kAirDropUnavailable = u"AirDrop isn\u2019t available on this computer";

// Destination editor: the folder row of a local-folder destination that has no folder
// of its own chosen yet.
inline constexpr QStringView kAppOwnFolder = u"The app\u2019s own folder. Choose one on this computer or a drive instead.";

// Destination editor: what "Delete originals after transfer" does here.
inline constexpr QStringView kDeleteOriginalsNote = u"Asks first, then moves them to the Trash";

// Devices: the first detail part of the home folder's source.
inline constexpr QStringView kThisComputer = u"This computer";

// Devices: how a remembered phone reached over Wi-Fi only comes back. %1: its name.
inline constexpr QStringView kWifiOnlyHowToConnect =
    u"Have %1 unlocked on this Wi-Fi network. It needs to have trusted this computer over a cable once.";

// Device browser: a folder of this computer that the system will not let the app read.
inline constexpr QStringView kFolderBlockedTitle = u"The system blocked this folder";
inline constexpr QStringView kFolderBlockedText =
    u"Murnavelle isn\u2019t allowed to read it. Check the folder\u2019s permissions, then try again.";

// Devices: the copy bar's button that opens the folder a copy went into.
inline constexpr QStringView kShowInFiles = u"Show in Files";

// Routes tab: the section of the Apple devices plugged in or paired here.
inline constexpr QStringView kConnectedHere = u"Connected to this computer";

// Rule list and the Settings note: how far schedule rules can be relied on.
inline constexpr QStringView kBackgroundBehaviour =
    u"The system decides when a background app may run, so schedule rules are a best-effort top-up. Every rule is "
    u"also checked the moment you open Murnavelle, so nothing is lost \u2014 only delayed.";

// Activity: the question before the originals of a finished job are deleted.
inline constexpr QStringView kDeleteOriginalsQuestion =
    u"They transferred successfully. Deleting moves them to the Trash, where you can still get them back until it "
    u"is emptied.";

// Clean up: where the photos chosen for deletion go, and for how long they can come back.
inline constexpr QStringView kDeclutterTrashNote =
    u"They go to the Trash, where you can still get them back until it is emptied.";

// Activity introduction: the first step card.
inline constexpr QStringView kStepPlugIn =
    u"A phone, a camera or a card. It shows up in Devices the moment the system sees it.";

// Settings: what "Reach iPhones over Wi-Fi" needs first.
inline constexpr QStringView kIPhoneWifiNote =
    u"Plug an iPhone in once and trust this computer; it then shows under Devices with the cable out";

// Settings: "Share library with computers" while a password guards the server.
inline constexpr QStringView kShareLibraryNote = u"A computer running Murnavelle can browse and copy your photos";

// Settings: the Full Disk Access row, granted and not.
inline constexpr QStringView kFullDiskAccessOn = u"Murnavelle can read and write any folder on this computer";
inline constexpr QStringView kFullDiskAccessOff = u"Turn on Murnavelle in the system settings, then reopen the app";

// iPhone link: the library that reaches phones is missing (every phone request), and
// its log line at start.
inline constexpr QStringView kIPhoneLinkMissing =
    u"This computer can't reach iPhones over Wi-Fi (libimobiledevice is missing).";
inline constexpr QStringView kIPhoneLinkUnavailableLog =
    u"Murnavelle: libimobiledevice unavailable; iPhones over Wi-Fi are off";

// iPhone link: the phone no longer trusts this computer. %1: its name or "The iPhone".
inline constexpr QStringView kIPhoneNotTrusted = u"%1 doesn't trust this computer yet. Plug it in and tap Trust.";
// iPhone link: the phone shows the question "Trust This Computer?" and has no answer yet.
inline constexpr QStringView kIPhoneTrustPending =
    u"%1 is asking whether to trust this computer. Unlock it and tap Trust.";
// iPhone link: the user tapped Don't Trust.
inline constexpr QStringView kIPhoneTrustDenied =
    u"%1 was told not to trust this computer. Unplug it, plug it in again and tap Trust.";
// iPhone link: the phone wants its passcode before it answers.
inline constexpr QStringView kIPhoneLocked = u"%1 is locked. Unlock it and try again.";

// Device browser, copy menu: the item that copies into a folder the user picks.
inline constexpr QStringView kCopyToFolderHere = u"A folder on this computer\u2026";

// Device browser, action bar: the keys that change the selection, after the count.
inline constexpr QStringView kSelectionKeys = u" \u00b7 \u21e7-click for a run \u00b7 Ctrl+A all \u00b7 Esc none";

// Ingest dialog: what the ingest does. %1: the chosen entry's name or "<n> items";
// %2: the source's name.
inline constexpr QStringView kIngestIntro =
    u"Reads %1 once and writes a copy to every destination you pick. The first folder on this computer gets it "
    u"first, so %2 can be ejected while the others catch up.";

// Ingest dialog: the button that offers a folder as a destination.
inline constexpr QStringView kIngestAddFolder = u"Add a folder on this computer\u2026";

} // namespace mv::platform_texts
