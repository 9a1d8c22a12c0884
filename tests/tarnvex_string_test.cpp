#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

#include "tarnvex_core.h"
#include "tarnvex_string.h"
#include "tarnvex_test_helpers.h"

TEST(String, DerivedTexts) {
  const STRING abc("abc");
  const STRING abcdef("abcdef");
  const char* nullText = nullptr;
  struct Case {
    const char* name;
    std::function<STRING()> make;
    const char* expected;
  } cases[] = {
      {"getLeft longer than text", [&] { return abc.getLeft(10); }, "abc"},
      {"getLeft 0", [&] { return abc.getLeft(0); }, ""},
      {"getLeft 2", [&] { return abc.getLeft(2); }, "ab"},
      {"getRight 2", [&] { return abcdef.getRight(2); }, "cdef"},
      {"getRight at end", [&] { return abc.getRight(3); }, ""},
      {"getRight past buffer", [&] { return abc.getRight(50); }, ""},
      {"getMid inside", [&] { return abcdef.getMid(1, 2); }, "bc"},
      {"getMid long count", [&] { return abcdef.getMid(2, 100); }, "cdef"},
      {"getMid zero count", [&] { return abcdef.getMid(2, 0); }, ""},
      {"getMid past end", [&] { return abc.getMid(7, 2); }, ""},
      {"int", [] { return STRING(42); }, "42"},
      {"zero int", [] { return STRING(0); }, "0"},
      {"negative int", [] { return STRING(-2147483647 - 1); }, "-2147483648"},
      {"char", [] { return STRING('x'); }, "x"},
      {"null text", [&] { return STRING(nullText); }, ""},
      {"sized", [] { return STRING("abcdef", 4); }, "abc"},
      {"sized beyond source", [] { return STRING("ab", 10); }, "ab"},
      {"sized zero", [] { return STRING("abc", 0); }, ""},
      {"sized below -1", [] { return STRING("abc", -5); }, ""},
      {"STRING + STRING", [&] { return abc + abcdef; }, "abcabcdef"},
      {"STRING + text", [&] { return abc + "de"; }, "abcde"},
      {"text + STRING", [&] { return "de" + abc; }, "deabc"},
      {"STRING + char", [&] { return abc + 'z'; }, "abcz"},
      {"char + STRING", [&] { return 'z' + abc; }, "zabc"},
      {"STRING + null", [&] { return abc + nullText; }, "abc"},
      {"empty + empty", [] { return STRING() + STRING(); }, ""},
  };
  for (const Case& c : cases) {
    STRING s = c.make();
    EXPECT_STREQ(s.getText(), c.expected) << c.name;
    EXPECT_EQ(s.getLength(), static_cast<int>(std::strlen(c.expected))) << c.name;
  }
}

TEST(String, FindAndCopyTo) {
  STRING s("abcabc");
  EXPECT_EQ(s.find('c'), 2);
  EXPECT_EQ(s.find('z'), -1);
  EXPECT_EQ(STRING().find('a'), -1);
  EXPECT_EQ(s.find('\0'), -1);

  char dst[8];
  std::memset(dst, 'Q', sizeof(dst));
  STRING("abcdef").copyTo(dst, 4);
  EXPECT_STREQ(dst, "abc");
  EXPECT_EQ(dst[4], 'Q');

  STRING().copyTo(dst, 4);
  EXPECT_STREQ(dst, "");

  // Sizes of zero or below write nothing, not even the terminator before dst.
  std::memset(dst, 'Q', sizeof(dst));
  s.copyTo(dst + 1, 0);
  s.copyTo(dst + 1, -3);
  s.copyTo(nullptr, 4);
  for (char c : dst) EXPECT_EQ(c, 'Q');
}

TEST(String, AssignReusesAndFreesBuffers) {
  STRING s("abcdef");
  EXPECT_EQ(s.getBufferSize(), 7);
  s = "ab";
  EXPECT_STREQ(s.getText(), "ab");
  EXPECT_EQ(s.getBufferSize(), 7);
  s = "";
  EXPECT_STREQ(s.getText(), "");
  EXPECT_EQ(s.getBufferSize(), 0);
  s = "xyz";
  s.assign("abc", 0);
  EXPECT_EQ(s.getBufferSize(), 0);
  s = 'q';
  EXPECT_STREQ(s.getText(), "q");
  STRING copy(s);
  s = "changed";
  EXPECT_STREQ(copy.getText(), "q");
  copy = copy;
  EXPECT_STREQ(copy.getText(), "q");
}

