// Grouping a folder's files into assets: which pictures are screenshots.

#include "photolib/grouping.h"

#include <gtest/gtest.h>

using namespace mv::photolib;

// Each row is grouped alone, as a folder listing of one entry built by hand, so the verdict on its
// asset can only come from that row's folder, name and camera flag; there is no other file to pair
// it with.
TEST(Grouping, ScreenshotsByTheirNamesAndFolders) {
    struct Row {
        const char *folder;
        const char *name;
        bool camera;
        bool screenshot;
    };
    // The folder rows use neutral names such as image.png, so only the folder can decide them, and
    // "2024/Bildschirmfotos" shows that a parent folder in front makes no difference.
    // "Bildschirm.png" holds just the start of the German word and must stay an ordinary picture.
    const Row rows[] = {
        {"", "Screenshot from 2024-06-01 10-00-00.png", false, true},
        {"", "Screenshot_20240601_100000.png", false, true},
        {"", "Bildschirmfoto vom 2024-06-01 10-00-00.png", false, true},
        {"", "Capture d’écran du 2024-06-01 10-00-00.png", false, true},
        {"", "Capture d'écran du 2024-06-01 10-00-00.png", false, true},
        // The accent written as a separate mark, as some file systems hand names back.
        {"", "Capture d’e\u0301cran du 2024-06-01 10-00-00.png", false, true},
        {"", "Captura de pantalla de 2024-06-01 10-00-00.png", false, true},
        {"", "Снимок экрана от 2024-06-01 10-00-00.png", false, true},
        {"", "スクリーンショット 2024-06-01 10-00-00.png", false, true},
        {"Screenshots", "2024-06-01.png", false, true},
        {"Bildschirmfotos", "Bild.png", false, true},
        {"Captures d’écran", "image.png", false, true},
        {"Capturas de pantalla", "imagen.png", false, true},
        {"2024/Bildschirmfotos", "Bild.png", false, true},
        // A camera's picture under such a name or folder is a photo.
        {"", "Screenshot 2024.jpg", true, false},
        {"Bildschirmfotos", "DSC_0001.jpg", true, false},
        {"", "Bildschirm.png", false, false},
        {"Urlaub", "IMG_0001.png", false, false},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(std::string(row.folder) + " / " + row.name);
        FileEntry file;
        file.name = QString::fromUtf8(row.name);
        file.cls = FileClass::photo;
        file.meta.hasCamera = row.camera;
        const QList<AssetRecord> records = groupFolder(QString::fromUtf8(row.folder), {file});
        // This has to stop the test on a wrong count, because front() on an empty list is
        // undefined.
        ASSERT_EQ(records.size(), 1);
        EXPECT_EQ(records.front().asset.isScreenshot(), row.screenshot);
    }
}
