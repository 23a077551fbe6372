/*
 * Test helpers: byte-vector concatenation, file reads and writes through UTF-8 path strings, a
 * temporary directory removed with its contents on destruction, a cross-check of the library's
 * repair calls, and running the tool as a child with input fed by a thread. library_repair takes
 * its expected status and size from dhtfix_inspect's report. It then checks that repair into a
 * buffer and repair in place give equal bytes, and that one byte less room is refused. One feeder
 * thread is shared, so join_feeder must run before the next feed, since assigning to a joinable
 * std::thread calls std::terminate.
 */
#include "support.h"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>
#include <stdexcept>
#include <thread>

#include "dhtfix.h"

namespace fs = std::filesystem;

namespace {

// Going through u8string keeps non-ASCII names as UTF-8 bytes whatever the platform's narrow
// encoding is.
std::string utf8_of(const fs::path& p) {
    const std::u8string s = p.u8string();
    return std::string(s.begin(), s.end());
}

}  // namespace

fs::path native_path(const std::string& utf8) { return fs::path(std::u8string(utf8.begin(), utf8.end())); }

bytes library_repair(const bytes& frame) {
    dhtfix_report report{};
    EXPECT_EQ(dhtfix_inspect(frame.data(), frame.size(), &report, nullptr, 0), DHTFIX_OK);
    const std::size_t size = report.repaired_size;
    // For example, the unfit frame alone gives fitting 0 with lacks-tables and lacking 1, so
    // NOT_REPAIRED is expected; a frame with tables gives UNCHANGED.
    const int expected = report.fitting != 0                                              ? DHTFIX_OK
                         : report.verdict == DHTFIX_LACKS_TABLES && report.lacking != 0 ? DHTFIX_NOT_REPAIRED
                                                                                          : DHTFIX_UNCHANGED;

    bytes out(size);
    std::size_t written = 0;
    EXPECT_EQ(dhtfix_repair(frame.data(), frame.size(), out.data(), out.size(), &written), expected);
    EXPECT_EQ(written, size);
    // A size of 0 would make size - 1 wrap around.
    if (size != 0) {
        bytes small(size - 1);
        EXPECT_EQ(dhtfix_repair(frame.data(), frame.size(), small.data(), small.size(), &written),
                  DHTFIX_BUFFER_TOO_SMALL);
        EXPECT_EQ(written, size);
    }

    // Only a repair that is made touches the room past the frame.
    bytes in_place = frame;
    // The 0xA5 fill shows any byte the repair wrote past its output, because the result must equal
    // out exactly.
    in_place.resize(size, 0xA5);
    EXPECT_EQ(dhtfix_repair_in_place(in_place.data(), frame.size(), in_place.size(), &written), expected);
    EXPECT_EQ(written, size);
    EXPECT_TRUE(in_place == out) << "in place differs from into a buffer";
    // Only a growing repair is tested cramped, since otherwise size - 1 could fall below the
    // frame's own length.
    if (size > frame.size()) {
        bytes cramped = frame;
        cramped.resize(size - 1, 0xA5);
        const bytes before = cramped;
        EXPECT_EQ(dhtfix_repair_in_place(cramped.data(), frame.size(), cramped.size(), &written),
                  DHTFIX_BUFFER_TOO_SMALL);
        EXPECT_EQ(written, size);
        EXPECT_TRUE(cramped == before) << "a refused repair in place changed the buffer";
    }
    return out;
}

bool in_ci() {
    const char* ci = std::getenv("CI");
    return ci != nullptr && std::string(ci) == "true";
}

bytes operator+(bytes a, const bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

bytes read_file(const std::string& path) {
    std::ifstream in(native_path(path), std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path);
    return bytes(std::istreambuf_iterator<char>(in), {});
}

void write_file(const std::string& path, const bytes& content) {
    std::ofstream out(native_path(path), std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(content.data()),
              static_cast<std::streamsize>(content.size()));
    if (!out) throw std::runtime_error("cannot write " + path);
}

scratch_dir::scratch_dir() {
    std::random_device seed;
    for (int attempt = 0; attempt < 100; ++attempt) {
        // create_directory returns false for a name that already exists, so a clash just draws
        // another random suffix.
        const fs::path candidate = fs::temp_directory_path() / ("dhtfix-test-" + std::to_string(seed()));
        if (fs::create_directory(candidate)) {
            fs::permissions(candidate, fs::perms::owner_all);
            root = utf8_of(candidate);
            return;
        }
    }
    throw std::runtime_error("cannot make a scratch directory");
}

scratch_dir::~scratch_dir() {
    std::error_code ignored;
    // The error_code overload keeps the destructor from throwing.
    fs::remove_all(native_path(root), ignored);
}

run_result run_dhtfix(const std::vector<std::string>& args, const child_setup& setup) {
    return finish(start_dhtfix(args, setup));
}

namespace {

std::thread feeder;

}  // namespace

void feed(const running_dhtfix& child, const bytes& input, std::size_t chunk) {
    feeder = std::thread([fd = child.in, &input, chunk] {
        // A chunk of 0 sends the whole input in one write.
        const std::size_t step = chunk == 0 ? input.size() : chunk;
        for (std::size_t at = 0; at < input.size(); at += step)
            if (!write_to(fd, input.data() + at, std::min(step, input.size() - at))) break;
        // Closing the pipe is what gives the child end of input.
        close_pipe(fd);
    });
}

void join_feeder() {
    if (feeder.joinable()) feeder.join();
}

run_result run_with_input(const std::string& program, const std::vector<std::string>& args, const bytes& input,
                          std::size_t chunk, const child_setup& setup) {
    child_setup with = setup;
    with.program = program;
    with.input_pipe = true;
    const running_dhtfix child = start_dhtfix(args, with);
    feed(child, input, chunk);
    const run_result result = finish(child);
    // The feeder captured input by reference, so it is joined before input can go away.
    join_feeder();
    return result;
}
