// SPDX-License-Identifier: MIT
// The man page and the Debian package, as a user gets them.
#include "support.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sstream>

using namespace fileeq_test;

namespace {

std::vector<std::string> filesIn(const std::string &dir, const std::string &suffix)
{
    std::vector<std::string> names;
    if (DIR *d = ::opendir(dir.c_str())) {
        while (const dirent *e = ::readdir(d)) {
            std::string name = e->d_name;
            if (name.size() > suffix.size() &&
                name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0)
                names.push_back(name);
        }
        ::closedir(d);
    }
    return names;
}

TEST(ManPage, RendersWithoutWarnings)
{
    if (std::string(GROFF_BINARY).empty())
        GTEST_SKIP() << "groff is not installed";
    RunResult r = run(GROFF_BINARY, {"-man", "-ww", "-z", MAN_PAGE});
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
}

// Builds the Debian package into `dir`/out and returns its path.
std::string buildPackage(const TempDir &dir)
{
    RunResult built = run(CPACK_BINARY, {"-G", "DEB", "--config", CPACK_CONFIG, "-B", dir / "out"});
    EXPECT_EQ(built.status, 0) << built.out << built.err;
    std::vector<std::string> debs = filesIn(dir / "out", ".deb");
    if (debs.size() != 1)
        return "";
    const std::string prefix = std::string("fileeq_") + FILEEQ_VERSION + "_";
    EXPECT_EQ(debs[0].compare(0, prefix.size(), prefix), 0) << debs[0];
    return dir / ("out/" + debs[0]);
}

TEST(Package, InstallsAWorkingFileeq)
{
    if (std::string(DPKG_DEB_BINARY).empty())
        GTEST_SKIP() << "dpkg-deb is not installed: the Debian package is not tested";
    TempDir dir;
    const std::string deb = buildPackage(dir);
    ASSERT_FALSE(deb.empty());

    RunResult fields = run(DPKG_DEB_BINARY, {"-f", deb, "Package", "Version", "Section"});
    EXPECT_EQ(fields.out, std::string("Package: fileeq\nVersion: ") + FILEEQ_VERSION + "\nSection: utils\n");
    RunResult maintainer = run(DPKG_DEB_BINARY, {"-f", deb, "Maintainer"});
    EXPECT_NE(maintainer.out.find("fileeq project"), std::string::npos) << maintainer.out;

    ASSERT_EQ(run(DPKG_DEB_BINARY, {"-x", deb, dir / "root"}).status, 0);
    EXPECT_FALSE(readFile(dir / "root/usr/share/man/man1/fileeq.1.gz").empty());
    EXPECT_FALSE(readFile(dir / "root/usr/share/doc/fileeq/copyright").empty());
    EXPECT_FALSE(readFile(dir / "root/usr/share/doc/fileeq/changelog.gz").empty());
    const std::string fileeq = dir / "root/usr/bin/fileeq";

    writeFile(dir / "a", pattern(50000));
    writeFile(dir / "b", pattern(50000));
    writeFile(dir / "c", pattern(50001));
    RunOptions options;
    options.cwd = dir.path();
    RunResult same = run(fileeq, {"a", "b"}, options);
    EXPECT_EQ(same.out, "");
    EXPECT_EQ(same.status, 0);
    RunResult sizes = run(fileeq, {"a", "c"}, options);
    EXPECT_EQ(sizes.out, "Files are of different size:\na is of length 50000\nc is of length 50001\n");
    EXPECT_EQ(sizes.status, 4);
}

// No lintian error or warning, but for the placeholder maintainer address
// that a packager replaces (FILEEQ_MAINTAINER).
TEST(Package, PassesLintian)
{
    if (std::string(DPKG_DEB_BINARY).empty() || std::string(LINTIAN_BINARY).empty())
        GTEST_SKIP() << "lintian or dpkg-deb is not installed: the package is not checked";
    TempDir dir;
    const std::string deb = buildPackage(dir);
    ASSERT_FALSE(deb.empty());
    RunResult r = run(LINTIAN_BINARY, {"--pedantic", deb});
    std::istringstream lines(r.out);
    std::string line, problems;
    const bool placeholder = std::string(FILEEQ_MAINTAINER).find("@invalid>") != std::string::npos;
    while (std::getline(lines, line)) {
        if (line.compare(0, 3, "E: ") != 0 && line.compare(0, 3, "W: ") != 0)
            continue;
        if (placeholder && line.find(" bogus-mail-host") != std::string::npos)
            continue;
        problems += line + "\n";
    }
    EXPECT_EQ(problems, "") << r.err;
    EXPECT_NE(r.status, 127) << r.err;
}

} // namespace
