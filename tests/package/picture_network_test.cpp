// The run's picture transports against a hung picture host: every request
// ends within the request time-out, and after two time-outs the host fails
// at once for the rest of the run, said in one line.
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>

#include "net/canned_server.h"
#include "package/generation_context.h"

using namespace kestrelo;
using kestrelo::test::CannedReply;
using kestrelo::test::CannedServer;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

struct Said {
    std::mutex mutex;
    std::vector<std::string> lines;
    std::function<void(const std::string&)> sink()
    {
        return [this](const std::string& line) {
            std::lock_guard lock(mutex);
            lines.push_back(line);
        };
    }
};

template <typename F>
Clock::duration timed(F&& f)
{
    const auto begin = Clock::now();
    f();
    return Clock::now() - begin;
}

}  // namespace

TEST(PictureNetwork, AHungHostCostsTwoTimeOutsThenFailsAtOnce)
{
    CannedServer hung([](const std::string&, int) { return CannedReply{"", 0, true}; });
    CannedServer good([](const std::string&, int) { return CannedServer::reply("GIF89a-picture"); });
    const std::string hungHost = "127.0.0.1:" + std::to_string(hung.port());
    Said said;
    const PictureNetwork network = realPictureNetwork(1, kPictureBodyLimit, said.sink());

    for (int i = 0; i < 2; ++i) {
        PictureDownload got;
        got.bytes = "x";
        const auto took = timed([&] { got = network.fetchBytes(hung.base() + "/main" + std::to_string(i) + ".jpg"); });
        EXPECT_TRUE(got.bytes.empty());
        EXPECT_EQ(got.status, 0);
        EXPECT_EQ(got.failure, "等待 1 秒后超时");
        EXPECT_EQ(pictureProblem(got), "等待 1 秒后超时");
        EXPECT_GE(took, 900ms);
        EXPECT_LT(took, 2500ms) << "the request time-out is the bound of a picture request";
    }
    ASSERT_EQ(said.lines.size(), 1u);
    EXPECT_EQ(said.lines[0], "  图片服务器 " + hungHost + " 已两次超时（1 秒），本次生成不再从它下载图片");

    // Later requests to that host fail at once, by either transport.
    for (int i = 0; i < 3; ++i) {
        PictureDownload got;
        const auto took = timed([&] { got = network.fetchBytes(hung.base() + "/more.jpg"); });
        EXPECT_LT(took, 100ms);
        EXPECT_TRUE(got.bytes.empty());
        EXPECT_EQ(pictureProblem(got), "图片服务器 " + hungHost + " 已两次超时，本次生成不再从它下载图片");
    }
    PictureFetchResult picture;
    const auto took = timed([&] { picture = network.fetchPicture(hungHost + "/desc.jpg"); });
    EXPECT_LT(took, 100ms);
    EXPECT_FALSE(picture.usable);
    EXPECT_FALSE(picture.fileName.empty());
    EXPECT_EQ(said.lines.size(), 1u);

    // Other hosts are not affected.
    const PictureDownload ok = network.fetchBytes(good.base() + "/ok.gif");
    EXPECT_EQ(ok.bytes, "GIF89a-picture");
    EXPECT_EQ(ok.status, 200);
    EXPECT_EQ(pictureProblem(ok), "");
}

TEST(PictureNetwork, ADescriptionPictureOnAHungHostEndsWithinTheTimeOut)
{
    CannedServer hung([](const std::string&, int) { return CannedReply{"", 0, true}; });
    Said said;
    const PictureNetwork network = realPictureNetwork(1, kPictureBodyLimit, said.sink());
    // Both transports are tried, each bounded by the time-out; a picture
    // that ran out of time counts once.
    for (int i = 0; i < 2; ++i) {
        EXPECT_TRUE(said.lines.empty());
        PictureFetchResult picture;
        const auto took = timed([&] {
            picture = network.fetchPicture("127.0.0.1:" + std::to_string(hung.port()) + "/d" + std::to_string(i));
        });
        EXPECT_FALSE(picture.usable);
        EXPECT_LT(took, 3500ms);
    }
    EXPECT_EQ(said.lines.size(), 1u);
}
