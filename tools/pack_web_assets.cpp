// Build-time packer for the page: reads every file under the web folder (but TypeScript sources)
// and writes a C++ source holding each file gzip-compressed, its media type, and the CSP digests of
// the page's scripts ("'sha256-<base64>'" of every .js file and of every inline script of
// /index.html).
//
//   qb_pack_web_assets <web dir> <output .cpp>
#include <openssl/evp.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string gzip(const std::string& data) {
  z_stream s{};
  if (deflateInit2(&s, 9, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY) != Z_OK) throw std::runtime_error("deflateInit2");
  std::string out(deflateBound(&s, data.size()) + 32, '\0');
  s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  s.avail_in = static_cast<uInt>(data.size());
  s.next_out = reinterpret_cast<Bytef*>(out.data());
  s.avail_out = static_cast<uInt>(out.size());
  if (deflate(&s, Z_FINISH) != Z_STREAM_END) throw std::runtime_error("deflate");
  out.resize(s.total_out);
  deflateEnd(&s);
  return out;
}

std::string csp_digest(const std::string& bytes) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), md, &len, EVP_sha256(), nullptr);
  std::string b64(4 * ((len + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()), md, static_cast<int>(len));
  b64.resize(n);
  return "'sha256-" + b64 + "'";
}

// The bodies of <script> elements without a src attribute.
std::vector<std::string> inline_scripts(const std::string& html) {
  std::vector<std::string> out;
  size_t pos = 0;
  while ((pos = html.find("<script", pos)) != std::string::npos) {
    size_t tag_end = html.find('>', pos);
    if (tag_end == std::string::npos) break;
    std::string tag = html.substr(pos, tag_end - pos);
    size_t close = html.find("</script>", tag_end);
    if (close == std::string::npos) break;
    if (tag.find(" src=") == std::string::npos) out.push_back(html.substr(tag_end + 1, close - tag_end - 1));
    pos = close + 9;
  }
  return out;
}

std::string media_type(const fs::path& p) {
  static const std::pair<const char*, const char*> kTypes[] = {
      {".html", "text/html"},        {".js", "text/javascript"}, {".mjs", "text/javascript"},
      {".css", "text/css"},          {".json", "application/json"}, {".svg", "image/svg+xml"},
      {".png", "image/png"},         {".jpg", "image/jpeg"},     {".ico", "image/x-icon"},
      {".woff2", "font/woff2"},      {".woff", "font/woff"},     {".ttf", "font/ttf"},
      {".txt", "text/plain"},        {".wasm", "application/wasm"},
  };
  std::string ext = p.extension().string();
  for (auto& [e, t] : kTypes)
    if (ext == e) return t;
  return "application/octet-stream";
}

std::string c_string(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: qb_pack_web_assets <web dir> <output.cpp>\n");
    return 2;
  }
  fs::path root = argv[1];
  std::vector<fs::path> files;
  // TypeScript sources (the generated bindings) are what the page is compiled against; the web
  // view loads only the compiled scripts, so they are not packed.
  for (auto& e : fs::recursive_directory_iterator(root))
    if (e.is_regular_file() && e.path().extension() != ".ts") files.push_back(e.path());
  std::sort(files.begin(), files.end());

  std::ostringstream src;
  src << "// Generated at build time from web/: do not edit.\n#include \"shell/assets.h\"\n\n"
      << "namespace shell_assets {\nnamespace {\n";
  std::vector<std::string> entries;
  std::vector<std::string> digests;
  for (size_t i = 0; i < files.size(); ++i) {
    std::string raw = read_file(files[i]);
    std::string packed = gzip(raw);
    std::string path = "/" + fs::relative(files[i], root).generic_string();
    src << "const unsigned char kData" << i << "[] = {";
    for (size_t b = 0; b < packed.size(); ++b) {
      if (b % 24 == 0) src << "\n";
      src << static_cast<unsigned>(static_cast<unsigned char>(packed[b])) << ",";
    }
    src << "};\n";
    entries.push_back("{" + c_string(path) + ", " + c_string(media_type(files[i])) + ", kData" + std::to_string(i) +
                      ", sizeof(kData" + std::to_string(i) + "), " + std::to_string(raw.size()) + "}");
    if (files[i].extension() == ".js") digests.push_back(csp_digest(raw));
    if (path == "/index.html")
      for (const auto& script : inline_scripts(raw)) digests.push_back(csp_digest(script));
  }
  src << "const PackedAsset kAssets[] = {\n";
  for (auto& e : entries) src << "    " << e << ",\n";
  src << "};\nconst std::string_view kDigests[] = {\n";
  for (auto& d : digests) src << "    " << c_string(d) << ",\n";
  if (digests.empty()) src << "    \"\",\n";
  src << "};\n}  // namespace\n\n"
      << "AssetTable embedded_assets() {\n"
      << "  return AssetTable{kAssets, std::span<const std::string_view>(kDigests, "
      << digests.size() << ")};\n}\n\n}  // namespace shell_assets\n";

  std::string text = src.str();
  fs::path out = argv[2];
  // Rewrite only on change so an unchanged page does not rebuild the library.
  if (fs::exists(out) && read_file(out) == text) return 0;
  fs::create_directories(out.parent_path());
  std::ofstream(out, std::ios::binary) << text;
  return 0;
}
