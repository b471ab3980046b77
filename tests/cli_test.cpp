// SPDX-License-Identifier: MIT
// The program's answers to the command lines a script gives it: exact
// standard output, nothing on standard error, and the exit status.
#include "support.h"

#include <filesystem>
#include <functional>
#include <gtest/gtest.h>

using namespace fileeq_test;

namespace {

// Each row of a table joins a setup step, the arguments and the expected answer, and one
// parameterised test runs the program on every row in a temporary directory of its own. The
// helpers before the table build the setup steps for identical pairs and for pairs that differ in
// one byte. Across the table, status 0 stands for identical files, 1 for a usage error, 2 for a
// failed open, 4 for different sizes and 6 for different bytes. A separate test at the end
// compares the files themselves before and after a run.
const std::string usage = "Two input file names must be specified\n";

struct CliCase {
    const char *name;
    // May be null, for rows that need no files; the test checks for that before calling it.
    std::function<void(const TempDir &)> setup;
    // Names are relative to the temporary directory, which is the working directory of the run, so
    // that `out` can spell them exactly.
    std::vector<std::string> args;
    std::string out;
    int status;
};

void pair(const TempDir &d, const std::string &a, const std::string &b, const std::string &bytes)
{
    writeFile(d / a, bytes);
    writeFile(d / b, bytes);
}

// Two files of `size` bytes that differ only at `offset`.
std::function<void(const TempDir &)> differingAt(std::size_t size, std::size_t offset)
{
    // Captured by value: the step runs after differingAt has returned, when references to its
    // parameters would dangle.
    return [=](const TempDir &d) {
        std::string bytes = pattern(size);
        writeFile(d / "a", bytes);
        // Flipping one bit changes the byte whatever pattern() put there. `offset` must be below
        // `size`: differingAt(block + 1, block) changes the only byte of the second block.
        bytes[offset] = static_cast<char>(bytes[offset] ^ 0x01);
        writeFile(d / "b", bytes);
    };
}

std::function<void(const TempDir &)> identical(std::size_t size)
{
    // Two separate files with equal bytes, so the answer cannot come from both names meaning one
    // file. A size of 0 gives two empty files.
    return [=](const TempDir &d) { pair(d, "a", "b", pattern(size)); };
}

const std::vector<CliCase> &cases()
{
    // Static, because callers get a reference to the table. The initialisers follow the field
    // order of CliCase: name, setup, args, out, status.
    static const std::vector<CliCase> table = {
        {"NoArguments", nullptr, {}, usage, 1},
        {"OneArgument", identical(10), {"a"}, usage, 1},
        // No options: one argument is a usage error, whatever it says.
        {"VersionAlone", nullptr, {"--version"}, usage, 1},
        {"HelpAlone", nullptr, {"--help"}, usage, 1},
        {"ThirdArgumentIgnored", identical(10), {"a", "b", "missing"}, "", 0},
        {"FirstMissing", identical(10), {"missing", "b"},
         headline + "Error 2 opening missing\n", 2},
        {"SecondMissing", identical(10), {"a", "missing"},
         headline + "Error 2 opening missing\n", 2},
        {"BothMissing", nullptr, {"gone1", "gone2"},
         headline + "Error 2 opening gone1\nError 2 opening gone2\n", 2},
        {"SizesDiffer",
         [](const TempDir &d) {
             writeFile(d / "ten", pattern(10));
             // The first ten bytes match those of "ten", so the pair differs in length alone:
             // status 4 with both lengths, not 6.
             writeFile(d / "eleven", pattern(10) + "x");
         },
         {"ten", "eleven"},
         "Files are of different size:\nten is of length 10\neleven is of length 11\n", 4},
        {"EmptyPair", identical(0), {"a", "b"}, "", 0},
        {"OneBlockPair", identical(block), {"a", "b"}, "", 0},
        {"TwoBlocksAnd100Pair", identical(2 * block + 100), {"a", "b"}, "", 0},
        {"SameFileTwice", identical(3 * block), {"a", "a"}, "", 0},
        {"DifferInLastByteOfBlockAndOne", differingAt(block + 1, block), {"a", "b"}, "", 6},
        {"DifferInLastByteOfTwoBlocks", differingAt(2 * block, 2 * block - 1), {"a", "b"}, "", 6},
        {"DifferInFirstByte", differingAt(2 * block + 100, 0), {"a", "b"}, "", 6},
        {"Directory",
         [](const TempDir &d) {
             // The path is a std::string; u8path reads it as UTF-8 on Windows too, where a plain
             // narrow string would be taken in the system's code page.
             std::filesystem::create_directory(std::filesystem::u8path(d / "dir"));
             writeFile(d / "a", "x");
         },
         {"dir", "a"}, openFailure(errorIsDirectory, "dir"), 2},
        {"NamesWithSpacesAndPercent",
         [](const TempDir &d) { pair(d, "my file %s", "100% %d %n", pattern(100)); },
         {"my file %s", "100% %d %n"}, "", 0},
        {"NamesWithPercentPrintedUnchanged",
         [](const TempDir &d) {
             // Lengths 1 and 2 differ on purpose: an identical pair prints nothing, and only the
             // size message shows whether both names come out with their percent signs intact.
             writeFile(d / "a %s%n", "1");
             writeFile(d / "b %lu", "22");
         },
         {"a %s%n", "b %lu"},
         "Files are of different size:\na %s%n is of length 1\nb %lu is of length 2\n", 4},
#ifdef _WIN32
        // Windows: its error numbers, and its rules for names.
        {"MissingFolder", identical(10), {"a", "nowhere/b"}, openFailure(3, "nowhere/b"), 2},
        {"QuestionMark", identical(10), {"a?", "b"}, openFailure(123, "a?"), 2},
        {"Star", identical(10), {"a", "*"}, openFailure(123, "*"), 2},
        // Win32 drops a trailing dot or blank: the name is the file's.
        {"TrailingDot", identical(10), {"a.", "b"}, "", 0},
        {"TrailingBlank", identical(10), {"a ", "b"}, "", 0},
        // NUL is the null device: an empty file.
        {"NulAgainstOneByte", identical(1), {"NUL", "a"},
         "Files are of different size:\nNUL is of length 0\na is of length 1\n", 4},
        // Other devices are refused from their name, not opened (wine has
        // no console or serial port here: an open would fail otherwise).
        {"Console", identical(10), {"CON", "a"}, openFailure(132, "CON"), 2},
        {"SerialPort", identical(10), {"a", "COM1"}, openFailure(132, "COM1"), 2},
        {"Printer", identical(10), {"LPT1", "a"}, openFailure(132, "LPT1"), 2},
        {"Volume", identical(10), {"\\\\.\\C:", "a"}, openFailure(132, "\\\\.\\C:"), 2},
#endif
    };
    return table;
}

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of CliCase;
// without it a failing row would be shown as raw bytes.
void PrintTo(const CliCase &c, std::ostream *os)
{
    *os << c.name;
}

class CommandLine : public ::testing::TestWithParam<CliCase> {};

TEST_P(CommandLine, PrintsAndExitsAsExpected)
{
    const CliCase &c = GetParam();
    TempDir dir;
    // Calling an empty std::function throws, so rows with a null setup skip this and run in an
    // empty directory.
    if (c.setup)
        c.setup(dir);
    RunOptions options;
    options.cwd = dir.path();
    RunResult r = run(FILEEQ_BINARY, c.args, options);
    EXPECT_EQ(r.out, c.out);
    // Holds for the failing rows too: usage and open errors are expected on standard output.
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, c.status);
}

