#pragma once

#include <QByteArray>
#include <QString>

#include <optional>

namespace mv::photolib {

// Moves files to the user's Trash as the freedesktop.org Trash specification lays it
// out, so the file manager lists them and can put them back. A file on the file system
// of the home Trash ($XDG_DATA_HOME/Trash, or ~/.local/share/Trash) goes there; a file
// on another one goes to that mount's own Trash: "$top/.Trash/$uid" when "$top/.Trash"
// is a real folder with the sticky bit, else "$top/.Trash-$uid". Each move writes its
// ".trashinfo" first (claimed under a free name), then renames the file beside it. A
// file is only ever renamed: when no Trash on its file system can be used, it stays
// where it is and the answer says why; it is never copied, nor deleted.
class Trash {
public:
    // Reads HOME and XDG_DATA_HOME now.
    Trash();

    // Moves the file at `path` (absolute, as the file system spells it). None when it
    // went; otherwise why it stayed.
    std::optional<QString> moveToTrash(const QByteArray &path) const;

    // $XDG_DATA_HOME/Trash; empty when there is no home folder to put it in.
    QByteArray homeTrash() const { return m_home; }

private:
    QByteArray m_home;
};

} // namespace mv::photolib