TEST(String, AppendAndAppendChar) {
  STRING s;
  s += "ab";
  s += STRING("cd");
  s += 'e';
  s.append("fghij", 3);  // at most size - 1 characters
  EXPECT_STREQ(s.getText(), "abcdefg");
  s.append("zz", 0);
  s.append("zz", -4);
  s.append(nullptr);
  s.append("");
  EXPECT_STREQ(s.getText(), "abcdefg");

  // Appending a string to itself must not read its freed buffer.
  s = "ab";
  s += s;
  EXPECT_STREQ(s.getText(), "abab");
  s.append(s.getText() + 1, -1);
  EXPECT_STREQ(s.getText(), "ababbab");
  s.assign(s.getText() + 2, -1);
  EXPECT_STREQ(s.getText(), "abbab");

  STRING chars;
  for (char c = 'a'; c <= 'z'; ++c) chars.appendChar(c);
  EXPECT_STREQ(chars.getText(), "abcdefghijklmnopqrstuvwxyz");
}

TEST(String, MaximumSize) {
  STRING s;
  s.setMaxSize(4, false);
  s = "abcdef";
  EXPECT_STREQ(s.getText(), "abc");
  s += "xy";
  EXPECT_STREQ(s.getText(), "abc");
  s.appendChar('z');
  EXPECT_STREQ(s.getText(), "abc");
  s.grow(1);
  EXPECT_EQ(s.getBufferSize(), 4);

  STRING t("abcdef");
  t.setMaxSize(3, true);
  EXPECT_STREQ(t.getText(), "ab");
  EXPECT_EQ(t.getBufferSize(), 3);
  t.setMaxSize(0, true);
  EXPECT_STREQ(t.getText(), "");

  // Lowered below the text without apply: appending changes nothing.
  STRING u("abcdef");
  u.setMaxSize(3, false);
  u += "gh";
  EXPECT_STREQ(u.getText(), "abcdef");
}

TEST(String, Comparisons) {
  const STRING empty;
  const STRING a("a");
  const STRING b("b");
  const char* nullText = nullptr;
  struct Case {
    const char* name;
    bool result;
    bool expected;
  } cases[] = {
      {"a == a", a == STRING("a"), true},
      {"a == \"a\"", a == "a", true},
      {"\"a\" == a", "a" == a, true},
      {"a == b", a == b, false},
      {"empty == empty", empty == STRING(), false},
      {"empty == \"\"", empty == "", false},
      {"a == null", a == nullText, false},
      {"null == a", nullText == a, false},
      {"a < b", a < b, true},
      {"b < a", b < a, false},
      {"a < \"b\"", a < "b", true},
      {"\"a\" < b", "a" < b, true},
      {"b > a", b > a, true},
      {"b > \"a\"", b > "a", true},
      {"\"b\" > a", "b" > a, true},
      {"a > b", a > b, false},
      {"empty < a", empty < a, false},
      {"empty > a", empty > a, false},
      {"a < empty", a < empty, false},
      {"a > empty", a > empty, false},
      {"\"\" < a", "" < a, false},
      {"byte order", STRING("\xe9") > "z", true},
  };
  for (const Case& c : cases) EXPECT_EQ(c.result, c.expected) << c.name;
}

TEST(String, IndexGrowsAndStaysTerminated) {
  STRING s;
  EXPECT_EQ(s[5], 0);
  EXPECT_EQ(s.getBufferSize(), 6);
  s[0] = 'a';
  s[1] = 'b';
  EXPECT_STREQ(s.getText(), "ab");

  // The last byte is writable through operator[]; the text must stay
  // terminated inside the buffer anyway.
  STRING t("abc");
  t[3] = 'd';
  EXPECT_EQ(t.getLength(), 3);
  EXPECT_STREQ(t.getText(), "abc");
  STRING copy(t);
  EXPECT_STREQ(copy.getText(), "abc");
}

TEST(String, Shifts) {
  STRING s("abcdef");
  s.shiftLeft(3, 2);
  EXPECT_STREQ(s.getText(), "adef");

  s = "abcdef";
  s.shiftLeft(1, 3);  // pos below n counts as n
  EXPECT_STREQ(s.getText(), "def");

  s = "abcdef";
  s.shiftLeft(2, 100);  // everything moves out
  EXPECT_STREQ(s.getText(), "");
  s = "abc";
  s.shiftLeft(1, 0);
  EXPECT_STREQ(s.getText(), "abc");

  s = "abc";
  s.shiftRight(1, 2);
  s[1] = 'X';
  s[2] = 'Y';
  EXPECT_STREQ(s.getText(), "aXYbc");

  s = "abc";
  s.shiftRight(3, 2);  // at the end: opens room after the text
  EXPECT_STREQ(s.getText(), "abc");
  EXPECT_GE(s.getBufferSize(), 6);

  s = "abc";
  s.shiftRight(40, 5);  // far beyond the text
  EXPECT_STREQ(s.getText(), "abc");

  STRING limited("abc");
  limited.setMaxSize(5, false);
  limited.shiftRight(1, 2);  // cannot grow: moves only what fits
  EXPECT_EQ(limited.getBufferSize(), 4);
  EXPECT_STREQ(limited.getText(), "abc");

  STRING empty;
  empty.shiftRight(0, 3);
  EXPECT_STREQ(empty.getText(), "");
}

