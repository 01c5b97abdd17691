#include "app/core/errors.h"

#include <gtest/gtest.h>

#include <cerrno>

using namespace mv;

// What a file error shows: its message, its path, and an OS cause only when there is one.
TEST(FileSystemErrorText, AnOsCauseIsShownOnlyWhenThereIsOne) {
    const struct {
        const char *name;
        FileSystemError error;
        const char *osMessage;
        const char *what;
    } cases[] = {
        // A failure the OS did not report (a phone, camera or server answered it).
        {"no OS cause", FileSystemError("The iPhone isn't answering", "DCIM/IMG_1.JPG", 0), "",
         "The iPhone isn't answering: DCIM/IMG_1.JPG"},
        {"no OS cause, no path", FileSystemError("Download failed", "", 0), "", "Download failed"},
        {"OS cause", FileSystemError("Could not read the file", "/card/IMG_1.JPG", ENOENT),
         "No such file or directory", "Could not read the file: /card/IMG_1.JPG (No such file or directory, errno 2)"},
        // A protocol's own cause travels as text without an errno.
        {"own cause text",
         FileSystemError("No space left on the server", "/up/IMG_1.JPG", 0, "No space left on the server",
                         FileSystemError::Kind::Other),
         "No space left on the server", "No space left on the server: /up/IMG_1.JPG"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(c.error.osMessage().toStdString(), c.osMessage) << c.name;
        EXPECT_STREQ(c.error.what(), c.what) << c.name;
    }
}
