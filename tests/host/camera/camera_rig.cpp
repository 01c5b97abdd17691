/*
 * Fills a temporary folder like a camera card and keeps the full paths of the files that tests ask
 * for by member.
 */
#include "camera_rig.h"

#include "b3sum_oracle.h"
#include "media_fixtures.h"
#include "tree.h"

#include <QDir>

namespace mv::test {

CardFolder::CardFolder() {
    QDir(root.path()).mkpath(QStringLiteral("DCIM/100TEST"));
    QDir(root.path()).mkpath(QStringLiteral("MISC"));
    big = root.filePath(QStringLiteral("DCIM/100TEST/BIG_0001.JPG"));
    MediaMaker::image(big, 4000, 3000);
    corrupt = root.filePath(QStringLiteral("DCIM/100TEST/BAD_0002.JPG"));
    // Begins like a JPEG and goes on as plain text, so it cannot be decoded. The length is 4 bytes
    // + 21 characters = 25, which leaves out the terminating null.
    fixtures::writeFile(corrupt, QByteArray("\xff\xd8\xff\xe0 not really a picture", 25));
    clip = root.filePath(QStringLiteral("DCIM/100TEST/CLIP_0003.MOV"));
    writeRandomFile(clip, 4 * 1024 * 1024, 35);
    fixtures::writeFile(root.filePath(QStringLiteral("DCIM/100TEST/CLIP_0003.THM")), fixtures::markedJpeg(160, 120, Qt::green));
    odd = root.filePath(QStringLiteral("DCIM/100TEST/odd name é.jpg"));
    fixtures::writeFile(odd, fixtures::markedJpeg(64, 48, Qt::red));
}

} // namespace mv::test