TEST(String, FormatAndCase) {
  STRING s("keep");
  const char* nullFormat = nullptr;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-security"
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
  s.format(nullFormat);
#pragma GCC diagnostic pop
  EXPECT_STREQ(s.getText(), "keep");
  s.format("%s-%d", "n", 7);
  EXPECT_STREQ(s.getText(), "n-7");

  std::string longText(3000, 'x');
  s.format("%s", longText.c_str());
  EXPECT_EQ(s.getLength(), 2047);

  s.format("%s", "100% sure");
  EXPECT_STREQ(s.getText(), "100% sure");

  s = "aBc1-\xe9";
  s.toUpper();
  EXPECT_STREQ(s.getText(), "ABC1-\xe9");
  s.toLower();
  EXPECT_STREQ(s.getText(), "abc1-\xe9");
}

TEST_F(CountedMemory, StringAllocationsBalance) {
  {
    STRING s("abc");
    s += "defgh";
    s.appendChar('i');
    s[20] = 0;
    s.shiftRight(2, 30);
    s.setMaxSize(10, true);
    STRING t = s + "x" + 'y';
    t.format("%d", 12345);
    t.grow(5);
  }
  EXPECT_EQ(TestMemory::liveBlocks, 0);
}

TEST_F(CountedMemory, StringFailedAllocationIsNotFatal) {
  STRING s("abc");
  TestMemory::failAllocations = true;
  s += "defgh";
  EXPECT_STREQ(s.getText(), "abc");
  s.appendChar('x');
  EXPECT_STREQ(s.getText(), "abc");
  s.grow(10);
  EXPECT_EQ(s.getBufferSize(), 4);
  s.setMaxSize(3, true);
  EXPECT_STREQ(s.getText(), "ab");
  s = "a much longer text";  // old buffer freed, new one refused
  EXPECT_STREQ(s.getText(), "");
  STRING empty("x");
  EXPECT_STREQ(empty.getText(), "");
  TestMemory::failAllocations = false;
}

class StringFatal : public ::testing::TestWithParam<FatalCase> {};

TEST_P(StringFatal, EndsProcessWithExactLine) { expectFatalLine(GetParam()); }

INSTANTIATE_TEST_SUITE_P(
    Misuse, StringFatal,
    ::testing::Values(
        FatalCase{"getLeft", [] { STRING("abc").getLeft(-1); }, "! ERROR: STRING::getLeft(-1): invalid argument"},
        FatalCase{"getMid", [] { STRING("abc").getMid(-1, 1); }, "! ERROR: STRING::getMid(-1, 1): invalid argument"},
        FatalCase{"getMidCount", [] { STRING("abc").getMid(0, -2); },
                  "! ERROR: STRING::getMid(0, -2): invalid argument"},
        FatalCase{"getRight", [] { STRING("abc").getRight(-1); }, "! ERROR: STRING::getRight(-1): invalid argument"},
        FatalCase{"shiftLeft", [] { STRING("abc").shiftLeft(-1, 1); },
                  "! ERROR: !ERROR: STRING(\"abc\")::shiftLeft(-1, 1): invalid access"},
        FatalCase{"shiftLeftBeyondBuffer", [] { STRING("abc").shiftLeft(4, 1); },
                  "! ERROR: !ERROR: STRING(\"abc\")::shiftLeft(4, 1): invalid access"},
        FatalCase{"shiftRight", [] { STRING("abc").shiftRight(-1, 1); },
                  "! ERROR: !ERROR: STRING(\"abc\")::shiftRight(-1, 1): invalid access"},
        FatalCase{"shiftRightBeyondMaximum",
                  [] {
                    STRING s("abc");
                    s.setMaxSize(5, false);
                    s.shiftRight(3, 2);
                  },
                  "! ERROR: !ERROR: STRING(\"abc\")::shiftRight(3, 2): invalid access"},
        FatalCase{"indexBeyondMaximum",
                  [] {
                    STRING s("abc");
                    s.setMaxSize(4, false);
                    s[4] = 'x';
                  },
                  "! ERROR: !ERROR: STRING::operator[]: out of boundary read at 4[\"abc\"]"},
        FatalCase{"negativeIndex", [] { STRING("abc")[-1] = 'x'; },
                  "! ERROR: !ERROR: STRING::operator[]: out of boundary read at -1[\"abc\"]"}),
    fatalCaseName);
