/*
 * Tests how a picture is downloaded, named and judged. Two plain tables feed bytes straight to the
 * naming and judging code, while the fixture's tests fetch from a sandbox server started on this
 * machine and then ask that server how many requests it saw. A reply's leading bytes settle the
 * file extension and, together with its status, whether it can be used. The sandbox's faults are
 * set through knobs, which stay in force until the next setKnobs, so a test must set them before
 * it fetches and clear them before it tries another fault.
 */
#include <gtest/gtest.h>

#include <map>

#include "net/picture_fetch.h"
#include "sandbox/sandbox.h"
#include "support/md5_hex.h"

using namespace kestrelo;

// Known leading bytes give a lower-case extension. Unknown ones give the upper-case hex of at most
// the first five bytes, then ".JPG": "<html><head>" becomes 3C68746D6C, which is just "<html", and
// the four bytes of "GIF8" become 47494638. Empty input leaves ".JPG" alone.
TEST(PictureExtension, SignatureTableInOrder)
{
    struct Case {
        std::string bytes;
        std::string extension;
    };
    // Rows with zero bytes give their length, since a string built from a bare literal ends at the
    // first zero. The second tga row and the cur row differ first in the third byte, but the first
    // tga row and the cur row differ only from the fifth byte on, so a check of four bytes would
    // confuse them.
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
    // The length, the header and the last byte together show the constant is whole; 0x3B is the
    // trailer that ends a GIF stream.
    ASSERT_EQ(BlankPixelGif.size(), 49u);
    EXPECT_EQ(BlankPixelGif.substr(0, 6), "GIF89a");
    EXPECT_EQ(static_cast<unsigned char>(BlankPixelGif.back()), 0x3B);
}

class PictureFetch : public ::testing::Test {
protected:
    // A fatal failure here keeps the test body from running. The fixture is built anew for each
    // test, so request counts do not carry over from one test to the next.
    void SetUp() override { ASSERT_TRUE(box.start()); }
    sandbox::Sandbox box;
};

TEST_F(PictureFetch, TypesNamesUsabilityAndSecondDownloads)
{
    struct Case {
        const char* kind;
        std::string extension;
        bool usable;
        // The requests the server counted for the path: 1 if the first reply was taken, 2 if the
        // picture was asked for again.
        std::size_t downloads;
    };
    // A usable picture can still cost two requests, as the tiff rows show, and an unusable one
    // just a single request, as the blank row shows. WebP comes out as "ani" because both begin
    // with RIFF.
    const Case cases[] = {
        {"jpg", "jpg", true, 1},
        {"png", "png", true, 1},
        {"gif", "gif", true, 1},
        {"gif87", "gif", true, 1},
        {"bmp", "bmp", true, 1},
        {"tga", "tga", true, 1},
        {"tga2", "tga", true, 1},
        {"pcx", "pcx", true, 1},
        {"ico", "ico", true, 1},
        {"cur", "cur", true, 1},
        {"iff", "iff", true, 1},
        {"ani", "ani", true, 1},
        {"webp", "ani", true, 1},
        {"tiff-ii", "tiff", true, 2},
        {"tiff-mm", "tiff", true, 2},
        // Bytes of no known type are not a picture, nor is an error reply.
        {"unknown", "123456789A.JPG", false, 2},
        {"html", "3C68746D6C.JPG", false, 2},
        {"flaky", "jpg", true, 2},
        {"blank", "gif", false, 1},
        {"missing", ".JPG", false, 2},
    };
    for (const auto& c : cases) {
        // The name in the address ends in .jpg whatever the kind, so a result such as .png can
        // come only from the bytes received.
        const std::string address = box.pictureAddress(c.kind, std::string("p_") + c.kind + ".jpg");
        const PictureFetchResult result = fetchPicture(address);
        // The hash is of the address as passed in. An extension of ".JPG" brings its own dot, so
        // the missing picture's name ends in "..JPG".
        EXPECT_EQ(result.fileName, md5Hex16(address) + "." + c.extension) << c.kind;
        EXPECT_EQ(result.usable, c.usable) << c.kind;
        // The address has no scheme, so its first slash is where the path begins.
        const std::string path = address.substr(address.find('/'));
        EXPECT_EQ(box.requestCount(path), c.downloads) << c.kind;
        // 16 hex digits, a dot and three letters make 20 characters. Longer extensions, such as
        // tiff or ".JPG", are left out of this check.
        if (c.extension.size() == 3) {
            EXPECT_EQ(result.fileName.size(), 20u);
        }
        // An unusable result promises no bytes. The flaky picture is checked just for its name,
        // its usability and its two requests.
        if (c.usable && std::string(c.kind) != "flaky") {
            EXPECT_EQ(result.bytes, box.pictureBytes(path)) << c.kind;
        }
    }
}

