#pragma once

#include <QString>

namespace mv {

// The program's own libraries and modules (App, the device and media modules, the
// engine and the libraries they share) live in one folder of their own,
// <libdir>/murnavelle, in the build tree and in an install alike. The program reaches
// it through its RPATH ($ORIGIN/../<libdir>/murnavelle), and every part of it links
// this library, which the dynamic linker found there: the folder is the one this
// library was loaded from, however the program was started (by a symlink, from any
// working directory) and wherever the tree was installed. Nothing else is searched.
QString privateLibraryFolder();

// The file `name` in that folder.
QString privateLibraryFile(const QString &name);

} // namespace mv

namespace mv {

// Why the shared object at `path` cannot be opened safely, or empty when it can: it
// must be a readable ELF shared object for this machine whose program headers and
// loadable segments all lie within the file. A file cut short (a broken install or
// upgrade) would otherwise be mapped past its end, and the loader would die of SIGBUS
// or SIGSEGV inside dlopen instead of failing.
QString sharedObjectProblem(const QString &path);

// Opens the module at `path` after the check above, binding every symbol now
// (RTLD_NOW), so that one missing after a library upgrade fails here with the
// loader's message rather than aborting at its first use. Answers the handle, or none
// with `why` set.
void *openModule(const QString &path, QString *why);

} // namespace mv
