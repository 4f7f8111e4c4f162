#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "support/test_support.hpp"
#include "util/error.hpp"
#include "util/files.hpp"

using namespace quarn;
using quarn::testing::TempDir;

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

// Threads of one process replacing one file at once: each writes a temporary of its own, every
// replace succeeds, and a reader meanwhile only ever sees one whole version, never an empty or a
// mixed file.
TEST(AtomicWrite, ThreadsOfOneProcessNeverShareATemporary) {
    TempDir tmp;
    const std::string target = tmp / "doc.json";
    atomic_write(target, std::string(1000, 'a'));
    constexpr int WRITERS = 10;
    constexpr int ROUNDS = 60;
    std::atomic<bool> done{false};
    std::atomic<int> failures{0};
    std::atomic<int> torn{0};
    std::atomic<int> reads{0};
    std::thread reader([&] {
        while (!done.load()) {
            std::optional<std::string> text = read_file(target);
            ++reads;
            // Every version is 1000 copies of one letter.
            if (!text || text->size() != 1000 || text->find_first_not_of(text->front()) != std::string::npos) ++torn;
        }
    });
    std::vector<std::thread> writers;
    for (int w = 0; w < WRITERS; ++w) {
        writers.emplace_back([&, w] {
            for (int r = 0; r < ROUNDS; ++r) {
                try {
                    atomic_write(target, std::string(1000, static_cast<char>('b' + w)));
                } catch (const std::exception&) {
                    ++failures;
                }
            }
        });
    }
    for (std::thread& t : writers) t.join();
    done = true;
    reader.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(torn.load(), 0) << "of " << reads.load() << " reads";
    // No temporary stays behind.
    EXPECT_EQ(list_names(tmp.path()), std::vector<std::string>{"doc.json"});
}

TEST(AtomicWrite, TemporaryNamesAreUniqueAndExclusive) {
    TempDir tmp;
    const std::string target = tmp / "x";
    std::string first, second;
    const int a = open_temporary_beside(target, 0600, first);
    const int b = open_temporary_beside(target, 0600, second);
    ASSERT_GE(a, 0);
    ASSERT_GE(b, 0);
    EXPECT_NE(first, second);
    // The sweep of stale temporaries still knows the names: "." + name + "." + pid + "." + n + ".tmp".
    const std::string prefix = tmp / ("." + std::string("x.") + std::to_string(::getpid()) + ".");
    EXPECT_EQ(first.rfind(prefix, 0), 0u) << first;
    EXPECT_TRUE(first.ends_with(".tmp"));
    ::close(a);
    ::close(b);
}
