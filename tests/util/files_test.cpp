#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <string>

#include "util/error.hpp"
#include "util/files.hpp"

using namespace quarn;

namespace {

std::string scratch_dir() {
    std::string dir = (std::filesystem::temp_directory_path() / ("quarn-files-" + std::to_string(::getpid()))).string();
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    return dir;
}

}  // namespace

// A mapped file gives the file's bytes with readable zeros after them whatever its size (a file
// that ends on a page boundary included), and changes made through it stay in the process.
TEST(MappedFile, BytesSlackAndPrivateChanges) {
    const std::string dir = scratch_dir();
    const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    for (std::size_t size : {std::size_t{0}, std::size_t{1}, page - 1, page, page + 7, 3 * page}) {
        std::string bytes(size, '\0');
        for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>('a' + i % 26);
        const std::string path = dir + "/f" + std::to_string(size);
        atomic_write(path, bytes);
        std::optional<MappedFile> m = MappedFile::open(path);
        ASSERT_TRUE(m) << size;
        EXPECT_EQ(m->size(), size);
        EXPECT_EQ(m->view(), bytes) << size;
        for (std::size_t i = 0; i < READ_SLACK; ++i) ASSERT_EQ(m->data()[size + i], '\0') << size << " +" << i;
        if (size > 0) {
            m->data()[0] = '#';
            MappedFile moved = std::move(*m);
            EXPECT_EQ(moved.data()[0], '#');
            EXPECT_EQ(read_file(path), bytes) << "the file is not changed";
        }
    }
    std::filesystem::remove_all(dir);
}

TEST(MappedFile, MissingFileIsNothingAndAFolderIsRefused) {
    const std::string dir = scratch_dir();
    EXPECT_FALSE(MappedFile::open(dir + "/absent"));
    EXPECT_FALSE(MappedFile::open(dir + "/absent/below"));
    try {
        MappedFile::open(dir);
        FAIL() << "a folder was mapped";
    } catch (const FileError& e) {
        EXPECT_EQ(e.sentence(), "could not read " + dir + ": it is a folder.");
    }
    std::filesystem::remove_all(dir);
}
