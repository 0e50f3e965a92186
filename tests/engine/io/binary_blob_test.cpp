/*
 * Tests reading binary files into BinaryBlob, mapped or copied, and the checks that decide whether
 * an opened file still holds the same content. The first group covers ranges, moves, page
 * discards, descriptors and refusals. An OpenFile that is not sealed is judged by its metadata;
 * seal() makes its bytes count instead, block by block, and blobs mapped earlier follow because
 * they share the OpenFile. The second group covers that sealed state. Order matters throughout: a
 * change has to come after the open or the seal it is meant to contradict.
 */
#include "engine/io/binary_blob.h"
#include "engine/io/file_seal_scope.h"

#include "tests/engine/io/error_message.h"
#include "tests/engine/io/path_changes.h"
#include "tests/engine/io/scratch_directory.h"
#include "tests/support/file_changes.h"
#include "tests/support/open_descriptors.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <sstream>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

namespace {

using io_test::error_of;

namespace fs = std::filesystem;
using engine::io::BinaryBlob;
using engine::io::FileBlockDigests;
using engine::io::FileBytesChanged;
using engine::io::OpenFile;
using test_support::open_descriptor_count;

std::size_t page_size() {
    return static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

// Resident bytes of the mapping that starts at `start`, from the kernel's own accounting.
std::size_t resident_bytes(const void* start) {
    // smaps prints one header line per mapping, with its address range in hex, followed by the
    // field lines of that mapping. The pointer has to be the first address of a mapping; one
    // further inside matches no header and ends in the failure below.
    std::ifstream smaps("/proc/self/smaps");
    const auto wanted = reinterpret_cast<std::uintptr_t>(start);
    std::string line;
    bool in_mapping = false;
    while (std::getline(smaps, line)) {
        std::uintptr_t begin = 0;
        std::uintptr_t end = 0;
        char dash = 0;
        std::istringstream header(line);
        // A field line can begin with a hex digit too, so a number alone does not make a header:
        // in "Anonymous:" the A parses as begin, n lands in dash and o fails as end. Each header
        // sets in_mapping anew, which keeps the Rss of a neighbouring mapping from being taken.
        if (header >> std::hex >> begin >> dash >> end && dash == '-') {
            in_mapping = begin == wanted;
            continue;
        }
        if (in_mapping && line.rfind("Rss:", 0) == 0) {
            std::istringstream fields(line.substr(4));
            std::size_t kib = 0;
            // The kernel prints this figure in units of 1024 bytes: a line with 12 kB returns
            // 12288.
            fields >> kib;
            return kib * 1024;
        }
    }
    ADD_FAILURE() << "mapping not found in /proc/self/smaps";
    return 0;
}

// Waits until a change to the file would get a later change time than it has: the system stamps
// changes from its coarse clock, so two changes within one tick of it share a time.
void wait_for_a_later_change_time(const fs::path& path) {
    struct stat status {};
    // ASSERT returns from this helper alone, so a failed stat marks the test as failed but lets
    // the caller go on.
    ASSERT_EQ(::stat(path.c_str(), &status), 0);
    const auto later = [&status] {
        timespec now {};
        ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
        // Seconds decide first and nanoseconds only break a tie: after 10 s 900 ns, 11 s 0 ns
        // counts as later although its nanoseconds are smaller. Equality is not enough, since a
        // change made at that moment would get the time the file already has.
        return now.tv_sec > status.st_ctim.tv_sec ||
               (now.tv_sec == status.st_ctim.tv_sec && now.tv_nsec > status.st_ctim.tv_nsec);
    };
    while (!later()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

class BinaryBlobTest : public io_test::ScratchDirectoryTest {
protected:
    // Byte i is i * step + 3 cut to eight bits, so step 7 gives 3, 10, 17 and so on, with 255 at
    // byte 36 and 6 at byte 37. Different steps make different contents of equal size: steps 7 and
    // 11 differ by 4 * i, which vanishes only where i is a multiple of 64.
    static std::string pattern(std::size_t size, unsigned step = 7) {
        std::string bytes(size, '\0');
        for (std::size_t i = 0; i < size; ++i) {
            bytes[i] = static_cast<char>(i * step + 3);
        }
        return bytes;
    }

    // The explicit size is needed because the patterns contain zero bytes, at which a C string
    // would end.
    static std::string text_of(const BinaryBlob& blob) {
        return std::string(reinterpret_cast<const char*>(blob.data()), blob.size());
    }
};

// Every way of reading an opened file again.
const struct {
    const char* name;
    // The copy gets the file by reference and the other two get the shared pointer: a mapping
    // keeps its share of the file, copied bytes do not.
    std::function<BinaryBlob(const std::shared_ptr<const OpenFile>&)> read;
} k_reads[] = {
    {"mapped where possible", [](const auto& file) { return engine::io::read_binary_blob(file, false); }},
    {"mapping required", [](const auto& file) { return engine::io::read_binary_blob(file, true); }},
    {"copied", [](const auto& file) { return engine::io::copy_binary_blob(*file); }},
};

TEST_F(BinaryBlobTest, MapsTheWholeFile) {
    // 10000 is not a multiple of the page size: with 4096-byte pages the mapping takes three pages
    // and the last holds 1808 bytes of the file. The blob has to report the file's length, not
    // that of the pages.
    const std::string bytes = pattern(10000);
    const BinaryBlob blob = engine::io::read_binary_blob(write("data.bin", bytes), true);
    ASSERT_EQ(blob.size(), bytes.size());
    EXPECT_FALSE(blob.empty());
    EXPECT_EQ(std::memcmp(blob.data(), bytes.data(), bytes.size()), 0);
    EXPECT_EQ(engine::io::read_binary_file(root_ / "data.bin"),
              std::vector<std::byte>(reinterpret_cast<const std::byte*>(bytes.data()),
                                     reinterpret_cast<const std::byte*>(bytes.data()) + bytes.size()));
}

TEST_F(BinaryBlobTest, EmptyFilesGiveEmptyBlobs) {
    const fs::path path = write("empty.bin", "");
    // The system refuses a mapping of length zero, so an empty file has to be handled apart from
    // the others, and must not count as a failure even when a mapping is required.
    for (const bool require_mapping : {false, true}) {
        const BinaryBlob blob = engine::io::read_binary_blob(path, require_mapping);
        EXPECT_TRUE(blob.empty());
        EXPECT_EQ(blob.size(), 0u);
    }
    EXPECT_TRUE(BinaryBlob(std::vector<std::byte>{}).empty());
    EXPECT_TRUE(engine::io::read_binary_file(path).empty());
    EXPECT_TRUE(engine::io::read_f32_file(path).empty());
}

TEST_F(BinaryBlobTest, FailuresNameThePath) {
    const fs::path missing = root_ / "missing.bin";
    // The same missing file gives two messages: with a mapping required the failure is reported as
    // one of mapping, otherwise as one of opening.
    EXPECT_EQ(error_of([&] { engine::io::read_binary_blob(missing, true); }),
              "failed to memory-map binary file: " + missing.native());
    EXPECT_EQ(error_of([&] { engine::io::read_binary_blob(missing, false); }),
              "failed to open binary file: " + missing.native());
    EXPECT_EQ(error_of([&] { engine::io::read_f32_file(missing); }), "failed to open binary file: " + missing.native());
    // A directory cannot be mapped, and reading it fails instead of giving no bytes.
    EXPECT_EQ(error_of([&] { engine::io::read_binary_blob(root_, false); }),
              "failed to read binary file: " + root_.native());
}

TEST_F(BinaryBlobTest, ElementFilesNeedWholeElements) {
    const float values[2] = {1.5f, -2.0f};
    const fs::path eight = write("eight.bin", std::string(reinterpret_cast<const char*>(values), 8));
    EXPECT_EQ(engine::io::read_f32_file(eight), (std::vector<float>{1.5f, -2.0f}));
    // The length is passed because the literal contains zero bytes; without it the string would
    // end after the first byte. Read as little-endian values, the two groups of four bytes are 1
    // and -1.
    const fs::path ints = write("ints.bin", std::string("\x01\x00\x00\x00\xff\xff\xff\xff", 8));
    EXPECT_EQ(engine::io::read_i32_file(ints), (std::vector<std::int32_t>{1, -1}));
    const fs::path ten = write("ten.bin", std::string(10, 'x'));
    // The unary plus turns each lambda into a plain function pointer, which gives both entries the
    // one type an initializer list needs.
    for (const auto& read : {+[](const fs::path& p) { engine::io::read_f32_file(p); },
                             +[](const fs::path& p) { engine::io::read_i32_file(p); }}) {
        // Ten bytes are two whole elements and two bytes over. The file is refused outright rather
        // than read as two elements.
        EXPECT_EQ(error_of([&] { read(ten); }),
                  "binary file has invalid size for requested element type: " + ten.native());
    }
}

TEST_F(BinaryBlobTest, MovesLeaveTheSourceEmptyAndUnmapOnce) {
    const std::string bytes = pattern(3 * page_size());
    BinaryBlob source = engine::io::read_binary_blob(write("move.bin", bytes), true);
    // The address is kept to show that a move hands over the existing mapping; a file mapped again
    // or copied would normally sit elsewhere.
    const std::byte* mapping = source.data();
    BinaryBlob destination(std::move(source));
    EXPECT_EQ(source.data(), nullptr);  // NOLINT(bugprone-use-after-move)
    EXPECT_EQ(source.size(), 0u);
    EXPECT_TRUE(source.empty());
    EXPECT_EQ(destination.data(), mapping);

    // The target already owns bytes in memory, so this assignment has to give those up and switch
    // to a mapping. The memcmp below then reads through the pages, which would fault if one of the
    // moves had unmapped them.
    BinaryBlob assigned(std::vector<std::byte>(4, std::byte{1}));
    assigned = std::move(destination);
    EXPECT_EQ(destination.data(), nullptr);  // NOLINT(bugprone-use-after-move)
    EXPECT_EQ(assigned.data(), mapping);
    EXPECT_EQ(std::memcmp(assigned.data(), bytes.data(), bytes.size()), 0);
    // The alias makes this a self-move that the compiler does not warn about. An assignment that
    // released its target before taking from the source would lose the mapping here.
    BinaryBlob& alias = assigned;
    assigned = std::move(alias);
    EXPECT_EQ(assigned.data(), mapping);

    assigned.reset();
    EXPECT_TRUE(assigned.empty());
    EXPECT_EQ(assigned.data(), nullptr);
}

TEST_F(BinaryBlobTest, ReadRangeReadsTheMappedFileAndRefusesWhatItCannot) {
    const std::string bytes = pattern(3 * page_size() + 17);
    BinaryBlob blob = engine::io::read_binary_blob(write("read.bin", bytes), true);
    struct Case {
        std::size_t offset;
        std::size_t length;
        bool readable;
    };
    const std::size_t size = bytes.size();
    // The limits of a range: an empty read exactly at the end is allowed, while one that starts a
    // byte later is not. In the last case 1 + SIZE_MAX wraps around to 0, so a check that compares
    // offset + length with the size would let it through.
    for (const Case& c : {Case{0, size, true}, Case{1, page_size(), true}, Case{size - 5, 5, true},
                          Case{size, 0, true}, Case{size - 5, 6, false}, Case{size + 1, 0, false},
                          Case{1, SIZE_MAX, false}}) {
        // Refused cases get a buffer of one byte, since a string of SIZE_MAX bytes cannot exist.
        // That relies on read_range refusing before it writes anything.
        std::string out(c.readable ? c.length : 1, '\xAA');
        EXPECT_EQ(blob.read_range(c.offset, out.data(), c.length), c.readable) << c.offset << "+" << c.length;
        if (c.readable) {
            EXPECT_EQ(out, bytes.substr(c.offset, c.length)) << c.offset << "+" << c.length;
        }
    }
    // the descriptor moves with the mapping and closes with it
    BinaryBlob moved(std::move(blob));
    char first = 0;
    EXPECT_FALSE(blob.read_range(0, &first, 1));  // NOLINT(bugprone-use-after-move)
    EXPECT_TRUE(moved.read_range(0, &first, 1));
    EXPECT_EQ(first, bytes[0]);
    moved.reset();
    EXPECT_FALSE(moved.read_range(0, &first, 1));
    // bytes held in memory have no file to read
    const BinaryBlob owned(std::vector<std::byte>(8, std::byte{1}));
    EXPECT_FALSE(owned.read_range(0, &first, 1));
}

TEST_F(BinaryBlobTest, DiscardReleasesWholePagesOfTheMapping) {
    const std::size_t page = page_size();
    const fs::path path = write("pages.bin", pattern(3 * page));
    // A range counts for each page it touches, not only for those it covers: one byte at offset 0
    // releases the first page, and two bytes from page - 1 release two. Offsets at or past the end
    // and empty ranges release nothing.
    const struct {
        std::size_t offset;
        std::size_t length;
        std::size_t resident_pages_after;  // of three
    } cases[] = {
        {0, 1, 2},                           // exactly the first page
        {page + 904, 10, 2},                 // 5000 with 4096-byte pages: the second page
        {page - 1, 2, 1},                    // straddles the first two pages
        {2 * page + 5, 1000000, 2},          // runs past the end: capped at the mapping
        {0, 3 * page, 0},
        {3 * page, 10, 3},                   // at the end: nothing
        {10 * page, 10, 3},
        {0, 0, 3},
    };
    for (const auto& c : cases) {
        // Each case maps the file anew, so pages released by the case before cannot lower its
        // count.
        const BinaryBlob blob = engine::io::read_binary_blob(path, true);
        // Pages become resident when they are touched, so one byte of each is read. The volatile
        // sum keeps the compiler from dropping the loop.
        volatile unsigned sum = 0;
        for (std::size_t i = 0; i < blob.size(); i += page) {
            sum = sum + static_cast<unsigned>(blob.data()[i]);
        }
        ASSERT_EQ(resident_bytes(blob.data()), 3 * page);
        blob.discard_range(c.offset, c.length);
        // The count has to be taken before the next check, because reading a released page makes
        // it resident again. That check expects 10 with 4096-byte pages: 4097 * 7 + 3 is 28682,
        // which leaves 10 in eight bits.
        EXPECT_EQ(resident_bytes(blob.data()), c.resident_pages_after * page) << c.offset << "+" << c.length;
        // Released pages read back from the file.
        EXPECT_EQ(static_cast<unsigned char>(blob.data()[page + 1]), static_cast<unsigned char>((page + 1) * 7 + 3));
    }
}

TEST_F(BinaryBlobTest, DiscardOnOwnedBytesDoesNothing) {
    const BinaryBlob blob(std::vector<std::byte>(100, std::byte{9}));
    // No file stands behind these bytes, so pages dropped here could not be read back. The blob
    // has to leave them alone although the range lies within its size.
    blob.discard_range(0, 100);
    EXPECT_EQ(blob.data()[50], std::byte{9});
}

TEST_F(BinaryBlobTest, AnOpenedFileIsReadAgainThroughItsDescriptorWhereverItsPathLeads) {
    const std::string original = pattern(3 * page_size() + 17);
    // The replacement has the size of the original, so only the content tells which of the two
    // files was read.
    const std::string replacement = pattern(original.size(), 11);
    int folder = 0;
    for (const io_test::PathChange& change : io_test::k_path_changes) {
        const fs::path path = root_ / std::to_string(folder++) / "data.bin";
        fs::create_directories(path.parent_path());
        io_test::write_bytes(path, original);
        const std::shared_ptr<const OpenFile> file = OpenFile::open(path);
        ASSERT_TRUE(file);
        change.apply(path, replacement);
        // Proves that the path now leads to the replacement. Without this, reads that give the
        // original would say nothing about the descriptor.
        ASSERT_EQ(text_of(engine::io::read_binary_blob(path, false)), replacement) << change.name;
        for (const auto& read : k_reads) {
            EXPECT_EQ(text_of(read.read(file)), original) << change.name << ", " << read.name;
        }
        // Gone from every folder, the file is still the one that was opened.
        fs::remove_all(root_);
        // A file without any name lives on while a descriptor is open on it. The root folder is
        // gone as well at this point and has to be made again for the next change.
        EXPECT_EQ(text_of(engine::io::read_binary_blob(file, false)), original) << change.name;
        fs::create_directories(root_);
    }
}

TEST_F(BinaryBlobTest, AnOpenedFileRewrittenInPlaceIsRefused) {
    const std::string original = pattern(3 * page_size() + 17);
    const struct {
        const char* name;
        std::function<void(const fs::path&)> change;
    } cases[] = {
        {"rewritten at its size", [&](const fs::path& path) {
             // Opening for both input and output keeps the existing content and size; output alone
             // would cut the file to zero first.
             std::fstream(path, std::ios::in | std::ios::out | std::ios::binary) << pattern(original.size(), 11);
         }},
        {"cut short", [&](const fs::path& path) { fs::resize_file(path, original.size() / 2); }},
        {"grown", [](const fs::path& path) { std::ofstream(path, std::ios::app | std::ios::binary) << "more"; }},
        // Any writer may set the times back afterwards; the change time still moves.
        {"4 KiB rewritten in the middle, its times restored", [&](const fs::path& path) {
             struct stat before {};
             ASSERT_EQ(::stat(path.c_str(), &before), 0);
             std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
             file.seekp(static_cast<std::streamoff>(page_size()));
             file << pattern(4096, 13);
             // Closing flushes the buffered bytes. A flush after utimensat would move the
             // modification time again and undo the restoring.
             file.close();
             const timespec times[2] = {before.st_atim, before.st_mtim};
             ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
             struct stat after {};
             ASSERT_EQ(::stat(path.c_str(), &after), 0);
             // With size and modification time shown to be equal, the change time is what remains
             // to give this rewrite away. utimensat cannot set that one, and itself moves it
             // forward.
             ASSERT_EQ(after.st_size, before.st_size);
             ASSERT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
             ASSERT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
         }},
    };
    for (const auto& c : cases) {
        const fs::path path = write("data.bin", original);
        // A write within the file system's time granularity of the last one would keep the time.
        fs::last_write_time(path, fs::last_write_time(path) - std::chrono::hours(1));
        const std::shared_ptr<const OpenFile> file = OpenFile::open(path);
        ASSERT_TRUE(file);
        EXPECT_TRUE(file->unchanged());
        // The wait comes between the open and the change. Without it both could fall within one
        // clock tick, and the case that restores its times could then look unchanged.
        wait_for_a_later_change_time(path);
        c.change(path);
        EXPECT_FALSE(file->unchanged()) << c.name;
        for (const auto& read : k_reads) {
            EXPECT_EQ(error_of([&] { read.read(file); }), "binary file changed since it was opened: " + path.native())
                << c.name << ", " << read.name;
        }
    }
}

TEST_F(BinaryBlobTest, TheDescriptorClosesWithTheLastShareOfTheOpenedFile) {
    const fs::path path = write("data.bin", pattern(3 * page_size()));
    // The process holds descriptors of its own, so the test compares with this count instead of
    // expecting fixed numbers.
    const long before = open_descriptor_count();
    std::shared_ptr<const OpenFile> file = OpenFile::open(path);
    ASSERT_TRUE(file);
    EXPECT_EQ(open_descriptor_count(), before + 1);
    BinaryBlob mapped = engine::io::read_binary_blob(file, true);
    BinaryBlob copied = engine::io::copy_binary_blob(*file);
    EXPECT_EQ(open_descriptor_count(), before + 1) << "one descriptor, however often it is read";
    // The mapped blob still holds a share of the OpenFile, so dropping this one closes nothing.
    // The descriptor goes when the blob is reset.
    file.reset();
    char first = 0;
    EXPECT_TRUE(mapped.read_range(0, &first, 1)) << "the mapping keeps its file for plain reads";
    EXPECT_EQ(open_descriptor_count(), before + 1);
    mapped.reset();
    EXPECT_EQ(open_descriptor_count(), before) << "bytes read into memory keep no file";
    EXPECT_EQ(copied.size(), 3 * page_size());
    // A blob read by path holds the file as long as its mapping, no longer.
    engine::io::read_binary_blob(path, true);
    // The blob returned above is a temporary that dies at the end of its statement, and its
    // mapping and file go with it.
    EXPECT_EQ(open_descriptor_count(), before);
    const fs::path missing = root_ / "missing.bin";
    // A missing file gives a null pointer from try_open and an exception from open. Neither may
    // leave a descriptor behind, which the last count checks.
    EXPECT_FALSE(OpenFile::try_open(missing));
    EXPECT_EQ(error_of([&] { OpenFile::open(missing); }), "failed to open binary file: " + missing.native());
    EXPECT_EQ(open_descriptor_count(), before);
}

TEST_F(BinaryBlobTest, AFifoIsRefusedWithoutWaitingForAWriter) {
    const fs::path fifo = root_ / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // A plain open of a FIFO for reading blocks until a writer appears, so the reads run on a
    // thread of their own and a block shows up as a timeout instead of a hung test.
    auto errors = std::async(std::launch::async, [&] {
        return std::vector<std::string>{error_of([&] { engine::io::read_binary_blob(fifo, false); }),
                                        error_of([&] { engine::io::read_binary_blob(fifo, true); }),
                                        error_of([&] { engine::io::read_f32_file(fifo); })};
    });
    if (errors.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
        ADD_FAILURE() << "opening a FIFO waits for a writer";
        // A writer lets the reads go on, so the test can end.
        const int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
        // The future of std::async waits for its task when destroyed, so leaving without a writer
        // would hang here. The writer stays open until the three reads are through.
        errors.wait();
        ::close(writer);
    }
    EXPECT_EQ(errors.get(), (std::vector<std::string>{"failed to read binary file: " + fifo.native(),
                                                     "failed to memory-map binary file: " + fifo.native(),
                                                     "failed to read binary file: " + fifo.native()}));
}

}  // namespace

namespace {

// Offsets in these tests are built from the digest block size, so they stay on the intended side
// of each block boundary if that size changes.
constexpr std::size_t k_block = FileBlockDigests::k_block_bytes;

class SealedFileTest : public BinaryBlobTest {
protected:
    // Every way of reading [offset, offset + length) of a sealed file: through a blob mapped
    // before the seal, a blob read after it, a copy, and the file itself.
    static std::vector<std::pair<std::string, std::function<std::string()>>> reads(
        const std::shared_ptr<const OpenFile>& file, const BinaryBlob& mapped_before, std::size_t offset,
        std::size_t length) {
        const auto text = [](const engine::io::BlobBytes& bytes) {
            return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        };
        return {
            {"mapped before the seal", [&, offset, length] { return text(mapped_before.bytes(offset, length)); }},
            {"read after the seal",
             [=] { return text(engine::io::read_binary_blob(file, false).bytes(offset, length)); }},
            {"copied", [=] { return text_of(engine::io::copy_binary_blob(*file)).substr(offset, length); }},
            {"from the file", [=] {
                 // The buffer must have its full size beforehand, since read_sealed writes through
                 // the pointer. A refusal leaves by exception, so the buffer is returned only
                 // after a successful read.
                 std::string bytes(length, '\0');
                 file->read_sealed(offset, bytes.data(), length);
                 return bytes;
             }},
        };
    }
};

// Whatever happens to the file once sealed, a read gives the bytes it had then or refuses with
// the one error that says they changed; its metadata never counts.
TEST_F(SealedFileTest, ASealedFileIsJudgedByItsBytesAlone) {
    // The 17 extra bytes make the last block a short one, which the seal has to cover like the
    // whole ones.
    const std::string original = pattern(3 * k_block + 17);
    int folder = 0;
    for (const test_support::FileChange& change : test_support::k_file_changes) {
        const fs::path path = root_ / std::to_string(folder++) / "model.bin";
        fs::create_directories(path.parent_path());
        io_test::write_bytes(path, original);
        if (change.prepare != nullptr) change.prepare(path);
        const std::shared_ptr<const OpenFile> file = OpenFile::open(path);
        const BinaryBlob mapped = engine::io::read_binary_blob(file, true);
        // The blob is mapped before the seal and still reports checked() after it: the state
        // belongs to the OpenFile both share, not to the blob at the time it was made.
        EXPECT_FALSE(mapped.checked());
        file->seal();
        EXPECT_TRUE(mapped.checked());
        test_support::wait_past_change_time(path);
        change.apply(path);
        for (const auto& [how, read] : reads(file, mapped, 0, original.size())) {
            // The table itself says whether a change touches the bytes. Where it does not, each
            // way of reading must still give the original, whatever happened to the file's times
            // or names.
            if (change.changes_bytes) {
                EXPECT_THROW(read(), FileBytesChanged) << change.name << ", " << how;
                // The read runs a second time here, so a refusal has to repeat. The text says
                // "hashed" where a file that is not sealed says "opened", which tells the two
                // checks apart.
                EXPECT_EQ(error_of(read), "binary file changed since it was hashed: " + path.native())
                    << change.name << ", " << how;
            } else {
                EXPECT_EQ(read(), original) << change.name << ", " << how;
            }
        }
    }
}

// Only the blocks a read touches are checked: bytes changed elsewhere leave it working.
TEST_F(SealedFileTest, AReadIsRefusedOnlyWhenItTouchesAChangedBlock) {
    // Five blocks, the last one of 100 bytes. The change goes into the third, which leaves blocks
    // on both sides to read.
    const std::string original = pattern(4 * k_block + 100);
    const fs::path path = write("model.bin", original);
    const std::shared_ptr<const OpenFile> file = OpenFile::open(path);
    const BinaryBlob mapped = engine::io::read_binary_blob(file, true);
    file->seal();
    {
        // One byte of the third block, its times set back.
        struct stat before {};
        ASSERT_EQ(::stat(path.c_str(), &before), 0);
        std::fstream out(path, std::ios::in | std::ios::out | std::ios::binary);
        out.seekp(static_cast<std::streamoff>(2 * k_block + 5));
        // Flipping one bit guarantees a byte that differs from the original, whatever the pattern
        // holds there.
        out.put(static_cast<char>(original[2 * k_block + 5] ^ 0x10));
        out.close();
        const timespec times[2] = {before.st_atim, before.st_mtim};
        ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    }
    // The refused column tells whether the range contains the changed byte itself; the loop widens
    // that to its whole block. Offset 2 * k_block + 6 with length 1 is marked false, yet it starts
    // before 3 * k_block and ends after 2 * k_block, so a refusal is expected. A range that ends
    // exactly at 2 * k_block stays readable.
    const struct {
        std::size_t offset;
        std::size_t length;
        bool refused;
    } cases[] = {
        {0, 2 * k_block, false},              // the two blocks before it, whole
        {k_block + 3, k_block - 3, false},    // up to the block's start
        {3 * k_block, k_block + 100, false},  // the blocks after it, the last one short
        {2 * k_block + 6, 1, false},          // inside the changed block, beside the byte
        {2 * k_block + 5, 1, true},           // the byte itself
        {k_block, 2 * k_block, true},         // across it
        {0, original.size(), true},
    };
    for (const auto& c : cases) {
        // A read checks whole blocks, so a byte beside the change in its block is refused too.
        const bool refused = c.refused || (c.offset < 3 * k_block && c.offset + c.length > 2 * k_block);
        for (const auto& [how, read] : reads(file, mapped, c.offset, c.length)) {
            if (how == "copied") continue;  // a copy reads every block
            if (refused) {
                EXPECT_THROW(read(), FileBytesChanged) << c.offset << "+" << c.length << ", " << how;
            } else {
                EXPECT_EQ(read(), original.substr(c.offset, c.length)) << c.offset << "+" << c.length << ", " << how;
            }
        }
    }
}

TEST_F(SealedFileTest, AFileCutShortAfterTheSealRefusesTheBytesItLost) {
    const std::string original = pattern(3 * k_block);
    const fs::path path = write("model.bin", original);
    const std::shared_ptr<const OpenFile> file = OpenFile::open(path);
    file->seal();
    // Leaves the first two blocks whole and only ten bytes of the third.
    fs::resize_file(path, 2 * k_block + 10);
    const BinaryBlob blob = engine::io::read_binary_blob(file, false);
    EXPECT_EQ(blob.size(), original.size()) << "the size the file was sealed at";
    const engine::io::BlobBytes kept = blob.bytes(0, 2 * k_block);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(kept.data()), kept.size()), original.substr(0, 2 * k_block));
    // These five bytes are still in the file, but their block has lost its tail and no longer
    // matches as a whole, so they are refused with it.
    EXPECT_THROW(blob.bytes(2 * k_block, 5), FileBytesChanged);
    EXPECT_THROW(engine::io::copy_binary_blob(*file), FileBytesChanged);
    // The range ends one byte past the sealed size. That is a mistake of the caller and has an
    // error type of its own, apart from the one for changed bytes.
    EXPECT_THROW(blob.bytes(3 * k_block - 1, 2), std::out_of_range) << "outside the sealed bytes";
    char byte = 0;
    EXPECT_FALSE(blob.read_range(0, &byte, 1)) << "a checked blob reads through bytes() alone";
}

TEST_F(SealedFileTest, ALoadsFilesAreSealedWhenItSaysSoAndOthersAtOnce) {
    const fs::path path = write("model.bin", pattern(k_block + 1));
    const std::shared_ptr<const OpenFile> alone = OpenFile::open(path);
    engine::io::seal_when_loaded(alone);
    EXPECT_TRUE(alone->sealed()) << "no load under way: sealed at once";

    const std::shared_ptr<const OpenFile> first = OpenFile::open(path);
    const std::shared_ptr<const OpenFile> second = OpenFile::open(path);
    std::shared_ptr<const OpenFile> dropped = OpenFile::open(path);
    // Counted while first, second and dropped are all open, so that releasing one of them must
    // lower it by exactly one.
    const long descriptors = open_descriptor_count();
    std::vector<std::weak_ptr<const OpenFile>> collected;
    {
        engine::io::FileSealScope load;
        engine::io::seal_when_loaded(first);
        engine::io::seal_when_loaded(dropped);
        {
            // While this scope lives it takes the registrations, so second ends up here and not in
            // load. Its list is thrown away, and that is why second is still not sealed at the
            // end.
            engine::io::FileSealScope inner;
            engine::io::seal_when_loaded(second);
            EXPECT_EQ(inner.take().size(), 1U) << "the innermost scope collects";
        }
        collected = load.take();
    }
    // The two entries are first and dropped, in the order they were registered. Taking the list
    // seals nothing by itself.
    ASSERT_EQ(collected.size(), 2U);
    EXPECT_EQ(collected.front().lock(), first);
    EXPECT_FALSE(first->sealed());
    EXPECT_FALSE(second->sealed());
    // The list holds weak pointers, so this was the last share of the file and its descriptor
    // closes although the list still has an entry for it.
    dropped.reset();
    EXPECT_EQ(open_descriptor_count(), descriptors - 1) << "a file its readers let go of is not kept open";
    // By now the entry for dropped has expired, and sealing has to pass over it. The second call
    // shows that files already sealed may be given again.
    engine::io::seal_all(collected);
    engine::io::seal_all(collected);
    EXPECT_TRUE(first->sealed());
}

}  // namespace