TEST_F(PictureFetch, AmpersandEntitiesLeaveTheAddressButNotTheName)
{
    // The second separator is escaped twice: one pass over "&amp;amp;z" leaves "&amp;z", so
    // unescaping has to go on until a bare "&" is left.
    const std::string matched = box.pictureAddress("jpg", "a.jpg?w=1&amp;h=2&amp;amp;z=3");
    const PictureFetchResult result = fetchPicture(matched);
    EXPECT_TRUE(result.usable);
    // The name is hashed from the address with its entities still in place, so the same text found
    // in a page leads to the same file name.
    EXPECT_EQ(result.fileName, md5Hex16(matched) + ".jpg");
    EXPECT_EQ(box.requests().back().target, "/img/jpg/a.jpg?w=1&h=2&z=3");
}

TEST_F(PictureFetch, FailuresAreUnusable)
{
    sandbox::Knobs knobs;
    knobs.blankPixel = true;
    box.setKnobs(knobs);
    EXPECT_FALSE(fetchPicture(box.pictureAddress("jpg", "x.jpg")).usable);

    // Going back to the defaults first keeps the blank pixel of the step above from hiding the
    // effect of the reset.
    knobs = {};
    knobs.resetMidBody = sandbox::Pictures;
    box.setKnobs(knobs);
    // The part of the body that came before the reset is dropped. With no bytes to go by, the
    // extension is ".JPG" and the name ends in two dots.
    const PictureFetchResult reset = fetchPicture(box.pictureAddress("jpg", "y.jpg"));
    EXPECT_FALSE(reset.usable);
    EXPECT_EQ(reset.bytes, "");
    EXPECT_EQ(reset.fileName, md5Hex16(box.pictureAddress("jpg", "y.jpg")) + "..JPG");

    // A refused connection still yields a full name: 16 hex digits and the five characters of
    // "..JPG".
    const PictureFetchResult nowhere = fetchPicture("127.0.0.1:1/none.jpg");
    EXPECT_FALSE(nowhere.usable);
    EXPECT_EQ(nowhere.fileName.size(), 16u + 5u);
}

// A description picture whose host answers with an error status, or with a
// page instead of a picture, is not usable, after both transports tried.
TEST_F(PictureFetch, ErrorRepliesAreNotDescriptionPictures)
{
    for (const sandbox::PictureErrorReply& error : sandbox::Sandbox::pictureErrorReplies()) {
        SCOPED_TRACE(error.name);
        sandbox::Knobs knobs;
        knobs.pictureError = error;
        box.setKnobs(knobs);
        // The error's name makes the path differ from round to round. With one shared path the
        // count below would add up over the rounds and not stay at 2.
        const std::string address = box.pictureAddress("jpg", "e_" + error.name + ".jpg");
        const PictureFetchResult result = fetchPicture(address);
        EXPECT_FALSE(result.usable);
        EXPECT_EQ(box.requestCount(address.substr(address.find('/'))), 2u);
    }
    // The fault can be put on some pictures only.
    sandbox::Knobs knobs;
    knobs.pictureError = sandbox::Sandbox::pictureErrorReply("500");
    // The fault is tied to addresses with this text in them: 1_m1.jpg has it, 1_m2.jpg does not
    // and is served as usual.
    knobs.pictureErrorPart = "_m1.";
    box.setKnobs(knobs);
    EXPECT_FALSE(fetchPicture(box.pictureAddress("jpg", "1_m1.jpg")).usable);
    EXPECT_TRUE(fetchPicture(box.pictureAddress("jpg", "1_m2.jpg")).usable);
}

