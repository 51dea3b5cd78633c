// What the sign-ins read from a tool's terminal output: escape sequences removed, the setup token
// found, tokens redacted, and the Claude sign-in address captured.
#include "login/terminal_text.h"

#include <gtest/gtest.h>

#include "login/claude_setup_login.h"
#include "login/output_redaction.h"

namespace {

const std::string kToken = "sk-ant-oat01-" + std::string(27, 'x');  // exactly 40 bytes

TEST(StripAnsi, SequencesGoAndTheTextStays) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"\x1b[1mABCD-1234\x1b[0m", "ABCD-1234"},
      {"a\x1b]0;title\x07" "b", "ab"},
      {"a\x1b]8;;https://x\x1b\\b", "ab"},           // ended by ESC and one more character
      {"a\x1b[12;3", "a"},                            // a control sequence that never ends
      {"a\x1b]never ends", "a"},
      {"a\x1b" "cb", "acb"},                          // ESC before another character: only ESC goes
      {"a\x1b\x1b[31mb", "ab"},                       // the kept character starts a new sequence
      {"tail\x1b", "tail"},
      {"plain \xc3\xa9t\xc3\xa9", "plain \xc3\xa9t\xc3\xa9"},
  };
  for (const auto& c : cases) EXPECT_EQ(login_profiles::strip_ansi(c.in), c.out) << c.in;
}

TEST(SetupTokenInOutput, ExtractedAndRedacted) {
  struct Case {
    const char* name;
    std::string text;
    std::optional<std::string> token;
  } cases[] = {
      {"39 bytes is not a token", "sk-ant-oat01-" + std::string(26, 'x') + "\n", std::nullopt},
      {"40 bytes is", kToken + ".", kToken},
      {"ends at a blank", "here: " + kToken + " next", kToken},
      {"split by an escape sequence joins up", "sk-ant-oat01-\x1b[0m" + std::string(27, 'x') + "\n", kToken},
      {"a bad run before a good one", "sk-ant-api03-" + std::string(40, 'y') + " then " + kToken, kToken},
      {"inside a word", "Token" + kToken, kToken},
      {"short kind marker", "sk-ant-at01-" + std::string(28, 'z'), "sk-ant-at01-" + std::string(28, 'z')},
      {"no prefix", "nothing here", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(login_profiles::extract_claude_setup_token(c.text), c.token) << c.name;

  // Redaction keeps the letter before the token and replaces recognised and unrecognised runs.
  EXPECT_EQ(login_profiles::redact_claude_tokens("Token" + kToken + ". sk-ant-bad!"),
            "Token[REDACTED_CLAUDE_TOKEN]. [REDACTED_CLAUDE_TOKEN]!");
}

TEST(SetupTokenInOutput, FoundOnceBothReadsAreInTheBuffer) {
  std::string buffer = "Your token: sk-ant-oat01-xxxxxxxx";
  EXPECT_EQ(login_profiles::extract_claude_setup_token(buffer), std::nullopt);
  buffer += std::string(19, 'x') + "\r\n";
  EXPECT_EQ(login_profiles::extract_claude_setup_token(buffer), kToken);
}

TEST(ClaudeLoginUrl, LongestAcceptedAddressCutBeforeASecondOne) {
  struct Case {
    const char* name;
    std::string out;
    std::string url;
  } cases[] = {
      {"glued to a second address", "Open https://claude.ai/oauth/authorize?x=1https://evil.example/oauth now",
       "https://claude.ai/oauth/authorize?x=1"},
      {"longest wins", "https://claude.ai/oauth/a https://www.anthropic.com/oauth/longer?q=2 'x'",
       "https://www.anthropic.com/oauth/longer?q=2"},
      {"ends at a quote", "\"https://anthropic.com/oauth/q\"", "https://anthropic.com/oauth/q"},
      {"accepted host without oauth", "https://claude.ai/login", ""},
      {"other host", "https://claude.ai.evil.example/oauth https://evil.example/claude.ai/oauth", ""},
      {"nothing", "no address", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(login_profiles::capture_claude_login_url(c.out), c.url) << c.name;
}

}  // namespace
