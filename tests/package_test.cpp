// SPDX-License-Identifier: MIT
// The man page and the release artifacts (the Debian and RPM packages and
// the tarball), as a user gets them.
#include "support.h"

#include <algorithm>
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

// Makes the release artifacts into `dir`/out, as the dist preset's package
// step does, and returns the path of the one whose name ends in `suffix`.
std::string buildArtifact(const TempDir &dir, const std::string &suffix)
{
    RunResult built = run(CPACK_BINARY, {"--config", CPACK_CONFIG, "-B", dir / "out"});
    EXPECT_EQ(built.status, 0) << built.out << built.err;
    std::vector<std::string> found = filesIn(dir / "out", suffix);
    if (found.size() != 1)
        return "";
    return dir / ("out/" + found[0]);
}

std::string artifactsUnavailable()
{
    if (!FILEEQ_STATIC_BUILD)
        return "the release artifacts hold the static binary, and this build links dynamically";
    if (std::string(DPKG_DEB_BINARY).empty() || std::string(RPMBUILD_BINARY).empty())
        return "dpkg-deb or rpmbuild is not installed: the release artifacts are not made";
    return "";
}

// The lines of a checker's report that start with one of `kinds`, but for
// those that name one of `allowed`.
std::string problemsIn(const std::string &report, const std::vector<std::string> &kinds,
                       const std::vector<std::string> &allowed)
{
    std::istringstream lines(report);
    std::string line, problems;
    while (std::getline(lines, line)) {
        bool problem = false;
        for (const std::string &kind : kinds)
            problem = problem || line.find(kind) != std::string::npos;
        for (const std::string &tag : allowed)
            problem = problem && line.find(tag) == std::string::npos;
        if (problem)
            problems += line + "\n";
    }
    return problems;
}

const bool placeholderMaintainer = std::string(FILEEQ_MAINTAINER).find("@invalid>") != std::string::npos;

TEST(Package, InstallsAWorkingFileeq)
{
    if (!artifactsUnavailable().empty())
        GTEST_SKIP() << artifactsUnavailable();
    TempDir dir;
    const std::string deb = buildArtifact(dir, ".deb");
    ASSERT_FALSE(deb.empty());
    const std::string prefix = dir / (std::string("out/fileeq_") + FILEEQ_VERSION + "_");
    EXPECT_EQ(deb.compare(0, prefix.size(), prefix), 0) << deb;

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
    if (!artifactsUnavailable().empty())
        GTEST_SKIP() << artifactsUnavailable();
    if (std::string(LINTIAN_BINARY).empty())
        GTEST_SKIP() << "lintian is not installed: the package is not checked";
    TempDir dir;
    const std::string deb = buildArtifact(dir, ".deb");
    ASSERT_FALSE(deb.empty());
    RunResult r = run(LINTIAN_BINARY, {"--pedantic", deb});
    std::vector<std::string> allowed;
    if (placeholderMaintainer)
        allowed.push_back(" bogus-mail-host");
    EXPECT_EQ(problemsIn(r.out, {"E: ", "W: "}, allowed), "") << r.err;
    EXPECT_NE(r.status, 127) << r.err;
}

// No rpmlint error but the missing signature, which is the distributor's to
// add; the static link is filtered in packaging/fileeq.rpmlintrc, which says
// why.
TEST(Package, RpmPassesRpmlint)
{
    if (!artifactsUnavailable().empty())
        GTEST_SKIP() << artifactsUnavailable();
    if (std::string(RPMLINT_BINARY).empty())
        GTEST_SKIP() << "rpmlint is not installed: the RPM package is not checked";
    TempDir dir;
    const std::string rpm = buildArtifact(dir, ".x86_64.rpm");
    ASSERT_FALSE(rpm.empty());
    RunResult r = run(RPMLINT_BINARY, {"-r", RPMLINTRC, rpm});
    EXPECT_EQ(problemsIn(r.out, {": E: "}, {": E: no-signature"}), "") << r.out;
    EXPECT_NE(r.out.find("1 packages"), std::string::npos) << r.out << r.err;
}

// The tarball: one folder with the binary, the man page and the documents,
// with the notes that README.md links to, owned by root; every relative
// link in its documents leads to a file it holds; and SHA256SUMS that
// match all three artifacts.
TEST(Package, TarballAndChecksums)
{
    if (!artifactsUnavailable().empty())
        GTEST_SKIP() << artifactsUnavailable();
    TempDir dir;
    const std::string tgz = buildArtifact(dir, ".tar.gz");
    ASSERT_FALSE(tgz.empty());
    RunResult list = run("/bin/tar", {"--numeric-owner", "-tvzf", tgz});
    const std::string top = std::string("fileeq-") + FILEEQ_VERSION + "-linux-";
    int entries = 0;
    std::istringstream lines(list.out);
    std::string line;
    while (std::getline(lines, line)) {
        ++entries;
        EXPECT_NE(line.find(" 0/0 "), std::string::npos) << line;
        EXPECT_NE(line.find(" " + top), std::string::npos) << line;
    }
    EXPECT_EQ(entries, 10) << list.out; // the folder, five files, doc/ and three notes
    for (const char *file : {"/fileeq\n", "/fileeq.1\n", "/LICENSE\n", "/README.md\n", "/CHANGELOG.md\n",
                             "/doc/performance.md\n", "/doc/platforms.md\n", "/doc/releasing.md\n"})
        EXPECT_NE(list.out.find(file), std::string::npos) << file;
    RunResult links = run(CMAKE_BINARY, {"-DARCHIVE=" + tgz, "-DWORK=" + dir / "links", "-P", README_LINKS});
    EXPECT_EQ(links.status, 0) << links.out << links.err;

    RunOptions options;
    options.cwd = dir / "out";
    RunResult sums = run("/usr/bin/sha256sum", {"-c", "SHA256SUMS"}, options);
    EXPECT_EQ(sums.status, 0) << sums.out << sums.err;
    EXPECT_EQ(std::count(sums.out.begin(), sums.out.end(), '\n'), 3) << sums.out;
}

} // namespace
