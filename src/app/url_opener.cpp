#include "app/url_opener.h"

#include <memory>

#include "common/owned_threads.h"
#include "process/child_process.h"

namespace app {

namespace {

bool is_https_address(std::string_view url) {
  constexpr std::string_view kScheme = "https://";
  if (!url.starts_with(kScheme) || url.size() == kScheme.size()) return false;
  // The address is one argument of a program: no blanks or control characters inside it.
  for (unsigned char c : url)
    if (c <= 0x20 || c == 0x7f) return false;
  return true;
}

}  // namespace

Status open_https_url(const AppHandle& app, std::string_view url) {
  if (!is_https_address(url)) return fail("only https addresses may be opened: " + std::string(url));
  if (auto opener = app.try_state<UrlOpener>(); opener && opener->open) return opener->open(url);
  child_process::Command command("xdg-open");
  command.arg(std::string(url))
      .stdin_mode(child_process::Stdio::null)
      .stdout_mode(child_process::Stdio::null)
      .stderr_mode(child_process::Stdio::null)
      .new_process_group();
  auto child = child_process::spawn(command);
  if (!child) return fail("failed to start xdg-open: " + child.error());
  // Reaped on a thread of its own: xdg-open may wait for the browser it hands the address to.
  common::owned_threads::start([c = std::make_shared<child_process::Child>(std::move(*child))] { (void)c->wait(); });
  return {};
}

}  // namespace app
