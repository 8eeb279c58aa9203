// lists.conf: every check with its exact message and line, the store a text produces,
// and the file reader.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <future>
#include <string>

#include "lists/lists.h"
#include "lists_helpers.h"

using namespace vpn;
using lists_test::Store;

namespace {

// Feeds configuration text to the routing-lists parser and checks return codes, exact messages,
// line numbers and resulting entries. Table-driven tests build a fresh Store for each case, so no
// entry leaks from one case to the next; the tests of single functions create and free their own
// list. The file tests share a fixture that gives each test its own temporary directory and list,
// and compare the reader's codes: 0 loaded, 1 missing, 2 bad content or arguments, 3 unreadable, 5
// too large. The last tests cover how the path of the lists file is derived and how an error
// becomes one printable line.
std::string repeat(const std::string &s, std::size_t n) {
  std::string r;
  for (std::size_t i = 0; i < n; ++i) r += s;
  return r;
}

// n distinct domains that still fit in one line of 1024 bytes.
std::string many_items(std::size_t n) {
  // For n = 257 the line takes 14 bytes of key, then 20 + 270 + 628 bytes for the numbers with
  // one, two and three digits and their commas: 932 bytes. The item limit is therefore reached
  // before the 1024-byte line limit. The comma after the last number must not count as another
  // item, or the case with 256 would fail.
  std::string v = "bypass_domain=";
  for (std::size_t i = 0; i < n; ++i) v += std::to_string(i) + ",";
  return v;
}

// The text is a std::string so that a case can carry an embedded NUL. A line of 0 marks an error
// that belongs to the text as a whole, such as a whitelist with nothing in it; other lines count
// from 1, with blank and comment lines included.
struct ParseCase {
  const char *what;
  std::string text;
  int rc;
  int line;
  std::string message;
};

}  // namespace

