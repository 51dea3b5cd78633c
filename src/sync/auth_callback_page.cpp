/*
 * Builds the browser pages by setting four texts between five fixed pieces of HTML. Both variants
 * share one renderer and one logo address. The address and the two pages are function-local
 * statics, built by the first call and returned by reference afterwards, so the callback server
 * can answer with a pointer to a page instead of a copy.
 */
#include "sync/auth_callback_page.h"

#include <array>

#include "common/base64.h"

namespace auth_callback {

namespace {

// The page around its four slots, in the order they are filled.
constexpr std::array<std::string_view, 5> kTemplate = {
    R"(<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<title>)",
    R"(</title>
<style>
body {
  min-height: 100vh;
  display: grid;
  place-items: center;
  font-family: -apple-system, BlinkMacSystemFont, "Segoe UI", sans-serif;
  background: #f8fafc;
  color: #111827;
  margin: 0;
}
main {
  max-width: 520px;
  margin: 24px;
  padding: 32px;
  background: #ffffff;
  border: 1px solid #e5e7eb;
  border-radius: 12px;
  box-shadow: 0 20px 40px -30px rgba(15, 23, 42, 0.35);
  text-align: center;
}
.brand {
  display: flex;
  justify-content: center;
  margin-bottom: 22px;
}
.brand img {
  width: 124px;
  height: 124px;
  object-fit: contain;
}
h1 {
  margin: 0 0 12px;
  font-size: 24px;
}
p {
  margin: 0;
  color: #4b5563;
  line-height: 1.6;
}
</style>
</head>
<body>
<main>
<div class="brand"><img src=")",
    R"(" alt="Quillbay logo"></div>
<h1>)",
    R"(</h1>
<p>)",
    R"(</p>
</main>
</body>
</html>
)"};

}  // namespace

const std::string& auth_callback_logo_data_uri() {
  // C++ runs this initialiser once even when several threads arrive together; the others wait for
  // it to finish.
  static const std::string uri = [] {
    std::string text = "data:image/png;base64,";
    common::base64::append_encoded(text, auth_callback_logo_png());
    return text;
  }();
  return uri;
}

std::string render_callback_page(const CallbackPageText& text, std::string_view logo_data_uri) {
  // The order must match the gaps in kTemplate, since slots are matched by position alone.
  const std::string_view slots[] = {text.title, logo_data_uri, text.heading, text.paragraph};
  std::string page;
  size_t size = 0;
  // Adding up the sizes first lets the page, with its long encoded logo, be built in one
  // allocation.
  for (auto part : kTemplate) size += part.size();
  for (auto slot : slots) size += slot.size();
  page.reserve(size);
  // There is one more piece than there are slots, so the first goes in ahead of the loop; slot i
  // is then followed by piece i + 1, and the last slot, 3, is closed by piece 4.
  page += kTemplate[0];
  for (size_t i = 0; i < std::size(slots); ++i) {
    page += slots[i];
    page += kTemplate[i + 1];
  }
  return page;
}

const std::string& sign_in_page() {
  static const std::string page = render_callback_page(kSignInPage, auth_callback_logo_data_uri());
  return page;
}

const std::string& sign_out_page() {
  static const std::string page = render_callback_page(kSignOutPage, auth_callback_logo_data_uri());
  return page;
}

}  // namespace auth_callback