// The row's name becomes part of the test's name, so names must be unique and made of letters,
// digits and underscores only.
INSTANTIATE_TEST_SUITE_P(Cases, CommandLine, ::testing::ValuesIn(cases()),
                         [](const auto &info) { return std::string(info.param.name); });

// The comparison never writes: both files keep their bytes and times.
TEST(ReadOnly, ComparedFilesAreUnchanged)
{
    namespace fs = std::filesystem;
    TempDir dir;
    // differingAt only returns the setup step; the second pair of parentheses runs it here.
    differingAt(3 * block, 5)(dir);
    const std::string names[] = {dir / "a", dir / "b"};
    std::string bytes[2];
    fs::file_time_type times[2];
    for (int i = 0; i < 2; ++i) {
        bytes[i] = readFile(names[i]);
        // Taken after setup has written the files and before the run, so any later change of the
        // time falls within the comparison.
        times[i] = fs::last_write_time(fs::u8path(names[i]));
    }
    RunResult r = run(FILEEQ_BINARY, {names[0], names[1]});
    // Status 6 shows that both files were really opened and compared; a run that failed early
    // would leave them unchanged as well.
    EXPECT_EQ(r.status, 6);
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(readFile(names[i]), bytes[i]);
        // Catches a rewrite with the same bytes, which the check of the contents alone would miss.
        EXPECT_EQ(fs::last_write_time(fs::u8path(names[i])), times[i]);
    }
}

} // namespace
