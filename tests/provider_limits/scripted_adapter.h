// The test binary is its own Codex adapter: started as "{exe} --quillbay-codex-adapter ..." (the
// command line of runtime_scripts::codex_adapter_command, which names the running executable) its
// main plays the script named by QB_SCRIPTED_ADAPTER instead of running the tests, or, for "real",
// becomes the application's own adapter mode. Include it in exactly one file of a test binary.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

namespace scripted_adapter {

inline void out(std::string_view text) { (void)!::write(STDOUT_FILENO, text.data(), text.size()); }
inline void err(std::string_view text) { (void)!::write(STDERR_FILENO, text.data(), text.size()); }
inline std::string env(const char* key) {
  const char* v = std::getenv(key);
  return v ? v : "<unset>";
}

inline int play(int argc, char** argv) {
  const std::string script = env("QB_SCRIPTED_ADAPTER");
  if (script == "real") {
    ::execv(QB_APP_PATH, argv);
    return 127;
  }
  // What the child saw, for the tests to look at.
  if (const char* seen = std::getenv("QB_SCRIPTED_ADAPTER_SEEN")) {
    std::ofstream record(seen);
    for (int i = 1; i < argc; ++i) record << "arg=" << argv[i] << "\n";
    for (const char* key : {"PATH", "CODEX_HOME", "OPENAI_API_KEY"}) record << key << "=" << env(key) << "\n";
  }
  const std::string report = R"({"primary":{"usedPercent":12.5,"windowDurationMins":300}})";
  if (script == "report") return out(report + "\n"), 0;
  if (script == "exit2") return out(report + "\n"), err("  limits read broke\n"), 2;
  if (script == "signal") return ::kill(::getpid(), SIGKILL), 0;
  if (script == "blank") return out(" \n\t\n"), err(" nothing to say \n"), 0;
  if (script == "two_lines") return out("{\"a\":1}\n{\"b\":2}\n"), 0;
  if (script == "null") return out("null"), 0;
  if (script == "sleep") return ::sleep(30), 0;
  if (script == "leak") return err("key " + env("OPENAI_API_KEY") + " token sk-ant-oat01-abcdef\n"), 1;
  if (script == "rewrite_login" || script == "empty_login") {
    std::ofstream(env("CODEX_HOME") + "/auth.json", std::ios::trunc)
        << (script == "rewrite_login" ? R"({"tokens":{"refresh_token":"refreshed-by-codex-0000"}})" : "  ");
    return out(report + "\n"), 0;
  }
  return err("unknown script " + script + "\n"), 99;
}

}  // namespace scripted_adapter

int main(int argc, char** argv) {
  if (argc > 1 && std::string_view(argv[1]) == "--quillbay-codex-adapter") return scripted_adapter::play(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