TEST(ListsParser, CasesWithMessagesAndLines) {
  const std::string label64 = repeat("a", 64);
  // The labels have 9 characters at most, so only the check of the total length, with its limit of
  // 253, can refuse this domain.
  const std::string long_domain = repeat("abcdefghi.", 25) + "abcd";  // 254 characters
  // Conflicts between keys are reported at the later of the two lines, whichever group came first,
  // while the message names both. The mode is judged after the whole text is read, so vpn_ip may
  // precede mode=whitelist. The length cases sit on the boundary: in "CR counts" 20 + 1004 bytes
  // make 1024 and the carriage return makes 1025, whereas a leading BOM adds nothing. The NUL case
  // passes its size of 20 explicitly, because a plain literal would end at the NUL.
  const ParseCase cases[] = {
      {"empty text", "", 0, 0, ""},
      {"comments only", "# nothing\n  ; here\n\n", 0, 0, ""},
      {"whitelist alone", "mode=whitelist\n", 2, 0, "mode=whitelist требует хотя бы один vpn_domain или vpn_ip"},
      {"capitals", "MODE = Whitelist\nVpn_Domain = Example.COM\n", 0, 0, ""},
      {"bypass 3 vpn 7", "# a\n\nbypass_domain=a.test\n\n\n\nvpn_ip=198.18.0.1\n", 2, 7,
       "нельзя одновременно задавать bypass_* (строка 3) и vpn_* (строка 7)"},
      {"vpn before bypass", "vpn_domain=v.test\nbypass_ip=198.18.0.1\n", 2, 2,
       "нельзя одновременно задавать bypass_* (строка 2) и vpn_* (строка 1)"},
      {"vpn in blacklist", "bypass_zone=z.test\nvpn_ip=198.18.0.1\n", 2, 2,
       "для vpn_* требуется mode=whitelist (строка 2)"},
      {"bypass in whitelist", "mode=whitelist\nbypass_ip=198.18.0.1\n", 2, 2,
       "mode=whitelist несовместим с bypass_* (строка 2)"},
      {"vpn line before mode", "vpn_ip=198.18.0.1\nmode=whitelist\n", 0, 0, ""},
      {"zone in whitelist", "mode=whitelist\nbypass_zone=z.test\nvpn_domain=v.test\n", 0, 0, ""},
      {"only commas", "bypass_ip=,,,\n", 2, 1, "пустое значение списка"},
      {"prefix 33", "bypass_ip=10.0.0.0/33\n", 2, 1, "префикс вне диапазона 0..32 в '10.0.0.0/33'"},
      {"prefix 129", "bypass_ip=2001:db8::/129\n", 2, 1, "префикс вне диапазона 0..128 в '2001:db8::/129'"},
      {"huge prefix", "bypass_ip=10.0.0.0/99999999999999999999999\n", 2, 1,
       "префикс вне диапазона 0..32 в '10.0.0.0/99999999999999999999999'"},
      {"signed prefix", "bypass_ip=10.0.0.0/+8\n", 2, 1, "некорректный префикс в '10.0.0.0/+8'"},
      {"empty prefix", "bypass_ip=10.0.0.0/\n", 2, 1, "пустой префикс в '10.0.0.0/'"},
      {"bad address", "bypass_ip=10.0.0.256\n", 2, 1, "некорректный IP '10.0.0.256'"},
      {"no address", "bypass_ip=/8\n", 2, 1, "некорректный IP '/8'"},
      {"short ipv4", "bypass_ip=10.1\n", 2, 1, "некорректный IP '10.1'"},
      {"non-ascii domain", "bypass_domain=пример.рф\n", 2, 1, "домен должен быть в ASCII/punycode: 'пример.рф'"},
      {"punycode domain", "bypass_domain=xn--e1afmkfd.xn--p1ai\n", 0, 0, ""},
      {"1025-byte comment line", "#" + repeat("x", 1024) + "\n", 2, 1, "строка длиннее 1024 символов"},
      {"1024-byte line", "#" + repeat("x", 1023) + "\nbypass_zone=z.test\n", 0, 0, ""},
      {"CR counts", "bypass_zone=z.test #" + repeat("x", 1004) + "\r\n", 2, 1, "строка длиннее 1024 символов"},
      {"BOM not counted", "\xEF\xBB\xBF#" + repeat("x", 1023) + "\n", 0, 0, ""},
      {"second enabled", "enabled=1\nenabled=1\n", 2, 2, "ключ 'enabled' задан повторно"},
      {"second mode", "mode=blacklist\n\nMode=blacklist\n", 2, 3, "ключ 'mode' задан повторно"},
      {"unknown mode", "mode=greylist\n", 2, 1, "неизвестный режим 'greylist' (blacklist|whitelist)"},
      {"long mode", "mode=blacklistblacklist\n", 2, 1, "некорректный режим 'blacklistblacklist'"},
      {"bad enabled", "enabled=Maybe\n", 2, 1, "некорректное значение enabled='Maybe' (0|1)"},
      {"long enabled", "enabled=1111111111111111\n", 2, 1, "некорректное значение enabled='1111111111111111' (0|1)"},
      {"unknown key", "Colour=red\n", 2, 1, "неизвестный ключ 'colour'"},
      {"no equals", "\n bypass_zone\n", 2, 2, "ожидается строка 'ключ=значение'"},
      {"empty key", " = x\n", 2, 1, "пустой ключ"},
      {"empty value", "Bypass_IP =  \n", 2, 1, "пустое значение у ключа 'bypass_ip'"},
      {"comment empties value", "bypass_ip=#198.18.0.1\n", 2, 1, "пустое значение у ключа 'bypass_ip'"},
      {"equals only in comment", "bypass_zone ; =a.test\n", 2, 1, "ожидается строка 'ключ=значение'"},
      {"empty label", "bypass_domain=a..b\n", 2, 1, "пустая метка в домене 'a..b'"},
      {"double leading dot", "bypass_domain=..a.b\n", 2, 1, "пустая метка в домене '..a.b'"},
      {"bad character", "bypass_domain=a!b.test\n", 2, 1, "недопустимый символ в домене 'a!b.test'"},
      {"second wildcard", "bypass_domain=*.*.a.test\n", 2, 1, "недопустимый символ в домене '*.*.a.test'"},
      {"leading hyphen", "vpn_domain=-a.test\nmode=whitelist\n", 2, 1,
       "метка не может начинаться/заканчиваться '-': '-a.test'"},
      {"trailing hyphen", "bypass_domain=a-.test\n", 2, 1, "метка не может начинаться/заканчиваться '-': 'a-.test'"},
      {"label of 64", "bypass_domain=" + label64 + ".test\n", 2, 1,
       "недопустимая длина метки в домене '" + label64 + ".test'"},
      {"domain of 254", "bypass_domain=" + long_domain + "\n", 2, 1, "домен длиннее 253 символов"},
      {"wildcard only", "bypass_domain=*.\n", 2, 1, "пустой домен"},
      {"dots only", "bypass_zone=...\n", 2, 1, "пустой домен"},
      {"256 items", many_items(256) + "\n", 0, 0, ""},
      {"257 items", "\n" + many_items(257) + "\n", 2, 2, "слишком много значений в одной строке (максимум 256)"},
      {"NUL byte", std::string("bypass_zone=a.test\0\n", 20), 2, 0, "файл содержит NUL-байт"},
  };
  for (const auto &c : cases) {
    Store s(c.text);
    EXPECT_EQ(s.rc, c.rc) << c.what << ": " << s.err.message;
    if (c.rc != 0) {
      // Line and message are compared only for failures. The loaded flag must agree with the
      // return code in both directions; even an empty text counts as loaded.
      EXPECT_EQ(s.err.line, c.line) << c.what;
      EXPECT_EQ(std::string(s.err.message), c.message) << c.what;
      EXPECT_EQ(s.l->loaded, 0u) << c.what;
    } else {
      EXPECT_EQ(s.l->loaded, 1u) << c.what;
    }
  }
}

