// Codes, the word list they are drawn from, and rendezvous URLs.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include <cstdlib>

#include "wormhole/code.h"
#include "wormhole/config.h"
#include "wormhole/wordlist.h"
#include "wormhole/ws_url.h"

namespace wormhole {
namespace {

// Checks how codes, word lists and rendezvous addresses turn from text into parts and back. The
// code and URL tests walk a table of inputs, compare the verdict first and look at the parsed
// parts just for the accepted rows. The word tests collect the full list through pgp_words and use
// it to judge what choose_words returns. The rendezvous test changes the process environment, so
// it clears the variable both before it begins and at its end.
TEST(Code, ParsesUnderTheCodeRules) {
  struct Case {
    const char* text;
    bool ok;
    const char* nameplate;
    const char* password;
  };
  const Case cases[] = {
      {"4-purple-sausages", true, "4", "purple-sausages"},
      {"123-x", true, "123", "x"},
      {"7-a-b-c", true, "7", "a-b-c"},
      {"10-", false, "", ""},
      {"abc", false, "", ""},
      {"42", false, "", ""},
      {"-purple", false, "", ""},
      {"x1-purple", false, "", ""},
      {"0-purple", false, "", ""},
      {"00-purple", false, "", ""},
      {"4-purple sausages", false, "", ""},
      {" 4-purple", false, "", ""},
      {"4-purple\n", false, "", ""},
      {"", false, "", ""},
  };
  for (const Case& c : cases) {
    Result<Code> r = parse_code(c.text);
    // A wrong verdict must stop the test here, since the branches below read either the value or
    // the error and just one of them exists. The quotes make an empty text or a stray space
    // visible in the failure output.
    ASSERT_EQ(r.ok(), c.ok) << '"' << c.text << '"';
    if (c.ok) {
      // The first hyphen splits the text and later ones stay in the password: "7-a-b-c" gives "7"
      // and "a-b-c".
      EXPECT_EQ(r->nameplate, c.nameplate) << c.text;
      EXPECT_EQ(r->password, c.password) << c.text;
      EXPECT_EQ(display_code(*r), c.text);
    } else {
      EXPECT_EQ(r.error().kind, ErrorKind::kInvalidCode) << c.text;
      EXPECT_FALSE(r.error().message.empty());
    }
  }
}

TEST(WordList, EndsAreThePgpWords) {
  EXPECT_EQ(pgp_words(0x00).even, "aardvark");
  EXPECT_EQ(pgp_words(0x00).odd, "adroitness");
  EXPECT_EQ(pgp_words(0xff).even, "zulu");
  EXPECT_EQ(pgp_words(0xff).odd, "yucatan");
  std::set<std::string_view> all;
  for (int b = 0; b < 256; ++b) {
    all.insert(pgp_words(static_cast<uint8_t>(b)).even);
    all.insert(pgp_words(static_cast<uint8_t>(b)).odd);
  }
  // Two words for each of 256 byte values make 512, so a word repeated within or across the two
  // columns would lower the count.
  EXPECT_EQ(all.size(), 512u) << "every word is distinct";
}

TEST(WordList, ChosenWordsAlternateOddThenEven) {
  std::set<std::string_view> even, odd;
  for (int b = 0; b < 256; ++b) {
    even.insert(pgp_words(static_cast<uint8_t>(b)).even);
    odd.insert(pgp_words(static_cast<uint8_t>(b)).odd);
  }
  std::set<std::string> seen;
  for (int round = 0; round < 20; ++round) {
    std::string words = choose_words(3);
    seen.insert(words);
    size_t first = words.find('-');
    size_t second = words.find('-', first + 1);
    // This check covers a missing first hyphen too: npos + 1 wraps to 0, so the second search
    // scans the whole string and again finds nothing.
    ASSERT_NE(second, std::string::npos) << words;
    EXPECT_TRUE(odd.count(words.substr(0, first))) << words;
    EXPECT_TRUE(even.count(words.substr(first + 1, second - first - 1))) << words;
    EXPECT_TRUE(odd.count(words.substr(second + 1))) << words;
  }
  EXPECT_GT(seen.size(), 1u) << "words are drawn at random";
  EXPECT_EQ(choose_words(1).find('-'), std::string::npos);
}

TEST(WsUrl, ParsesPlainWebSocketAddresses) {
  struct Case {
    const char* url;
    bool ok;
    const char* host;
    const char* port;
    const char* path;
  };
  const Case cases[] = {
      {"ws://relay.magic-wormhole.io:4000/v1", true, "relay.magic-wormhole.io", "4000", "/v1"},
      {"ws://127.0.0.1:4000", true, "127.0.0.1", "4000", "/"},
      {"ws://example.org/v1?x=1", true, "example.org", "80", "/v1?x=1"},
      {"ws://[::1]:4000/v1", true, "::1", "4000", "/v1"},
      {"wss://relay.example:443/v1", false, "", "", ""},
      {"http://relay.example/v1", false, "", "", ""},
      {"ws://:4000/v1", false, "", "", ""},
      {"ws://host:/v1", false, "", "", ""},
      {"ws://host:70000/v1", false, "", "", ""},
      {"ws://host:4x/v1", false, "", "", ""},
      {"ws://user@host/v1", false, "", "", ""},
      {"", false, "", "", ""},
  };
  for (const Case& c : cases) {
    Result<WsUrl> r = parse_ws_url(c.url);
    ASSERT_EQ(r.ok(), c.ok) << c.url;
    if (!c.ok) continue;
    EXPECT_EQ(r->host, c.host) << c.url;
    EXPECT_EQ(r->port, c.port) << c.url;
    EXPECT_EQ(r->path, c.path) << c.url;
  }
  // The parsed host has lost its brackets, and the header must put them back to keep the address
  // apart from the port. The default port 80 is left out.
  EXPECT_EQ(host_header(*parse_ws_url("ws://[::1]:4000/v1")), "[::1]:4000");
  EXPECT_EQ(host_header(*parse_ws_url("ws://example.org/v1")), "example.org");
}

TEST(RendezvousUrl, EnvironmentReplacesTheWholeUrl) {
  unsetenv(kRendezvousUrlEnv);
  EXPECT_EQ(rendezvous_url(), "ws://relay.magic-wormhole.io:4000/v1");
  // The final 1 makes setenv replace a value that is already there.
  setenv(kRendezvousUrlEnv, "ws://127.0.0.1:4001/other", 1);
  EXPECT_EQ(rendezvous_url(), "ws://127.0.0.1:4001/other");
  unsetenv(kRendezvousUrlEnv);
}

}  // namespace
}  // namespace wormhole
