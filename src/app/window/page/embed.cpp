// Build step: assembles the built-in page from its HTML template, style sheet, script and text tables,
// draws the window's icon, and writes both as C++ sources, so the page lives in the executable and
// needs no file at run time.
//
//   orvandelle-page-embed page.html page.css page.js out.cpp icon.png texts/TAG.js...
//
// The template holds each of the markers @STYLE@, @SCRIPT@ and @ICON@ exactly once; the icon becomes a
// base64 PNG data URI (the page's security policy allows data images and nothing else from outside).
// The script holds the marker /*@TEXTS@*/ {} once, which becomes one object with a member per text
// table, named by its file: texts/de.js, one object literal, is the table of the language "de", given
// as a function that returns it.
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>
#include "updates/text.h"


namespace {

constexpr int kIconSize = 128;

struct Colour {
  double r, g, b, a;
};

// ---- Drawing -------------------------------------------------------------------------------------
// Shapes as signed distances (negative inside), so edges can be smoothed by sampling several points
// of each pixel.

double rounded_box(double x, double y, double cx, double cy, double half_w, double half_h, double radius) {
  const double qx = std::abs(x - cx) - half_w + radius;
  const double qy = std::abs(y - cy) - half_h + radius;
  const double outside = std::hypot(std::max(qx, 0.0), std::max(qy, 0.0));
  return outside + std::min(std::max(qx, qy), 0.0) - radius;
}

// Inside the triangle a, b, c (any winding): negative; an approximation good enough for coverage.
double triangle(double x, double y, std::array<double, 6> p) {
  double d = -1e9;
  for (int i = 0; i < 3; ++i) {
    const double ax = p[2 * i], ay = p[2 * i + 1];
    const double bx = p[(2 * i + 2) % 6], by = p[(2 * i + 3) % 6];
    const double nx = by - ay, ny = ax - bx;
    const double length = std::hypot(nx, ny);
    d = std::max(d, ((x - ax) * nx + (y - ay) * ny) / length);
  }
  return d;
}

// The icon: a dark rounded tile with a lime arrow rising from a base line, the update in one glance.
Colour icon_pixel(double x, double y) {
  const Colour tile_top{0x33, 0x39, 0x40, 1}, tile_bottom{0x24, 0x28, 0x2d, 1}, lime{0xba, 0xff, 0x44, 1};
  if (rounded_box(x, y, 64, 64, 60, 60, 26) > 0) return {0, 0, 0, 0};
  const double t = y / kIconSize;
  Colour c{tile_top.r + (tile_bottom.r - tile_top.r) * t, tile_top.g + (tile_bottom.g - tile_top.g) * t,
           tile_top.b + (tile_bottom.b - tile_top.b) * t, 1};
  const double shaft = rounded_box(x, y, 64, 70, 9, 20, 3);
  const double head = triangle(x, y, {64, 24, 96, 58, 32, 58});
  const double base = rounded_box(x, y, 64, 100, 30, 5, 5);
  if (std::min({shaft, head, base}) <= 0) c = lime;
  return c;
}

std::vector<unsigned char> draw_icon() {
  std::vector<unsigned char> rgba(kIconSize * kIconSize * 4);
  constexpr int kSamples = 4;
  for (int py = 0; py < kIconSize; ++py) {
    for (int px = 0; px < kIconSize; ++px) {
      double r = 0, g = 0, b = 0, a = 0;
      for (int sy = 0; sy < kSamples; ++sy) {
        for (int sx = 0; sx < kSamples; ++sx) {
          const Colour c = icon_pixel(px + (sx + 0.5) / kSamples, py + (sy + 0.5) / kSamples);
          r += c.r * c.a, g += c.g * c.a, b += c.b * c.a, a += c.a;
        }
      }
      unsigned char* out = &rgba[(py * kIconSize + px) * 4];
      const double n = kSamples * kSamples;
      out[3] = static_cast<unsigned char>(std::lround(a / n * 255));
      if (a > 0) {
        out[0] = static_cast<unsigned char>(std::lround(r / a));
        out[1] = static_cast<unsigned char>(std::lround(g / a));
        out[2] = static_cast<unsigned char>(std::lround(b / a));
      }
    }
  }
  return rgba;
}

// ---- PNG -----------------------------------------------------------------------------------------

void put_u32(std::string& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((v >> shift) & 0xff));
}

void chunk(std::string& png, const char* type, const std::string& data) {
  put_u32(png, static_cast<std::uint32_t>(data.size()));
  const std::string body = std::string(type, 4) + data;
  png += body;
  put_u32(png, static_cast<std::uint32_t>(
                   crc32(0, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size()))));
}