// Values echoed in messages reach a terminal: bytes that could drive it (ESC and the
// other C0 controls, DEL, C1 controls and stray bytes beyond ASCII) are shown as '?', and
// nothing else in the message changes.
TEST(ListsParser, EchoedValuesCannotDriveTheTerminal) {
  // Some literals are split in two because a hex escape takes in every hex digit that follows:
  // "\x7f" "8" is DEL and then 8. Replacement works byte by byte, so the two bytes C2 9B give two
  // question marks. Keys are echoed in lower case, which turns [2J into [2j. The last two cases
  // also fix an order: a forbidden character is reported before an empty label or a misplaced
  // hyphen.
  const ParseCase cases[] = {
      {"mode", "mode=\x1b[2Jwipe\n", 2, 1, "неизвестный режим '?[2Jwipe' (blacklist|whitelist)"},
      {"long mode", "mode=\x1b[8mhidden text\x1b[0m\n", 2, 1, "некорректный режим '?[8mhidden text?[0m'"},
      {"enabled", "enabled=\x07\x08yes\n", 2, 1, "некорректное значение enabled='??yes' (0|1)"},
      {"key", "\x1b[31mkey=1\n", 2, 1, "неизвестный ключ '?[31mkey'"},
      {"key of an empty value", "\x1b[2J\x7f=\n", 2, 1, "пустое значение у ключа '?[2j?'"},
      {"address", "bypass_ip=198.18.0.1\x1b[2K\n", 2, 1, "некорректный IP '198.18.0.1?[2K'"},
      {"prefix", "bypass_ip=198.18.0.0/\x7f" "8\n", 2, 1, "некорректный префикс в '198.18.0.0/?8'"},
      {"address before a slash", "bypass_ip=\x1b[1A/\n", 2, 1, "некорректный IP '?[1A/'"},
      {"domain", "bypass_domain=a\x1b[2Jb.test\n", 2, 1, "недопустимый символ в домене 'a?[2Jb.test'"},
      {"C1 control", "bypass_domain=\xc2\x9b" "2Jx.test\n", 2, 1, "домен должен быть в ASCII/punycode: '??2Jx.test'"},
      {"stray byte", "bypass_domain=\x9b" "2Jx.test\n", 2, 1, "домен должен быть в ASCII/punycode: '?2Jx.test'"},
      {"empty label", "bypass_domain=\x1b..x\n", 2, 1, "недопустимый символ в домене '?..x'"},
      {"hyphen", "bypass_domain=a-.\x1bx\n", 2, 1, "недопустимый символ в домене 'a-.?x'"},
  };
  for (const auto &c : cases) {
    Store s(c.text);
    EXPECT_EQ(s.rc, c.rc) << c.what;
    EXPECT_EQ(s.err.line, c.line) << c.what;
    EXPECT_EQ(std::string(s.err.message), c.message) << c.what;
    char line[512];
    // The formatted line is scanned as well as the bare message, since this is the form with the
    // file name and the final newline, the one control byte allowed below.
    lists_format_error("lists.conf", &s.err, line, sizeof line);
    for (const char *p = line; *p != '\0'; ++p) {
      // Where char is signed, the UTF-8 bytes of the Russian text would be negative and fail the
      // comparison with 0x20.
      const auto b = static_cast<unsigned char>(*p);
      EXPECT_TRUE(b >= 0x20 || b == '\n') << c.what << ": byte " << unsigned{b};
      EXPECT_NE(b, 0x7f) << c.what;
      // Bytes 0x80 to 0x9F cannot be banned outright, because they are ordinary continuation bytes
      // in Cyrillic letters. Only after C2 do they encode a C1 control. Reading p[1] stays inside
      // the string: if C2 came last, p[1] would be the terminator and the check would fail.
      if (b == 0xC2) {
        EXPECT_GE(static_cast<unsigned char>(p[1]), 0xA0) << c.what << ": C1 control";
      }
    }
  }
}