// The judgement of a main or sale-property picture: the status first, then
// the bytes, which must begin with a JPEG, PNG, GIF, BMP or WebP signature.
TEST(PictureProblem, StatusThenBytes)
{
    // An empty problem means the picture is accepted. Where failure has text, that text comes back
    // unchanged as the problem.
    struct Case {
        long status;
        std::string bytes;
        std::string failure;
        std::string problem;
    };
    const std::string jpeg("\xFF\xD8\xFF\xE0\x00\x10JFIF", 10);
    // The 403 and 410 rows carry a real JPEG and are still refused by status, while 201 and 299
    // pass like 200. RIFF alone is not enough: WEBP must follow at offset 8, so the ACON row
    // fails. An empty body is reported as such under 200 or 0, but under 503 the status is named.
    // The ACON literal is split because A and C are hex digits and would be read as part of the
    // \x00 before them.
    const Case cases[] = {
        {200, jpeg, "", ""},
        {200, std::string("\xFF\xD8\xFF\xDB", 4), "", ""},
        {200, "\x89PNG\r\n\x1A\n....", "", ""},
        {200, "GIF89a\x20\x00", "", ""},
        {200, "GIF87a\x20\x00", "", ""},
        {200, "BM\x36\x0C", "", ""},
        {200, std::string("RIFF\x00\x10\x00\x00WEBPVP8 ", 16), "", ""},
        {201, jpeg, "", ""},
        {299, jpeg, "", ""},
        // Known to the type table, but not a picture for the package.
        {200,
         std::string("RIFF\x00\x10\x00\x00"
                     "ACONanih",
                     16),
         "", "不是图片"},
        {200, "II*\x00", "", "不是图片"},
        {200, std::string("\x00\x00\x02\x00\x00\x00", 6), "", "不是图片"},
        {200, "\x0A\x05\x01", "", "不是图片"},
        {200, std::string("\xFF\xD8", 2), "", "不是图片"},
        {200, "GIF8", "", "不是图片"},
        {200, "PNG", "", "不是图片"},
        {200, "<html><head><title>页面不存在</title></head></html>", "", "不是图片"},
        {200, "{\"code\":40001,\"msg\":\"invalid picture\"}", "", "不是图片"},
        {200, "<html>404 Not Found</html>", "", "错误页面"},
        {200, std::string(BlankPixelGif), "", "空白像素图片"},
        {200, "", "", "没有收到图片"},
        {0, "", "", "没有收到图片"},
        {404, "not here", "", "服务返回 HTTP 404"},
        {500, "<html>500</html>", "", "服务返回 HTTP 500"},
        {403, jpeg, "", "服务返回 HTTP 403"},
        {503, "", "", "服务返回 HTTP 503"},
        {410, jpeg, "", "服务返回 HTTP 410"},
        {304, "", "", "服务返回 HTTP 304"},
        {0, "", "等待 90 秒后超时", "等待 90 秒后超时"},
        {0, "", "回复超过 64 MB 的上限，已放弃", "回复超过 64 MB 的上限，已放弃"},
    };
    for (const Case& c : cases) {
        // The braces fill bytes, status and failure in that order; timedOut keeps its default.
        EXPECT_EQ(pictureProblem({c.bytes, c.status, c.failure}), c.problem)
            << c.status << " " << pictureExtension(c.bytes);
    }
}

