// Draws the program's icon at build time (no artwork is fetched or kept in
// the tree): a rounded blue square with a white "V", written as PNG files
// of each size into the folder given.
//
//   vantrel_icon_gen FOLDER SIZE...   writes FOLDER/vantrel-SIZE.png
#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

struct RGBA {
  double r, g, b, a;
};

double clamp01(double v) { return std::min(1.0, std::max(0.0, v)); }

// Distance from p to the segment ab.
double segmentDistance(double px, double py, double ax, double ay, double bx, double by) {
  double dx = bx - ax, dy = by - ay;
  double t = clamp01(((px - ax) * dx + (py - ay) * dy) / (dx * dx + dy * dy));
  double ex = px - (ax + t * dx), ey = py - (ay + t * dy);
  return std::sqrt(ex * ex + ey * ey);
}

// The colour at (x, y) in the unit square.
RGBA shade(double x, double y) {
  // Rounded square: signed distance to a box of half-size h with radius r.
  const double h = 0.46, r = 0.2;
  double qx = std::abs(x - 0.5) - (h - r), qy = std::abs(y - 0.5) - (h - r);
  double outside = std::sqrt(std::max(qx, 0.0) * std::max(qx, 0.0) + std::max(qy, 0.0) * std::max(qy, 0.0)) +
                   std::min(std::max(qx, qy), 0.0) - r;
  if (outside > 0) return {0, 0, 0, 0};
  // Top to bottom, a lighter blue to a deeper one.
  RGBA c{0.18 - 0.08 * y, 0.49 - 0.18 * y, 0.88 - 0.22 * y, 1};
  double v =
      std::min(segmentDistance(x, y, 0.27, 0.27, 0.5, 0.75), segmentDistance(x, y, 0.73, 0.27, 0.5, 0.75));
  if (v < 0.075) c = {1, 1, 1, 1};
  return c;
}

std::vector<std::uint8_t> render(int size) {
  const int ss = 4;  // samples per pixel side
  std::vector<std::uint8_t> px(static_cast<size_t>(size) * size * 4);
  for (int y = 0; y < size; ++y) {
    for (int x = 0; x < size; ++x) {
      double r = 0, g = 0, b = 0, a = 0;
      for (int sy = 0; sy < ss; ++sy) {
        for (int sx = 0; sx < ss; ++sx) {
          RGBA c = shade((x + (sx + 0.5) / ss) / size, (y + (sy + 0.5) / ss) / size);
          r += c.r * c.a;
          g += c.g * c.a;
          b += c.b * c.a;
          a += c.a;
        }
      }
      auto* p = &px[(static_cast<size_t>(y) * size + x) * 4];
      double n = ss * ss;
      p[3] = static_cast<std::uint8_t>(std::lround(255 * a / n));
      if (a > 0) {
        p[0] = static_cast<std::uint8_t>(std::lround(255 * clamp01(r / a)));
        p[1] = static_cast<std::uint8_t>(std::lround(255 * clamp01(g / a)));
        p[2] = static_cast<std::uint8_t>(std::lround(255 * clamp01(b / a)));
      }
    }
  }
  return px;
}

void put32(std::string& out, std::uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) out += static_cast<char>((v >> s) & 0xFF);
}

void chunk(std::string& out, const char* type, const std::string& data) {
  put32(out, static_cast<std::uint32_t>(data.size()));
  std::string body = std::string(type, 4) + data;
  out += body;
  put32(out, static_cast<std::uint32_t>(
                 crc32(0, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size()))));
}

bool png(int size, std::string& out) {
  auto px = render(size);
  std::string raw;
  for (int y = 0; y < size; ++y) {
    raw += '\0';  // no filter
    raw.append(reinterpret_cast<const char*>(&px[static_cast<size_t>(y) * size * 4]),
               static_cast<size_t>(size) * 4);
  }
  uLongf zlen = compressBound(static_cast<uLong>(raw.size()));
  std::string z(zlen, '\0');
  if (compress2(reinterpret_cast<Bytef*>(z.data()), &zlen, reinterpret_cast<const Bytef*>(raw.data()),
                static_cast<uLong>(raw.size()), 9) != Z_OK) {
    return false;
  }
  z.resize(zlen);
  out = "\x89PNG\r\n\x1a\n";
  std::string ihdr;
  put32(ihdr, static_cast<std::uint32_t>(size));
  put32(ihdr, static_cast<std::uint32_t>(size));
  ihdr += std::string("\x08\x06\x00\x00\x00", 5);  // 8 bits, RGBA, deflate, no filter, no interlace
  chunk(out, "IHDR", ihdr);
  chunk(out, "IDAT", z);
  chunk(out, "IEND", "");
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: vantrel_icon_gen FOLDER SIZE...\n");
    return 2;
  }
  for (int i = 2; i < argc; ++i) {
    int size = std::atoi(argv[i]);
    std::string data;
    if (size <= 0 || size > 1024 || !png(size, data)) {
      std::fprintf(stderr, "vantrel_icon_gen: bad size %s\n", argv[i]);
      return 1;
    }
    std::string path = std::string(argv[1]) + "/vantrel-" + std::to_string(size) + ".png";
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (!f || std::fwrite(data.data(), 1, data.size(), f) != data.size() || std::fclose(f) != 0) {
      std::fprintf(stderr, "vantrel_icon_gen: cannot write %s\n", path.c_str());
      return 1;
    }
  }
  return 0;
}
