/*
 * Checks the path, text-conversion and diagnostic helpers of kesto::util on Linux. Path results
 * are compared with the canonical directory of the test binary; to see how a library loaded
 * through a symlink resolves, the program re-executes itself with a report variable set, and the
 * initializer below writes the loader's view to a file and ends that child before any test runs.
 * Basenames are checked against a regular expression that states their rule, and conversion
 * outputs are surrounded by 0xeeee markers to catch stray writes.
 */
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <pwd.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <clocale>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <random>
#include <regex>

#include "failure.h"
#include "small_stack.h"
#include "ml_core/path_utils.h"
#include "platform/text.h"

namespace kesto::util {
namespace {

namespace fs = std::filesystem;
using kesto::testing::outcome;

// Its value names the file the child writes its report to.
constexpr const char* kReportVariable = "KESTO_TEST_REPORT_LIBRARY_DIRECTORY";

// Started again as a child with this variable set, the test program writes
// the loader's name of the engine library and library_directory() to the
// named file and ends before any test runs.
[[maybe_unused]] const bool kReportedAsChild = [] {
  // In a normal run the variable is unset, the initializer does nothing and the tests run.
  const char* report = std::getenv(kReportVariable);
  if (!report) return false;
  Dl_info info{};
  // The test below expects dli_fname to stay the symlink path when the library was loaded through
  // one, while library_directory resolves it.
  dladdr(reinterpret_cast<const void*>(&library_directory), &info);
  std::ofstream(report) << (info.dli_fname ? info.dli_fname : "") << "\n" << library_directory() << "\n";
  // _Exit ends at once, without static destructors or exit handlers, so the child never reaches
  // the test runner.
  std::_Exit(0);
}();

// The running binary's real directory, symlinks resolved, with no trailing slash.
std::string binDirectory() { return fs::canonical("/proc/self/exe").parent_path().string(); }

class TempDir {
 public:
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "kesto-path-XXXXXX").string();
    // mkdtemp replaces the XXXXXX in place and creates the directory, so it needs this writable
    // copy of the pattern.
    path_ = mkdtemp(pattern.data());
  }
  ~TempDir() {
    // The error_code overload keeps removal failures from throwing out of the destructor.
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

TEST(PathUtils, ExecutableDirectoryEndsWithSlash) {
  // getPathToExe keeps a trailing slash, unlike binDirectory.
  EXPECT_EQ(getPathToExe(), binDirectory() + "/");
}

TEST(PathUtils, LibraryDirectoryIsTheEngineLibrarysFolder) {
  const std::string directory = library_directory();
  // This holds only while the engine library sits beside the test binary.
  EXPECT_EQ(directory, binDirectory());
  EXPECT_TRUE(fs::exists(directory + "/libengine_slim.so"));
}

TEST(PathUtils, LibraryLoadedThroughASymlinkResolvesToItsTarget) {
  TempDir temp;
  const std::string link_dir = temp.path() + "/linked";
  fs::create_directory(link_dir);
  fs::create_symlink(binDirectory() + "/libengine_slim.so", link_dir + "/libengine_slim.so");
  const std::string report = temp.path() + "/report.txt";

  // The child must never return into the test code: it becomes a new copy of this program or exits
  // with 127.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The search path comes before the program's run path.
    setenv("LD_LIBRARY_PATH", link_dir.c_str(), 1);
    setenv(kReportVariable, report.c_str(), 1);
    // argv[0] is only a name; /proc/self/exe runs this same binary again, and its static
    // initializer handles the report.
    execl("/proc/self/exe", "core_tests", static_cast<char*>(nullptr));
    std::_Exit(127);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  // Any other status means the exec failed or the child never wrote its report.
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

  std::ifstream in(report);
  std::string loaded_as, directory;
  std::getline(in, loaded_as);
  std::getline(in, directory);
  EXPECT_EQ(loaded_as, link_dir + "/libengine_slim.so");  // the child really went through the link
  // The loader saw the link, yet library_directory resolves it to the real folder.
  EXPECT_EQ(directory, binDirectory());
}

TEST(PathUtils, LogDirectoryIsUnderHome) {
  const char* saved = std::getenv("HOME");
  const std::string saved_home = saved ? saved : "";
  setenv("HOME", "/home/someone", 1);
  // A set $HOME is used as is, with the fixed suffix appended.
  EXPECT_EQ(log_directory(), "/home/someone/Library/Logs/kesto-plugins/");
  // Without $HOME the user database names the home directory.
  unsetenv("HOME");
  const passwd* user = getpwuid(getuid());
  ASSERT_NE(user, nullptr);
  EXPECT_EQ(log_directory(), std::string(user->pw_dir) + "/Library/Logs/kesto-plugins/");
  // HOME is put back only when it had a value, so an unset HOME stays unset.
  if (saved) setenv("HOME", saved_home.c_str(), 1);
}

TEST(PathUtils, PathBasename) {
  const std::pair<std::string, std::string> cases[] = {
      {"/a/b/model.bin", "<> model.bin"},
      {"C:\\models\\m.bin", "<> m.bin"},
      {"model.bin", "model.bin"},
      {"mixed/dir\\file", "<> file"},
      {"/trailing/", "<> "},
      {"/", "<> "},
      {"", ""},
  };
  for (const auto& [path, expected] : cases) EXPECT_EQ(path_basename(path), expected) << path;
}

// The basename rule is the regular expression below, applied line by line;
// the scan must give the same text, and must not need stack per character.
TEST(PathUtils, PathBasenameMatchesItsRuleAndFitsSmallStacks) {
  // In ECMAScript syntax . matches no line terminator, so prefix and look-ahead stay within one
  // line, and regex_replace rewrites each line's part up to its last separator.
  const std::regex rule(R"((.*[\\/])(?!.*[\\/]))", std::regex::ECMAScript);
  const char alphabet[] = {'a', '/', '\\', '\n', '\r', '.', ' '};
  std::mt19937 random(7);
  for (int round = 0; round < 3000; ++round) {
    std::string path(random() % 12, 'a');
    // Short random texts over separators, both line terminators, dots and spaces; the fixed seed
    // makes any failing text reproduce.
    for (char& c : path) c = alphabet[random() % sizeof alphabet];
    EXPECT_EQ(path_basename(path), std::regex_replace(path, rule, "<> ")) << path;
  }
  // For the first text the lines a, b/c, /d\e and an empty one give a\n<> c\r<> e\n, since \r ends
  // a line as \n does.
  for (const std::string line : {"a\nb/c\r/d\\e\n", "x/y\n\nz", "/\n/\r/"})
    EXPECT_EQ(path_basename(line), std::regex_replace(line, rule, "<> ")) << line;

  std::string long_path;
  for (int i = 0; i < 20000; ++i) long_path += "d/";
  long_path += "model.bin";
  std::string result;
  // About 40000 characters on a small stack: a scan needing stack per character would overflow
  // here.
  kesto::testing::runOnSmallStack([&] { result = path_basename(long_path); });
  EXPECT_EQ(result, "<> model.bin");
  kesto::testing::runOnSmallStack([&] { result = path_basename(std::string(30000, 'x')); });
  EXPECT_EQ(result.size(), 30000u);
}

TEST(PathUtils, LastLineAndJoinLast) {
  // One trailing newline is ignored before the last line is taken, so A\nB\nC\n gives C while
  // A\n\n gives the empty line between.
  const std::pair<std::string, std::string> lines[] = {
      {"A\nB\nC", "C"}, {"A\nB\nC\n", "C"}, {"", ""}, {"only", "only"}, {"A\n\n", ""}, {"\n", ""},
  };
  for (const auto& [text, expected] : lines) EXPECT_EQ(last_line(text), expected) << text;

  struct Case {
    std::vector<std::string> parts;
    size_t count;
    std::string expected;
  };
  // The last count parts are joined in order; a count beyond the size takes all, and a count of
  // zero or no parts gives empty text.
  const Case joins[] = {
      {{"x", "y", "z"}, 2, "y; z"},
      {{"x", "y", "z"}, 5, "x; y; z"},
      {{"x", "y", "z"}, 0, ""},
      {{}, 3, ""},
      {{"x"}, 1, "x"},
  };
  for (const auto& c : joins) EXPECT_EQ(join_last(c.parts, c.count, "; "), c.expected) << c.count;
}

std::vector<uint16_t> units(std::initializer_list<uint16_t> list) { return list; }

TEST(TextConversions, WideToUtf16) {
  struct Case {
    std::wstring text;
    std::vector<uint16_t> expected;  // with the terminating 0
  };
  // A code point above U+FFFF needs a surrogate pair, but at most one unit per input character
  // plus the 0 is written: U+1F600 alone keeps only its high surrogate, and a, U+1F600, b keeps
  // the pair but loses b.
  const Case cases[] = {
      {L"", units({0})},
      {L"ab", units({'a', 'b', 0})},
      {L"\u00e9\u20ac\u4e2d", units({0x00e9, 0x20ac, 0x4e2d, 0})},
      {L"\uffff", units({0xffff, 0})},
      // Outside the Basic Multilingual Plane: two units each, cut to the length.
      {L"\U0001F600", units({0xd83d, 0})},
      {L"a\U0001F600b", units({'a', 0xd83d, 0xde00, 0})},
      {L"\U0010FFFF\U0010FFFF", units({0xdbff, 0xdfff, 0})},
  };
  for (const auto& c : cases) {
    // Two marker units past the expected end reveal any write beyond the terminator.
    std::vector<uint16_t> out(c.expected.size() + 2, 0xeeee);
    wide_to_utf16(c.text.c_str(), out.data());
    EXPECT_EQ(std::vector<uint16_t>(out.begin(), out.begin() + c.expected.size()), c.expected);
    EXPECT_EQ(out[c.expected.size()], 0xeeee) << "written past the end";
  }
}

TEST(TextConversions, WideToUtf16RefusesValuesThatAreNoCodePoints) {
  for (wchar_t bad : {static_cast<wchar_t>(0xd800), static_cast<wchar_t>(0xdfff), static_cast<wchar_t>(0x110000),
                      static_cast<wchar_t>(-1)}) {
    // The bad value follows a valid a, so the untouched buffer expected below means the whole text
    // is checked before any unit is stored.
    const wchar_t text[] = {L'a', bad, L'b', 0};
    std::vector<uint16_t> out(4, 0xeeee);
    EXPECT_EQ(outcome([&] {
                wide_to_utf16(text, out.data());
                return std::string("converted");
              }),
              "range_error: invalid code point / 4 wide text holds an invalid code point")
        << static_cast<int64_t>(bad);
    EXPECT_EQ(out, std::vector<uint16_t>(4, 0xeeee)) << "nothing written";
  }
}

TEST(TextConversions, NarrowTextThroughTheCLocale) {
  // In the plain C locale a multibyte sequence stops the conversion; the
  // rest of the wide string stays 0 and its length stays strlen.
  std::setlocale(LC_ALL, "C");
  // The C locale cannot convert the two-byte é, so only h arrives, while the length stays strlen's
  // 6.
  const std::wstring plain = to_wide_string("h\xc3\xa9llo");
  EXPECT_EQ(plain.size(), 6u);
  EXPECT_EQ(plain[0], L'h');
  EXPECT_EQ(plain.find_first_not_of(L'\0', 1), std::wstring::npos);
  std::vector<uint16_t> out(8, 0xeeee);
  narrow_to_utf16("h\xc3\xa9llo", out.data());
  // Conversion stops after h and its terminator; the third unit keeps its marker.
  EXPECT_EQ(std::vector<uint16_t>(out.begin(), out.begin() + 3), units({'h', 0, 0xeeee}));

  // Without a C.UTF-8 locale the rest cannot run, so the test stops here.
  ASSERT_NE(std::setlocale(LC_ALL, "C.UTF-8"), nullptr);
  const std::wstring utf8 = to_wide_string("h\xc3\xa9llo");
  // Five decoded characters fill a string sized by strlen, leaving one 0 at its end.
  EXPECT_EQ(utf8, std::wstring(L"h\u00e9llo") + L'\0');
  narrow_to_utf16("h\xc3\xa9llo", out.data());
  EXPECT_EQ(std::vector<uint16_t>(out.begin(), out.begin() + 7), units({'h', 0xe9, 'l', 'l', 'o', 0, 0xeeee}));
  // The locale is process-wide, so it is set back for the tests that follow.
  std::setlocale(LC_ALL, "C");
}

TEST(TextConversions, Utf16Equal) {
  const uint16_t abc[] = {'a', 'b', 'c', 0};
  const uint16_t abd[] = {'a', 'b', 'd', 0};
  const uint16_t ab0x[] = {'a', 'b', 0, 'x'};
  const uint16_t ab0y[] = {'a', 'b', 0, 'y'};
  struct Case {
    const uint16_t* a;
    int a_length;
    const uint16_t* b;
    int b_length;
    bool expected;
  };
  // A 0 unit at the same place in both ends the comparison as equal, so ab0x and ab0y match.
  // Lengths of 0 or below compare nothing and count as equal; abc of 3 against its first 2 units
  // is expected to differ.
  const Case cases[] = {
      {abc, 3, abc, 3, true},   {abc, 3, abd, 3, false},  {abc, 2, abd, 2, true},
      {abc, 3, abc, 2, false},  {ab0x, 4, ab0y, 4, true},  // both end at the same 0 unit
      {abc, 4, ab0x, 4, false}, {abc, 0, abd, 0, true},    {abc, -1, abd, -1, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utf16_equal(c.a, c.a_length, c.b, c.b_length), c.expected) << c.a_length << " " << c.b_length;
  }
}

TEST(TextConversions, WideToUtf8AndNarrow) {
  const std::pair<std::wstring, std::string> cases[] = {
      {L"", ""},
      {L"abc", "abc"},
      {L"\u00e9", "\xc3\xa9"},
      {L"\u20ac", "\xe2\x82\xac"},
      {L"\U0001F600", "\xf0\x9f\x98\x80"},
      {L"\U0010FFFF", "\xf4\x8f\xbf\xbf"},
  };
  // One-, two-, three- and four-byte UTF-8 forms all appear, up to U+10FFFF.
  for (const auto& [wide, utf8] : cases) EXPECT_EQ(wide_to_utf8(wide.c_str()), utf8);
  // Values that are no code points are refused as wide_to_utf16 refuses
  // them, never encoded as invalid UTF-8.
  for (wchar_t bad : {static_cast<wchar_t>(0xd800), static_cast<wchar_t>(0xdfff), static_cast<wchar_t>(0x110000),
                      static_cast<wchar_t>(-1)}) {
    const wchar_t text[] = {L'a', bad, 0};
    EXPECT_EQ(outcome([&] { return wide_to_utf8(text); }),
              "range_error: invalid code point / 4 wide text holds an invalid code point")
        << static_cast<int64_t>(bad);
  }

  // Each wide character keeps only its low byte: é (0xe9) stays 0xe9 and 0x4e2d becomes 0x2d.
  EXPECT_EQ(wide_to_narrow(L"A\u00e9\u4e2d"), std::string("A\xe9\x2d"));
  EXPECT_EQ(wide_to_narrow(L""), "");
}

TEST(TextConversions, Utf16ToUtf8) {
  struct Case {
    std::vector<uint16_t> text;  // with the terminating 0
    std::string expected;
  };
  // Text ends at the first 0 unit. 0x7f, 0x80, 0x7ff, 0x800 and 0xffff sit at the edges of the
  // one-, two- and three-byte forms; an unpaired surrogate empties the whole result, not just its
  // part.
  const Case cases[] = {
      {units({0}), ""},
      {units({'a', 'b', 0}), "ab"},
      {units({'a', 0, 'b', 0}), "a"},
      {units({0x7f, 0x80, 0x7ff, 0x800, 0xffff, 0}),
       "\x7f\xc2\x80\xdf\xbf\xe0\xa0\x80\xef\xbf\xbf"},
      {units({0xd83d, 0xde00, 0}), "\xf0\x9f\x98\x80"},
      {units({0xd800, 0xdc00, 0}), "\xf0\x90\x80\x80"},
      // Unpaired surrogates have no UTF-8 form.
      {units({'a', 0xd83d, 0}), ""},
      {units({'a', 0xde00, 'b', 0}), ""},
      {units({0xd83d, 'x', 0}), ""},
  };
  for (const auto& c : cases) EXPECT_EQ(utf16_to_utf8(c.text.data()), c.expected) << c.expected;
}

// Both directions agree on every code point at the boundaries of the forms.
TEST(TextConversions, PlatformRoundTrip) {
  // Two of the eleven code points lie above U+FFFF and need two UTF-16 units each, hence size plus
  // 2; the others bracket the surrogate gap and form boundaries.
  const std::u32string code_points = U"\x01\x7f\x80\x7ff\x800\xd7ff\xe000\xfffd\xffff\x10000\x10ffff";
  const std::u16string utf16 = platform::utf32_to_utf16(code_points);
  EXPECT_EQ(utf16.size(), code_points.size() + 2);
  const auto utf8 = platform::utf16_to_utf8(utf16);
  ASSERT_TRUE(utf8.has_value());
  std::wstring wide(code_points.begin(), code_points.end());
  // wchar_t holds each code point whole here, so wide_to_utf8 must agree with the platform's
  // UTF-16 route.
  EXPECT_EQ(*utf8, wide_to_utf8(wide.c_str()));
}

TEST(Diagnostics, PrintBits) {
  // Bytes print least significant first, each from high bit to low, each followed by a space:
  // 0x8000000000000081 starts with 0x81 as 10000001 and ends with 0x80 as 10000000.
  const std::pair<uint64_t, std::string> cases[] = {
      {1, "00000001 00000000 00000000 00000000 00000000 00000000 00000000 00000000 \n"},
      {0x8000000000000081ull, "10000001 00000000 00000000 00000000 00000000 00000000 00000000 10000000 \n"},
  };
  for (const auto& [value, expected] : cases) {
    ::testing::internal::CaptureStdout();
    print_bits(value);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), expected);
  }
}

TEST(Diagnostics, BytesToCharLiterals) {
  // Each byte becomes (char) 0x and two lowercase hex digits, joined by a comma and space; a char
  // of 0xff prints as 0xff, not sign-extended.
  const std::pair<std::vector<char>, std::string> cases[] = {
      {{}, ""},
      {{0x41, 0x0a}, "(char) 0x41, (char) 0x0a"},
      {{static_cast<char>(0xff), 0}, "(char) 0xff, (char) 0x00"},
  };
  for (const auto& [bytes, expected] : cases) EXPECT_EQ(bytes_to_char_literals(bytes), expected);
}

}  // namespace
}  // namespace kesto::util
