#include "ui/progress_bar.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

namespace brelvox::ui {

namespace {

struct Luv {
  double l, u, v;
};

// D65 reference white.
constexpr double kWhiteX = 0.95047, kWhiteY = 1.0, kWhiteZ = 1.08883;

double to_linear(double c) { return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4); }
double from_linear(double c) { return c <= 0.0031308 ? 12.92 * c : 1.055 * std::pow(c, 1.0 / 2.4) - 0.055; }

void uv_of(double x, double y, double z, double& u, double& v) {
  double d = x + 15 * y + 3 * z;
  if (d == 0) {
    u = v = 0;
    return;
  }
  u = 4 * x / d;
  v = 9 * y / d;
}

Luv to_luv(Rgb c) {
  double r = to_linear(c.r / 255.0), g = to_linear(c.g / 255.0), b = to_linear(c.b / 255.0);
  double x = 0.41239079926595948 * r + 0.35758433938387796 * g + 0.18048078840183429 * b;
  double y = 0.21263900587151036 * r + 0.71516867876775593 * g + 0.072192315360733715 * b;
  double z = 0.019330818715591851 * r + 0.11919477979462599 * g + 0.95053215224966058 * b;
  double yr = y / kWhiteY;
  double l = yr <= std::pow(6.0 / 29.0, 3) ? std::pow(29.0 / 3.0, 3) * yr / 100.0 : 1.16 * std::cbrt(yr) - 0.16;
  double ubis, vbis, un, vn;
  uv_of(x, y, z, ubis, vbis);
  uv_of(kWhiteX, kWhiteY, kWhiteZ, un, vn);
  return {l, 13 * l * (ubis - un), 13 * l * (vbis - vn)};
}

Rgb from_luv(Luv c) {
  double y;
  if (c.l <= 0.08) {
    y = kWhiteY * c.l * 100.0 * std::pow(3.0 / 29.0, 3);
  } else {
    y = kWhiteY * std::pow((c.l + 0.16) / 1.16, 3);
  }
  double un, vn;
  uv_of(kWhiteX, kWhiteY, kWhiteZ, un, vn);
  double x = 0, z = 0;
  if (c.l != 0) {
    double ubis = c.u / (13 * c.l) + un;
    double vbis = c.v / (13 * c.l) + vn;
    x = y * 9 * ubis / (4 * vbis);
    z = y * (12 - 3 * ubis - 20 * vbis) / (4 * vbis);
  }
  double r = 3.2409699419045214 * x - 1.5373831775700935 * y - 0.49861076029300328 * z;
  double g = -0.96924363628087983 * x + 1.8759675015077207 * y + 0.041555057407175613 * z;
  double b = 0.055630079696993609 * x - 0.20397695888897657 * y + 1.0569715142428786 * z;
  auto channel = [](double lin) {
    double v = std::clamp(from_linear(lin), 0.0, 1.0);
    return static_cast<std::uint8_t>(v * 255.0 + 0.5);
  };
  return {channel(r), channel(g), channel(b)};
}

}  // namespace

Rgb blend_luv(Rgb a, Rgb b, double t) {
  if (t <= 0) return a;
  if (t >= 1) return b;
  Luv x = to_luv(a), y = to_luv(b);
  return from_luv({x.l + t * (y.l - x.l), x.u + t * (y.u - x.u), x.v + t * (y.v - x.v)});
}

int ProgressBar::filled_cells(double share) const {
  if (width <= 0 || std::isnan(share)) return 0;
  share = std::clamp(share, 0.0, 1.0);
  return std::clamp(static_cast<int>(std::round(width * share)), 0, width);
}

Color ProgressBar::cell_color(int i, int filled) const {
  if (!gradient_) return full_color;
  double t = (filled == 1 || width <= 1) ? 0.5 : static_cast<double>(i) / static_cast<double>(width - 1);
  return Color::rgb(blend_luv(gradient_->first, gradient_->second, t));
}

std::string ProgressBar::view_as(double share) const {
  int filled = filled_cells(share);
  std::string out;
  for (int i = 0; i < filled; ++i) out += Style().foreground(cell_color(i, filled)).render(full);
  std::string rest;
  for (int i = filled; i < width; ++i) rest += empty;
  if (!rest.empty()) out += Style().foreground(empty_color).render(rest);
  if (show_percentage) {
    double pct = std::isnan(share) ? 0 : std::clamp(share, 0.0, 1.0) * 100.0;
    out += percentage_style.inline_().render(fmt::format(" {:3.0f}%", pct));
  }
  return out;
}

}  // namespace brelvox::ui