TEST(ListsParser, EntriesAreNormalised) {
  Store s(
      "bypass_zone = *.Corp.Test., corp.test\n"
      "bypass_domain=.Shop.Example\tshop.example ru\n"
      "bypass_ip=10.1.2.3/8 10.0.0.0/8, 2001:DB8::1/32;198.18.0.1\n"
      "bypass_zone=shop.example\n");
  ASSERT_EQ(s.rc, 0) << s.err.message;
  ASSERT_EQ(lists_size(s.l), 7u);
  const char *domains[] = {"ru", "su", "xn--p1ai", "corp.test", "shop.example"};
  for (std::size_t i = 0; i < 5; ++i) EXPECT_STREQ(lists_entry_at(s.l, i)->domain, domains[i]);
  // The later bypass_zone=shop.example neither adds an entry nor changes the kind of the first
  // one. In the same way "ru" as a bypass_domain is dropped because the built-in zone already
  // holds it.
  EXPECT_EQ(lists_entry_at(s.l, 4)->kind, LIST_BYPASS_DOMAIN);
  const ListEntry *v4 = lists_entry_at(s.l, 5);
  EXPECT_EQ(v4->kind, LIST_BYPASS_IP);
  EXPECT_EQ(v4->ip.family, 4);
  EXPECT_EQ(v4->ip.prefix, 8);
  const std::uint8_t ten[16] = {10};
  EXPECT_EQ(std::memcmp(v4->ip.addr, ten, 16), 0);
  const ListEntry *v6 = lists_entry_at(s.l, 6);
  EXPECT_EQ(v6->ip.family, 6);
  EXPECT_EQ(v6->ip.prefix, 32);
  const std::uint8_t db8[16] = {0x20, 0x01, 0x0d, 0xb8};
  EXPECT_EQ(std::memcmp(v6->ip.addr, db8, 16), 0);
}

