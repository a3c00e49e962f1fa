// The main of the merged test binaries (one per test folder). Each CTest entry runs the
// binary with --vorlind_sources=<file>[,<file>...] (paths from the repository root) and so
// runs only the tests defined in those files; gtest's own flags (--gtest_filter, the death
// tests' re-runs) still narrow that selection further. Without the flag every test runs.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr const char kSourcesFlag[] = "--vorlind_sources=";

std::vector<std::string> splitSources(const char* list) {
    std::vector<std::string> out;
    std::string current;
    for (const char* p = list; *p != '\0'; ++p) {
        if (*p == ',') {
            if (!current.empty()) out.push_back(current);
            current.clear();
        } else {
            current += *p;
        }
    }
    if (!current.empty()) out.push_back(current);
    return out;
}

// The compiler may see a source by an absolute path or, under ccache's base_dir, by a
// relative one; both end in the path from the repository root.
bool definedIn(const char* file, const std::vector<std::string>& sources) {
    const std::string path = file == nullptr ? "" : file;
    for (const std::string& source : sources) {
        if (path == source) return true;
        if (path.size() > source.size() &&
            path.compare(path.size() - source.size(), source.size(), source) == 0 &&
            path[path.size() - source.size() - 1] == '/')
            return true;
    }
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> sources;
    bool selected = false;
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], kSourcesFlag, sizeof(kSourcesFlag) - 1) == 0) {
            sources = splitSources(argv[i] + sizeof(kSourcesFlag) - 1);
            selected = true;
        }
    }
    testing::InitGoogleMock(&argc, argv);
    if (selected) {
        // Tests of the binary's other files are excluded by name; the negative part of a
        // filter intersects with whatever positive part was asked for.
        std::string excluded;
        int own = 0;
        const testing::UnitTest& unit = *testing::UnitTest::GetInstance();
        for (int s = 0; s < unit.total_test_suite_count(); ++s) {
            const testing::TestSuite* suite = unit.GetTestSuite(s);
            for (int t = 0; t < suite->total_test_count(); ++t) {
                const testing::TestInfo* info = suite->GetTestInfo(t);
                if (definedIn(info->file(), sources)) {
                    ++own;
                    continue;
                }
                if (!excluded.empty()) excluded += ':';
                excluded += std::string(info->test_suite_name()) + "." + info->name();
            }
        }
        // A selection that matches nothing is a wrong path, not a passing run.
        if (own == 0) {
            std::fprintf(stderr, "no test is defined in the files of --vorlind_sources\n");
            return 1;
        }
        if (!excluded.empty()) {
            std::string filter = GTEST_FLAG_GET(filter);
            if (filter.empty()) filter = "*";
            filter += filter.find('-') == std::string::npos ? "-" : ":";
            filter += excluded;
            GTEST_FLAG_SET(filter, filter);
        }
    }
    return RUN_ALL_TESTS();
}