// A main-picture download over the wire: the reply's status and body as they
// came; a time-out or the cap named; any other failure only as no reply.
TEST_F(PictureFetch, MainPictureDownloadsAreJudgedByStatusAndBytes)
{
    struct Case {
        const char* kind;
        std::string problem;
    };
    // The tiff, tga and ani kinds are usable to fetchPicture in the test above but are refused
    // here, because pictureProblem accepts fewer formats.
    const Case kinds[] = {
        {"jpg", ""},
        {"png", ""},
        {"gif", ""},
        {"gif87", ""},
        {"bmp", ""},
        {"webp", ""},
        {"tiff-ii", "不是图片"},
        {"tga", "不是图片"},
        {"ani", "不是图片"},
        {"unknown", "不是图片"},
        {"html", "不是图片"},
        {"blank", "空白像素图片"},
        {"missing", "服务返回 HTTP 404"},
    };
    for (const Case& c : kinds) {
        const std::string address = "http://" + box.pictureAddress(c.kind, std::string("m_") + c.kind + ".jpg");
        const PictureDownload got = fetchPictureBytes(address, kPictureBodyLimit, 0);
        EXPECT_EQ(pictureProblem(got), c.problem) << c.kind;
        if (c.problem.empty()) {
            // This address has a scheme, so the path is found by "/img/" and not by the first
            // slash.
            EXPECT_EQ(got.bytes, box.pictureBytes(address.substr(address.find("/img/")))) << c.kind;
        }
    }
    const std::map<std::string, std::string> errors = {
        {"500", "服务返回 HTTP 500"}, {"403", "服务返回 HTTP 403"},       {"503", "服务返回 HTTP 503"},
        {"410", "服务返回 HTTP 410"}, {"404-short", "服务返回 HTTP 404"}, {"html-200", "不是图片"},
        {"json-200", "不是图片"},
    };
    // The equal sizes, with the lookup by at() below, make the map and the sandbox's list match. A
    // reply added to the sandbox fails here until its expected text is added too.
    ASSERT_EQ(errors.size(), sandbox::Sandbox::pictureErrorReplies().size());
    for (const sandbox::PictureErrorReply& error : sandbox::Sandbox::pictureErrorReplies()) {
        sandbox::Knobs knobs;
        knobs.pictureError = error;
        box.setKnobs(knobs);
        const PictureDownload got =
            fetchPictureBytes("http://" + box.pictureAddress("jpg", "x.jpg"), kPictureBodyLimit, 0);
        EXPECT_EQ(got.status, error.status) << error.name;
        // The body of an error reply is handed over as sent, so the caller can judge status and
        // bytes together.
        EXPECT_EQ(got.bytes, error.body) << error.name;
        EXPECT_EQ(pictureProblem(got), errors.at(error.name)) << error.name;
    }

    sandbox::Knobs knobs;
    knobs.hugeBody = sandbox::Pictures;
    // A body of 2 MB, 2,097,152 bytes, against a cap of 1,048,576. The message names the cap
    // passed to the call, hence 1 MB and not the 64 MB of the table above.
    knobs.hugeBodyBytes = std::size_t{2} << 20;
    box.setKnobs(knobs);
    PictureDownload got = fetchPictureBytes("http://" + box.pictureAddress("jpg", "huge.jpg"), std::size_t{1} << 20, 0);
    EXPECT_FALSE(got.timedOut);
    EXPECT_EQ(pictureProblem(got), "回复超过 1 MB 的上限，已放弃");

    knobs = {};
    knobs.hang = sandbox::Pictures;
    box.setKnobs(knobs);
    // One second as the last argument keeps the test short, and the message repeats that number.
    got = fetchPictureBytes("http://" + box.pictureAddress("jpg", "hung.jpg"), kPictureBodyLimit, 1);
    EXPECT_TRUE(got.timedOut);
    EXPECT_EQ(pictureProblem(got), "等待 1 秒后超时");

    knobs = {};
    knobs.resetMidBody = sandbox::Pictures;
    box.setKnobs(knobs);
    got = fetchPictureBytes("http://" + box.pictureAddress("jpg", "reset.jpg"), kPictureBodyLimit, 0);
    EXPECT_FALSE(got.timedOut);
    // A broken connection leaves failure empty, so pictureProblem falls back to saying that no
    // picture came.
    EXPECT_EQ(got.failure, "");
    EXPECT_EQ(pictureProblem(got), "没有收到图片");
}