TEST(ListsParser, VpnDomainsAreTheirOwnGroup) {
  // A vpn_domain is not dropped for equalling a zone; the zone still decides it direct.
  Store s("mode=whitelist\nvpn_domain=ru, a.test, A.TEST\n");
  ASSERT_EQ(s.rc, 0);
  // The two are ru and a.test; A.TEST folds into the latter, so duplicates are still dropped
  // inside the group.
  EXPECT_EQ(lists_count_kind(s.l, LIST_VPN_DOMAIN), 2u);
  EXPECT_EQ(lists_count_kind(s.l, LIST_ZONE), 3u);
}

// Values are added as they are read, so b.test stays although the next value on its line is
// refused. A caller must go by the return code or the loaded flag, not by the number of entries.
TEST(ListsParser, FailedParseKeepsWhatWasAdded) {
  Store s("bypass_domain=a.test\nbypass_domain=b.test bad!\n");
  EXPECT_EQ(s.rc, 2);
  EXPECT_EQ(s.l->loaded, 0u);
  EXPECT_EQ(lists_size(s.l), 5u);  // built-ins, a.test, b.test
  // A second parse starts from a reset store.
  const std::string ok = "enabled=off\n";
  EXPECT_EQ(lists_parse_text(s.l, ok.data(), ok.size(), &s.err), 0);
  // The three entries are the built-in zones, which each parse adds again after the reset.
  EXPECT_EQ(lists_size(s.l), 3u);
  EXPECT_EQ(s.l->enabled, 0u);
}

TEST(ListsParser, OverlongLineAddsNothing) {
  RoutingLists *l = lists_create();
  ListsError err{};
  // lists_add_values takes only the value part, so the key and its equals sign are cut off. The 9
  // below is simply the line number to be reported.
  std::string v = many_items(257).substr(std::strlen("bypass_domain="));
  EXPECT_EQ(lists_add_values(l, LIST_BYPASS_DOMAIN, v.data(), 9, &err), -1);
  EXPECT_EQ(err.line, 9);
  // The count is checked before the first value is added, unlike a bad value, which leaves its
  // predecessors in place. Zero also shows that a newly created list has no built-in zones;
  // parsing brings them in.
  EXPECT_EQ(lists_size(l), 0u);
  lists_free(l);
}

TEST(ListsParser, EntryLimitReportsTheLine) {
  // 3 built-in zones + 16381 addresses fill the store; the next one (on line 256) is refused.
  std::string text;
  int n = 0;
  for (int line = 0; line < 256; ++line) {
    text += "bypass_ip=";
    for (int i = 0; i < 64; ++i, ++n) text += "198.18." + std::to_string(n / 256) + "." + std::to_string(n % 256) + " ";
    text += "\n";
  }
  Store s(text);
  EXPECT_EQ(s.rc, 2);
  EXPECT_EQ(s.err.line, 256);
  EXPECT_STREQ(s.err.message, "слишком много записей: максимум 16384");
  EXPECT_EQ(lists_size(s.l), LISTS_MAX_ENTRIES);
}

TEST(ListsParser, ArgumentsAndSize) {
  ListsError err{};
  EXPECT_EQ(lists_parse_text(nullptr, "", 0, &err), 2);
  EXPECT_STREQ(err.message, "внутренняя ошибка: неверные аргументы");
  RoutingLists *l = lists_create();
  EXPECT_EQ(lists_parse_text(l, nullptr, 3, &err), 2);
  EXPECT_EQ(lists_parse_text(l, nullptr, 0, &err), 0);  // an empty text
  // This is also a single overlong line, so code 5 instead of 2 shows that the total size is
  // checked before any line.
  std::string big(LISTS_MAX_TEXT + 1, '#');
  EXPECT_EQ(lists_parse_text(l, big.data(), big.size(), &err), 5);
  EXPECT_EQ(err.line, 0);
  EXPECT_STREQ(err.message, "файл больше 1048576 байт");
  EXPECT_EQ(lists_parse_text(l, "mode=whitelist", 14, nullptr), 2);  // no error record
  lists_free(l);
}

