#include <gtest/gtest.h>

#include "net/picture_fetch.h"
#include "sandbox/sandbox.h"
#include "support/text.h"

using namespace kestrelo;

TEST(PictureExtension, SignatureTableInOrder)
{
    struct Case {
        std::string bytes;
        std::string extension;
    };
    const Case cases[] = {
        {std::string("\xFF\xD8\xFF\xE0\x00\x10", 6), "jpg"},
        {std::string("\x00\x00\x02\x00\x00\x00", 6), "tga"},
        {std::string("\x00\x00\x10\x00\x00\x00", 6), "tga"},
        {"GIF89a\x01", "gif"},
        {"GIF87a\x01", "gif"},
        {"\x89PNG\r\n", "png"},
        {"BM6", "bmp"},
        {"\x0A\x05", "pcx"},
        {"MM\x01", "tiff"},
        {"II*", "tiff"},
        {std::string("\x00\x00\x01\x00\x01\x00\x20\x20", 8), "ico"},
        {std::string("\x00\x00\x02\x00\x01\x00\x20\x20", 8), "cur"},
        {"FORM", "iff"},
        {"RIFF", "ani"},
        {"<html><head>", "3C68746D6C.JPG"},
        {"\x12\x34", "1234.JPG"},
        {"", ".JPG"},
        {"GIF8", "47494638.JPG"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(pictureExtension(c.bytes), c.extension) << c.extension;
    }
}

TEST(BlankPixelGif, IsTheFortyNineByteGif)
{
    ASSERT_EQ(BlankPixelGif.size(), 49u);
    EXPECT_EQ(BlankPixelGif.substr(0, 6), "GIF89a");
    EXPECT_EQ(static_cast<unsigned char>(BlankPixelGif.back()), 0x3B);
}

class PictureFetch : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(box.start()); }
    sandbox::Sandbox box;
};

TEST_F(PictureFetch, TypesNamesUsabilityAndSecondDownloads)
{
    struct Case {
        const char* kind;
        std::string extension;
        bool usable;
        std::size_t downloads;
    };
    const Case cases[] = {
        {"jpg", "jpg", true, 1},     {"png", "png", true, 1},      {"gif", "gif", true, 1},
        {"gif87", "gif", true, 1},   {"bmp", "bmp", true, 1},      {"tga", "tga", true, 1},
        {"tga2", "tga", true, 1},    {"pcx", "pcx", true, 1},      {"ico", "ico", true, 1},
        {"cur", "cur", true, 1},     {"iff", "iff", true, 1},      {"ani", "ani", true, 1},
        {"tiff-ii", "tiff", true, 2}, {"tiff-mm", "tiff", true, 2}, {"unknown", "123456789A.JPG", true, 2},
        {"html", "3C68746D6C.JPG", true, 2}, {"flaky", "jpg", true, 2}, {"blank", "gif", false, 1},
        {"missing", "3C68746D6C.JPG", false, 2},
    };
    for (const auto& c : cases) {
        const std::string address = box.pictureAddress(c.kind, std::string("p_") + c.kind + ".jpg");
        const PictureFetchResult result = fetchPicture(address);
        EXPECT_EQ(result.fileName, md5Hex16(address) + "." + c.extension) << c.kind;
        EXPECT_EQ(result.usable, c.usable) << c.kind;
        const std::string path = address.substr(address.find('/'));
        EXPECT_EQ(box.requestCount(path), c.downloads) << c.kind;
        if (c.extension.size() == 3) {
            EXPECT_EQ(result.fileName.size(), 20u);
        }
        if (c.usable && std::string(c.kind) != "flaky" && std::string(c.kind) != "html") {
            EXPECT_EQ(result.bytes, box.pictureBytes(path)) << c.kind;
        }
    }
}

TEST_F(PictureFetch, AmpersandEntitiesLeaveTheAddressButNotTheName)
{
    const std::string matched = box.pictureAddress("jpg", "a.jpg?w=1&amp;h=2&amp;amp;z=3");
    const PictureFetchResult result = fetchPicture(matched);
    EXPECT_TRUE(result.usable);
    EXPECT_EQ(result.fileName, md5Hex16(matched) + ".jpg");
    EXPECT_EQ(box.requests().back().target, "/img/jpg/a.jpg?w=1&h=2&z=3");
}

TEST_F(PictureFetch, FailuresAreUnusable)
{
    sandbox::Knobs knobs;
    knobs.blankPixel = true;
    box.setKnobs(knobs);
    EXPECT_FALSE(fetchPicture(box.pictureAddress("jpg", "x.jpg")).usable);

    knobs = {};
    knobs.resetMidBody = sandbox::Pictures;
    box.setKnobs(knobs);
    const PictureFetchResult reset = fetchPicture(box.pictureAddress("jpg", "y.jpg"));
    EXPECT_FALSE(reset.usable);
    EXPECT_EQ(reset.bytes, "");
    EXPECT_EQ(reset.fileName, md5Hex16(box.pictureAddress("jpg", "y.jpg")) + "..JPG");

    const PictureFetchResult nowhere = fetchPicture("127.0.0.1:1/none.jpg");
    EXPECT_FALSE(nowhere.usable);
    EXPECT_EQ(nowhere.fileName.size(), 16u + 5u);
}
