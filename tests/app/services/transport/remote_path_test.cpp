/*
 * Pins down how remote paths are normalised or refused by checkRemotePath(), and how
 * printablePath() escapes control characters for messages.
 */
#include "app/services/transport/remote_path.h"

#include <gtest/gtest.h>

using namespace mv;

TEST(RemotePath, CheckTable) {
    struct Row {
        QString path;
        std::optional<QString> expected;
    };
    // nullopt means refused. Only a whole ".." component is, even in "a/..", while "..a" and "..."
    // are plain names. NUL is added as a QChar because it would end a literal.
    const std::vector<Row> rows = {
        {"2024/05/a.jpg", QString("2024/05/a.jpg")},
        {"/a.jpg", QString("a.jpg")},
        {"//a//b/./c.jpg", QString("a/b/c.jpg")},
        {"", QString("")},
        {"/", QString("")},
        {"..a/b..c/...", QString("..a/b..c/...")},
        {"../x.jpg", std::nullopt},
        {"a/../../x.jpg", std::nullopt},
        {"a/..", std::nullopt},
        {"a\nb.jpg", std::nullopt},
        {QString("a") + QChar(0) + QString("b.jpg"), std::nullopt},
        {QString("a") + QChar(0x7f) + QString("b"), std::nullopt},
        {QString("a") + QChar(0x85) + QString("b"), std::nullopt},
        {"Fotos/Café ünd 写真.jpg", QString("Fotos/Café ünd 写真.jpg")},
    };
    for (const Row &row : rows) {
        // Printed escaped, so that a failing row with control characters stays readable.
        EXPECT_EQ(checkRemotePath(row.path), row.expected) << printablePath(row.path).toStdString();
    }
}

TEST(RemotePath, PrintableKeepsOneLine) {
    EXPECT_EQ(printablePath(QString("a\nb") + QChar(0) + QString("c\x01")), QString("a\\nb\\x00c\\x01"));
    EXPECT_EQ(printablePath("plain/x.jpg"), QString("plain/x.jpg"));
}