TEST(ListsParser, Trim) {
  // Blanks are removed only at the two ends; those around the equals sign stay for the caller to
  // deal with.
  char a[] = " \t\v\f\r\nkey = v \r\n";
  EXPECT_STREQ(lists_trim(a), "key = v");
  char b[] = "   ";
  EXPECT_STREQ(lists_trim(b), "");
  EXPECT_EQ(lists_trim(nullptr), nullptr);
}

TEST(ListsParser, AddDomainArguments) {
  RoutingLists *l = lists_create();
  ListsError err{};
  EXPECT_EQ(lists_add_domain(l, LIST_ZONE, "", 4, &err), -1);
  EXPECT_STREQ(err.message, "пустое значение домена");
  EXPECT_EQ(err.line, 4);
  EXPECT_EQ(lists_add_domain(l, LIST_ZONE, nullptr, 4, &err), -1);
  EXPECT_EQ(lists_add_domain(l, LIST_BYPASS_IP, "a.test", 4, &err), -1);
  // A run of trailing dots is removed whole, while a second leading dot is an empty label, as
  // "..a.b" shows above. Finding a.test at index 0 also proves that the refused calls added
  // nothing.
  EXPECT_EQ(lists_add_domain(l, LIST_VPN_DOMAIN, "A.test..", 4, &err), 0);
  EXPECT_STREQ(lists_entry_at(l, 0)->domain, "a.test");
  lists_free(l);
}

class ListsLoadFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X characters, so this must be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/lists_test_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    l_ = lists_create();
  }
  void TearDown() override {
    lists_free(l_);
    (void)std::system(("rm -rf '" + dir_ + "'").c_str());
  }
  // Binary mode and the explicit size put the body on disk unchanged, including NUL bytes. The
  // checks are EXPECT because the ASSERT macros return without a value and so cannot be used in a
  // function that returns a string.
  std::string write(const std::string &name, const std::string &body) {
    const std::string p = dir_ + "/" + name;
    std::FILE *f = std::fopen(p.c_str(), "wb");
    EXPECT_NE(f, nullptr);
    EXPECT_EQ(std::fwrite(body.data(), 1, body.size(), f), body.size());
    std::fclose(f);
    return p;
  }
  std::string dir_;
  RoutingLists *l_ = nullptr;
  ListsError err_{};
};

TEST_F(ListsLoadFile, MissingFileIsNoLists) {
  // A marker: a missing file must return before the store is reset, or this mode would be lost.
  l_->mode = LISTS_MODE_WHITELIST;  // must stay as it is
  EXPECT_EQ(lists_load_file(l_, (dir_ + "/lists.conf").c_str(), &err_), 1);
  EXPECT_EQ(l_->mode, LISTS_MODE_WHITELIST);
  EXPECT_EQ(lists_size(l_), 0u);
  EXPECT_EQ(l_->loaded, 0u);
}

TEST_F(ListsLoadFile, ReadsAndParses) {
  const std::string p = write("lists.conf", "bypass_domain = a.test\n");
  EXPECT_EQ(lists_load_file(l_, p.c_str(), &err_), 0);
  EXPECT_EQ(l_->loaded, 1u);
  EXPECT_EQ(lists_count_kind(l_, LIST_BYPASS_DOMAIN), 1u);
  const std::string bad = write("bad.conf", "\nmode=x\n");
  EXPECT_EQ(lists_load_file(l_, bad.c_str(), &err_), 2);
  EXPECT_EQ(err_.line, 2);
  const std::string nul = write("nul.conf", std::string("a\0", 2));
  EXPECT_EQ(lists_load_file(l_, nul.c_str(), &err_), 2);
  EXPECT_STREQ(err_.message, "файл содержит NUL-байт");
}

