// The local fakes of Dropbox and Google Drive as a process of their own, for the
// upload benchmark: files land on disk under the given folder. Prints
// "dropbox <port>" and "drive <port>", then serves until its standard input closes.
// Usage: cloud_fake_server <folder> <dropbox token> <google refresh token>
#include "fake_dropbox.h"
#include "fake_drive.h"

#include <cstdio>
#include <iostream>

int main(int argc, char **argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: cloud_fake_server <folder> <dropbox token> <google refresh token>\n");
        return 2;
    }
    const std::filesystem::path root(argv[1]);
    mv::fakes::FakeDropbox dropbox(root / "dropbox");
    mv::fakes::FakeDrive drive(root / "drive");
    dropbox.setToken(argv[2]);
    drive.addRefreshToken(argv[3]);
    dropbox.start();
    drive.start();
    std::printf("dropbox %d\ndrive %d\n", dropbox.port(), drive.port());
    std::fflush(stdout);
    // Until the benchmark closes the pipe (or goes away).
    std::string line;
    while (std::getline(std::cin, line)) {
    }
    return 0;
}