bool encode_png(const std::vector<unsigned char>& rgba, std::string& png) {
  std::string raw;
  for (int y = 0; y < kIconSize; ++y) {
    raw.push_back('\0');  // no filter
    raw.append(reinterpret_cast<const char*>(&rgba[y * kIconSize * 4]), kIconSize * 4);
  }
  uLongf size = compressBound(static_cast<uLong>(raw.size()));
  std::string packed(size, '\0');
  if (compress2(reinterpret_cast<Bytef*>(packed.data()), &size, reinterpret_cast<const Bytef*>(raw.data()),
                static_cast<uLong>(raw.size()), 9) != Z_OK) {
    return false;
  }
  packed.resize(size);
  std::string header;
  put_u32(header, kIconSize);
  put_u32(header, kIconSize);
  header += std::string("\x08\x06\x00\x00\x00", 5);  // 8 bits, RGBA, deflate, no filter set, no interlace
  png = "\x89PNG\r\n\x1a\n";
  chunk(png, "IHDR", header);
  chunk(png, "IDAT", packed);
  chunk(png, "IEND", "");
  return true;
}

// ---- Assembly ------------------------------------------------------------------------------------

bool read_whole(const char* path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream s;
  s << in.rdbuf();
  out = s.str();
  return true;
}

bool replace_once(std::string& text, const std::string& marker, const std::string& with) {
  const auto at = text.find(marker);
  if (at == std::string::npos || text.find(marker, at + 1) != std::string::npos) return false;
  text.replace(at, marker.size(), with);
  return true;
}

// The language a text table is for: its file's name without ".js", which must be a language tag (it
// becomes a quoted name in the script).
bool table_language(const std::string& path, std::string& tag) {
  const std::string name = path.substr(path.find_last_of('/') + 1);
  if (!name.ends_with(".js") || name.size() == 3) return false;
  tag = name.substr(0, name.size() - 3);
  return std::ranges::all_of(tag, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
  });
}

// The text tables as one object literal: {"en": () => (<texts/en.js>), ...}. The page builds only the
// table of the language it speaks; the engine merely scans the others' function bodies. Each file's
// content stands in parentheses, so a table that is not one expression fails where it is written
// rather than running into its neighbour.
bool text_tables(char** paths, int count, std::string& out) {
  out = "{\n";
  for (int i = 0; i < count; ++i) {
    std::string tag, table;
    if (!table_language(paths[i], tag) || !read_whole(paths[i], table)) {
      std::cerr << "cannot read the text table " << paths[i] << "\n";
      return false;
    }
    out += "\"" + tag + "\": () => (\n" + table + "),\n";
  }
  out += "}";
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 7) {
    std::cerr << "usage: orvandelle-page-embed page.html page.css page.js out.cpp icon.png texts/TAG.js...\n";
    return 2;
  }
  std::string html, css, js, png;
  if (!read_whole(argv[1], html) || !read_whole(argv[2], css) || !read_whole(argv[3], js)) {
    std::cerr << "cannot read the page sources\n";
    return 1;
  }
  if (!encode_png(draw_icon(), png)) {
    std::cerr << "cannot encode the icon\n";
    return 1;
  }
  std::string tables;
  if (!text_tables(argv + 6, argc - 6, tables)) return 1;
  if (!replace_once(js, "/*@TEXTS@*/ {}", tables)) {
    std::cerr << "the script must hold /*@TEXTS@*/ {} once\n";
    return 1;
  }
  const std::string icon = "data:image/png;base64," + updates::text::base64_encode(png);
  if (!replace_once(html, "@STYLE@", css) || !replace_once(html, "@SCRIPT@", js) ||
      !replace_once(html, "@ICON@", icon)) {
    std::cerr << "the template must hold @STYLE@, @SCRIPT@ and @ICON@ once each\n";
    return 1;
  }

  std::ostringstream source;
  source << "// Generated by orvandelle-page-embed from src/app/window/page; do not edit.\n"
            "#include \"app/window/page.h\"\n\nnamespace app {\n\nnamespace {\n\nconstexpr unsigned char kPage[] = {";
  for (std::size_t i = 0; i < html.size(); ++i) {
    if (i % 24 == 0) source << "\n   ";
    source << ' ' << static_cast<int>(static_cast<unsigned char>(html[i])) << ',';
  }
  source << "\n};\n\n}  // namespace\n\nstd::string_view page_html() { return {reinterpret_cast<const char*>(kPage), sizeof kPage}; }\n\n"
            "}  // namespace app\n";
  std::ofstream out(argv[4], std::ios::binary | std::ios::trunc);
  out << source.str();
  std::ofstream icon_out(argv[5], std::ios::binary | std::ios::trunc);
  icon_out << png;
  if (!out || !icon_out) {
    std::cerr << "cannot write the outputs\n";
    return 1;
  }
  return 0;
}
