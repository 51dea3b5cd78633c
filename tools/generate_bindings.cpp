// qb_generate_bindings: writes the page's typed bindings and the JSON description of its interface
// from the command registry, at build time (the application itself writes neither).
//
//   qb_generate_bindings --out DIR
//       writes DIR/bindings.ts and DIR/interface.json
//   qb_generate_bindings --check FILE
//       compares FILE (the checked-in copy) with the bindings it would write; exits 1 naming the
//       first differing line when they differ
//
// Either fails, writing nothing, when a signature names a record that is neither described nor
// listed as not built yet (compose/not_built_commands.h), naming the record and the command.
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>

#include "bindings/description.h"
#include "bindings/interface_check.h"
#include "bindings/typescript.h"
#include "common/file_io.h"
#include "ipc/interface_export.h"
#include "compose/command_table.h"
#include "compose/not_built_commands.h"

namespace fs = std::filesystem;

namespace {

int usage() {
  std::fprintf(stderr,
               "usage: qb_generate_bindings --out DIR\n"
               "       qb_generate_bindings --check FILE\n");
  return 2;
}

int failed(const std::string& message) {
  std::fprintf(stderr, "qb_generate_bindings: %s\n", message.c_str());
  return 1;
}

// The first line (1-based) where the two texts differ, with both versions of it.
std::string first_difference(std::string_view checked_in, std::string_view generated) {
  size_t line = 1, start = 0;
  for (;;) {
    const size_t a_end = checked_in.find('\n', start), b_end = generated.find('\n', start);
    const std::string_view a = checked_in.substr(start, a_end == std::string_view::npos ? std::string_view::npos : a_end - start);
    const std::string_view b = generated.substr(start, b_end == std::string_view::npos ? std::string_view::npos : b_end - start);
    if (a != b || a_end != b_end)
      return "line " + std::to_string(line) + "\n  checked in: " + std::string(a) + "\n  generated:  " + std::string(b);
    if (a_end == std::string_view::npos) return "the same lines";
    start = a_end + 1;
    ++line;
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return usage();
  const std::string_view mode = argv[1];
  if (mode != "--out" && mode != "--check") return usage();

  auto table = app_setup::build_command_table();
  if (!table) return failed(table.error());
  const command_registry::Interface interface = command_registry::export_interface(*table);
  if (auto status = bindings::check_interface(interface, app_setup::not_built_records()); !status) return failed(status.error());
  const std::string typescript = bindings::typescript_bindings(interface);

  if (mode == "--check") {
    auto checked_in = common::read_file_bytes(argv[2]);
    if (!checked_in) return failed(std::string(argv[2]) + ": " + checked_in.error());
    if (*checked_in == typescript) return 0;
    return failed(std::string(argv[2]) + " differs from the generated bindings at " +
                  first_difference(*checked_in, typescript) +
                  "\nCopy <build>/generated/bindings.ts over it (after a build) if the change is intended.");
  }
  const fs::path out = argv[2];
  std::error_code ec;
  fs::create_directories(out, ec);
  if (ec) return failed(out.string() + ": " + ec.message());
  if (auto status = common::write_file_atomically(out / "bindings.ts", typescript); !status) return failed(status.error());
  const std::string description = common::to_pretty(bindings::interface_description(interface)) + "\n";
  if (auto status = common::write_file_atomically(out / "interface.json", description); !status) return failed(status.error());
  return 0;
}