TEST_F(ListsLoadFile, SizeLimit) {
  // Appended in place: GCC 12 at -O3 reports a false -Wrestrict alarm for the
  // temporary strings of operator+ here.
  std::string ok;
  // Each round adds a comment line of exactly 1000 bytes, short enough for the line limit. With a
  // limit of 1048576, 1048 rounds give 1048000 bytes, and the last line supplies the other 576,
  // its newline included.
  while (ok.size() + 1000 <= LISTS_MAX_TEXT) {
    ok += '#';
    ok.append(998, 'x');
    ok += '\n';
  }
  ok.append(LISTS_MAX_TEXT - ok.size() - 1, '#');
  ok += '\n';
  ASSERT_EQ(ok.size(), LISTS_MAX_TEXT);
  EXPECT_EQ(lists_load_file(l_, write("max.conf", ok).c_str(), &err_), 0) << err_.message;
  // One byte more is enough for code 5. Here the message names the file, whereas lists_parse_text,
  // which knows no path, leaves it out.
  const std::string p = write("big.conf", ok + "#");
  EXPECT_EQ(lists_load_file(l_, p.c_str(), &err_), 5);
  EXPECT_EQ(err_.line, 0);
  EXPECT_EQ(std::string(err_.message), "файл '" + p + "' больше 1048576 байт");
}

TEST_F(ListsLoadFile, UnreadableIsAnError) {
  // A directory opens but cannot be read, even for root.
  EXPECT_EQ(lists_load_file(l_, dir_.c_str(), &err_), 3);
  EXPECT_EQ(std::string(err_.message), "ошибка чтения '" + dir_ + "'");
  const std::string p = write("lists.conf", "mode=blacklist\n");
  const std::string inside = p + "/x";  // a path through a regular file
  // Only a file that does not exist counts as "no lists" with code 1. Other failures to open, such
  // as this one, are errors, so the caller can tell them apart.
  EXPECT_EQ(lists_load_file(l_, inside.c_str(), &err_), 3);
  EXPECT_EQ(std::string(err_.message), "не удалось открыть '" + inside + "': Not a directory");
  // Root is normally not stopped by permission bits, so the check would fail when the tests run as
  // root.
  if (geteuid() != 0) {
    ASSERT_EQ(chmod(p.c_str(), 0), 0);
    EXPECT_EQ(lists_load_file(l_, p.c_str(), &err_), 3);
    EXPECT_EQ(std::string(err_.message), "не удалось открыть '" + p + "': Permission denied");
  }
}

