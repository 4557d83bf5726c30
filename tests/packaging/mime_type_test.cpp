// The installed N64 image type as desktop programs see it: our shared-mime-info
// package compiled by update-mime-database, then asked through QMimeDatabase,
// which reads the same cache file managers read.
#include "tools/romgen/romgen.h"

#include <QMimeDatabase>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace {

const char* const RomType = "application/x-n64-rom";

struct Row {
    const char* fileName;
    romgen::Order order;  // Bad: a first word that is no N64 magic
    bool isRom;
};

// Content rows carry no extension, so only the first word can decide; the
// named rows hold no magic, so only the name can.
const Row rows[] = {
    {"image", romgen::Order::BigEndian, true},
    {"image", romgen::Order::Byteswapped, true},
    {"image", romgen::Order::LittleEndian, true},
    {"image", romgen::Order::Wordswapped, true},
    {"image", romgen::Order::Bad, false},
    {"dump.z64", romgen::Order::Bad, true},
    {"dump.v64", romgen::Order::Bad, true},
    {"dump.n64", romgen::Order::Bad, true},
    {"DUMP.V64", romgen::Order::Bad, true},
    {"dump.v64.txt", romgen::Order::Bad, false},
};

TEST(MimeType, ImagesAreKnownByNameAndByAnyByteOrder)
{
    namespace fs = std::filesystem;
    QTemporaryDir data;
    ASSERT_TRUE(data.isValid());
    const fs::path root = data.path().toStdString();
    fs::create_directories(root / "mime/packages");
    fs::copy_file(fs::path(N64_SOURCE_DIR) / "packaging/mime/n64tools.xml", root / "mime/packages/n64tools.xml");
    // Only this database: nothing from the user's or the system's folders.
    ASSERT_TRUE(qputenv("XDG_DATA_HOME", QByteArray::fromStdString((root / "home").string())));
    ASSERT_TRUE(qputenv("XDG_DATA_DIRS", QByteArray::fromStdString(root.string())));
    const std::string build = "update-mime-database '" + (root / "mime").string() + "'";
    ASSERT_EQ(std::system(build.c_str()), 0);

    QMimeDatabase db;
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.fileName) + " order " + std::to_string(static_cast<int>(row.order)));
        const fs::path file = root / "files" / std::to_string(&row - rows) / row.fileName;
        fs::create_directories(file.parent_path());
        romgen::RomSpec romSpec;
        romSpec.order = row.order;
        const std::vector<std::uint8_t> header = romgen::makeHeader(romSpec);
        std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(header.data()),
                                                     static_cast<std::streamsize>(header.size()));
        const QString type = db.mimeTypeForFile(QString::fromStdString(file.string())).name();
        EXPECT_EQ(type == QLatin1String(RomType), row.isRom) << type.toStdString();
    }
}

} // namespace
