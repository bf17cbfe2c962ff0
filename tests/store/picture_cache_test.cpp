// The picture cache over real files: a remembered picture is found while
// its file keeps its bytes and missed once it changed or went; it is
// hard-linked within one file system and copied across two.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "common/test_files.h"
#include "store/picture_cache.h"
#include "store/scratch_home.h"
#include "support/md5_hex.h"

using namespace kestrelo;
using kestrelo::test::readFile;
using kestrelo::test::writeFile;
namespace fs = std::filesystem;

namespace {

const std::string kAddress = "http://img.example.com/bao/uploaded/i1/abc.jpg";
// The length 4 is given because these are raw bytes; with the filler the picture has 5004 bytes.
const std::string kBytes = std::string("\xFF\xD8\xFF\xE0", 4) + std::string(5000, 'j');

// Gives 0 when the file can't be read by stat. Inode numbers are unique within one file system
// only, so equal ones prove a hard link just where both paths lie on the same one.
ino_t inodeOf(const fs::path& file)
{
    struct stat info {};
    return ::stat(file.c_str(), &info) == 0 ? info.st_ino : 0;
}

dev_t deviceOf(const fs::path& file)
{
    struct stat info {};
    return ::stat(file.c_str(), &info) == 0 ? info.st_dev : 0;
}

class PictureCacheTest : public kestrelo::test::ScratchHome {
protected:
    void SetUp() override
    {
        ScratchHome::SetUp();
        picture_ = home_ / "csv1" / "abc.tbi";
        ASSERT_TRUE(writeFile(picture_, kBytes));
        openStore();
    }

    // A miss is an empty value from a call that worked; a failed call fails the test. A new
    // PictureCache is made for each search, so a hit shows that the entry lives in the store and
    // not in the object that remembered it.
    std::optional<CachedPicture> find(const std::string& address)
    {
        StoreResult<std::optional<CachedPicture>> found = PictureCache(*store_).find(address);
        EXPECT_TRUE(found) << found.message();
        return found.value;
    }

    fs::path picture_;
};

TEST_F(PictureCacheTest, RememberedPictureIsFoundUntilItsFileChanges)
{
    PictureCache cache(*store_);
    EXPECT_FALSE(find(kAddress));
    ASSERT_TRUE(cache.remember(kAddress, picture_, kBytes));
    std::optional<CachedPicture> hit = find(kAddress);
    ASSERT_TRUE(hit);
    EXPECT_EQ(hit->file, picture_);
    EXPECT_EQ(hit->size, kBytes.size());
    EXPECT_EQ(hit->hash, md5Hex(kBytes));
    // The whole address is the key, query included.
    EXPECT_FALSE(find(kAddress + "?x=1"));

    // The lambdas capture nothing, so they convert to plain function pointers; kBytes is reachable
    // because it stands at namespace scope.
    struct Change {
        const char* name;
        void (*apply)(const fs::path& file);
    };
    const Change changes[] = {
        {"same size, other bytes",
         [](const fs::path& f) { ASSERT_TRUE(writeFile(f, std::string(kBytes.size(), 'z'))); }},
        {"cut short", [](const fs::path& f) { ASSERT_TRUE(writeFile(f, kBytes.substr(0, 100))); }},
        {"removed", [](const fs::path& f) { fs::remove(f); }},
        {"a folder in its place",
         [](const fs::path& f) {
             fs::remove(f);
             fs::create_directory(f);
         }},
    };
    for (const Change& change : changes) {
        SCOPED_TRACE(change.name);
        // Clears whatever stands at the path, be it a file, a folder or nothing, before the
        // picture is written again.
        fs::remove_all(picture_);
        ASSERT_TRUE(writeFile(picture_, kBytes));
        // The entry was remembered once, before the loop. Finding it again here shows that a miss
        // does not drop it: the file counts again as soon as its bytes are back, even though it
        // was written anew.
        ASSERT_TRUE(find(kAddress));
        change.apply(picture_);
        EXPECT_FALSE(find(kAddress));
    }
}

TEST_F(PictureCacheTest, LaterSaveOfTheSameAddressReplacesTheEntry)
{
    PictureCache cache(*store_);
    ASSERT_TRUE(cache.remember(kAddress, picture_, kBytes));
    const fs::path newer = home_ / "csv2" / "abc.tbi";
    ASSERT_TRUE(writeFile(newer, kBytes + "more"));
    // No bytes are handed over here, so size and hash must come from the file itself; the hit
    // below has 5004 + 4 bytes.
    ASSERT_TRUE(cache.rememberFile(kAddress, newer));
    std::optional<CachedPicture> hit = find(kAddress);
    ASSERT_TRUE(hit);
    EXPECT_EQ(hit->file, newer);
    EXPECT_EQ(hit->size, kBytes.size() + 4);

    // A file that can't be read is reported as a failure.
    EXPECT_FALSE(cache.rememberFile("http://img.example.com/none.jpg", home_ / "missing.tbi"));
}

TEST_F(PictureCacheTest, PlacedByHardLinkWithinOneFileSystem)
{
    ASSERT_TRUE(PictureCache(*store_).remember(kAddress, picture_, kBytes));
    std::optional<CachedPicture> hit = find(kAddress);
    ASSERT_TRUE(hit);
    const fs::path target = home_ / "csv2" / "new.tbi";
    // place() does not make the target's folder, as the last check of this test shows, so it has
    // to be there first.
    fs::create_directories(target.parent_path());
    StoreResult<PicturePlacement> placed = PictureCache::place(*hit, target);
    ASSERT_TRUE(placed) << placed.message();
    EXPECT_EQ(placed.value, PicturePlacement::Linked);
    // The same inode means both names share one file; equal bytes alone would also hold for a
    // copy.
    EXPECT_EQ(inodeOf(target), inodeOf(picture_));
    EXPECT_EQ(readFile(target), kBytes);

    // An existing file is never replaced; a missing folder is a failure.
    StoreResult<PicturePlacement> again = PictureCache::place(*hit, target);
    EXPECT_FALSE(again);
    EXPECT_FALSE(PictureCache::place(*hit, home_ / "no" / "such.tbi"));
}

TEST_F(PictureCacheTest, CopiedAcrossFileSystems)
{
    // /dev/shm is a memory file system of its own on Linux.
    const fs::path other = "/dev/shm";
    // A hard link can't cross file systems, so this test needs a target on another device than the
    // home. Where there is none, it is skipped and not failed.
    if (!fs::is_directory(other) || deviceOf(other) == deviceOf(home_)) {
        GTEST_SKIP() << "no second file system at hand";
    }
    ASSERT_TRUE(PictureCache(*store_).remember(kAddress, picture_, kBytes));
    std::optional<CachedPicture> hit = find(kAddress);
    ASSERT_TRUE(hit);
    // The process id keeps test runs going on at once from using the same name in this shared
    // folder.
    const fs::path target = other / ("kestrelo-copy-" + std::to_string(::getpid()) + ".tbi");
    // A file left by an earlier process with the same id would make place() refuse the target.
    fs::remove(target);
    StoreResult<PicturePlacement> placed = PictureCache::place(*hit, target);
    ASSERT_TRUE(placed) << placed.message();
    EXPECT_EQ(placed.value, PicturePlacement::Copied);
    EXPECT_EQ(readFile(target), kBytes);
    EXPECT_FALSE(PictureCache::place(*hit, target));
    // The refused second call must leave the first copy whole.
    EXPECT_EQ(readFile(target), kBytes);
    // The target lies outside the home folder, so TearDown() would not remove it.
    fs::remove(target);
}

}  // namespace