// Anything but a regular file is unreadable, and is refused without reading: a FIFO
// would otherwise block start-up until something writes to it, /dev/zero would be read
// up to the size limit and /dev/null would pass for an empty lists.conf.
TEST_F(ListsLoadFile, NonRegularFilesAreRefusedWithoutBlocking) {
  const std::string fifo = dir_ + "/lists.fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::string paths[] = {fifo, "/dev/null", "/dev/zero", dir_};
  for (const std::string &p : paths) {
    // The load runs in its own thread so that this one can notice a reader that hangs and report
    // it instead of hanging too.
    auto load = std::async(std::launch::async, [&] { return lists_load_file(l_, p.c_str(), &err_); });
    if (load.wait_for(std::chrono::seconds(10)) == std::future_status::timeout) {
      ADD_FAILURE() << p << ": the reader blocked";
      // Set it free: a writer that comes and goes ends its wait with end of file.
      for (int i = 0; i < 1000 && load.wait_for(std::chrono::milliseconds(10)) == std::future_status::timeout; ++i) {
        // Opening a FIFO for writing without blocking fails at once when nobody is reading, hence
        // the retries and the test of w. Without this release, get() below would wait forever for
        // a blocked reader.
        const int w = ::open(p.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (w >= 0) ::close(w);
      }
    }
    // get() also waits for the thread to finish, so err_ and l_ may be read after it without a
    // race.
    EXPECT_EQ(load.get(), 3) << p;
    EXPECT_EQ(err_.line, 0) << p;
    EXPECT_EQ(std::string(err_.message), "ошибка чтения '" + p + "'");
    EXPECT_EQ(l_->loaded, 0u) << p;
  }
}

TEST_F(ListsLoadFile, BadArguments) {
  EXPECT_EQ(lists_load_file(l_, "", &err_), 2);
  EXPECT_STREQ(err_.message, "внутренняя ошибка: неверные аргументы");
  EXPECT_EQ(lists_load_file(l_, nullptr, &err_), 2);
  EXPECT_EQ(lists_load_file(nullptr, "/x", &err_), 2);
}

TEST(ListsStartup, ConfigPath) {
  // The directory with its slash is 1013 characters; adding the 10 of lists.conf gives 1023, or
  // 1024 bytes with the terminator, which is accepted. The next path is one longer and gets code 1
  // although the 1100-byte buffer could hold it, so the limit does not depend on the buffer.
  const std::string deep = "/" + std::string(1011, 'd') + "/client.conf";  // last slash at 1012
  const std::string deeper = "/" + std::string(1012, 'd') + "/client.conf";
  struct Case {
    const char *env;
    const char *conf;
    int rc;
    std::string path;
  } cases[] = {
      {"/etc/vpn/my.lists", "/x/client.conf", 0, "/etc/vpn/my.lists"},
      {"", "/etc/vpn/client.conf", 0, "/etc/vpn/lists.conf"},
      {nullptr, "conf/client.conf", 0, "conf/lists.conf"},
      {nullptr, "client.conf", 0, "lists.conf"},
      {nullptr, nullptr, 0, "lists.conf"},
      {nullptr, "/client.conf", 0, "/lists.conf"},
      {nullptr, deep.c_str(), 0, deep.substr(0, 1013) + "lists.conf"},
      {nullptr, deeper.c_str(), 1, ""},
  };
  for (const auto &c : cases) {
    char out[1100] = "";
    // An environment value is used as it stands and wins over the configuration path, but an empty
    // one counts as unset. Otherwise lists.conf is placed beside the client's file, or in the
    // current directory when that path has no slash.
    EXPECT_EQ(lists_config_path(c.env, c.conf, out, sizeof(out)), c.rc) << (c.conf ? c.conf : "(null)");
    if (c.rc == 0) {
      EXPECT_EQ(std::string(out), c.path);
    }
  }
  char tiny[5];
  // Even the bare name needs 11 bytes with its terminator. A buffer that is too small gives -1,
  // distinct from the 1 for an overlong path.
  EXPECT_EQ(lists_config_path(nullptr, nullptr, tiny, sizeof(tiny)), -1);
}

TEST(ListsStartup, ErrorLine) {
  ListsError err{};
  char out[300];
  lists_set_error(&err, 7, "пустой ключ");
  lists_format_error("/etc/vpn/lists.conf", &err, out, sizeof(out));
  EXPECT_STREQ(out, "[lists] /etc/vpn/lists.conf:7: пустой ключ\n");
  lists_set_error(&err, 0, "файл содержит NUL-байт");
  lists_format_error("lists.conf", &err, out, sizeof(out));
  EXPECT_STREQ(out, "[lists] lists.conf: файл содержит NUL-байт\n");
  // An empty message still has to yield a readable line, so a generic text takes its place.
  err.message[0] = '\0';
  lists_format_error("lists.conf", &err, out, sizeof(out));
  EXPECT_STREQ(out, "[lists] lists.conf: неизвестная ошибка\n");
}
