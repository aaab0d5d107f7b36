#pragma once
// A horizontal progress bar of a fixed number of cells.
//
// For a share f (0..1), round(width × f) cells (half away from zero, limited
// to 0..width) are filled. With a gradient, filled cell i takes the colour
// blended in CIELUV from the start colour towards the end colour at
// i / (width − 1) (0.5 when only one cell is filled), so the gradient spans
// the whole bar and a partly filled bar shows its first part only.

#include <optional>
#include <string>

#include "ui/color.h"
#include "ui/style.h"

namespace brelvox::ui {

// The colour between a and b at t (0..1), interpolated in CIELUV (D65).
Rgb blend_luv(Rgb a, Rgb b, double t);

class ProgressBar {
 public:
  int width = 40;
  std::string full = "█";
  std::string empty = "░";
  // Solid colour of filled cells, used when there is no gradient.
  Color full_color = Color("#7571F9");
  Color empty_color = Color("#606060");
  bool show_percentage = true;
  Style percentage_style;

  // Filled cells blend from start to end.
  void set_gradient(Rgb start, Rgb end) { gradient_ = std::make_pair(start, end); }

  // Filled cells for a share (clamped to 0..1).
  int filled_cells(double share) const;
  // The colour of filled cell i (for tests and custom drawing).
  Color cell_color(int i, int filled) const;
  // The bar at a share, with " 42%" after it when show_percentage is set.
  std::string view_as(double share) const;

 private:
  std::optional<std::pair<Rgb, Rgb>> gradient_;
};

}  // namespace brelvox::ui
