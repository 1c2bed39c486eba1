#pragma once
// Internal to the plotting layer: one PLplot stream drawing onto an in-memory cairo page, with
// the size conversions that a 300-dpi page needs and cropped PNG output.
//
// Not thread-safe: PLplot keeps process-wide state, so pages are drawn from one thread at a time.
// The PLplot stream is ended when the page is destroyed, also when an exception leaves a drawing
// function; fatal PLplot errors are turned into cbfit::OutputError instead of ending the process.
#include <cairo.h>

#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "plotting/colors.h"
#include "plotting/crop.h"
#include "util/errors.h"

namespace cbfit::plotting_detail {

// A rectangle on the page in pixels (y grows downwards) together with the world window that
// PLplot maps onto it; used to draw straight onto the cairo context where PLplot has no
// equivalent (filled round dots, pixel-aligned cells).
struct Frame {
  double left = 0, top = 0, right = 0, bottom = 0;  // pixels
  double x_lo = 0, x_hi = 1, y_lo = 0, y_hi = 1;     // world
  double px(double x) const { return left + (x - x_lo) / (x_hi - x_lo) * (right - left); }
  double py(double y) const { return bottom - (y - y_lo) / (y_hi - y_lo) * (bottom - top); }
};

class PlotPage {
 public:
  // A white page of width x height pixels at `dpi` dots per inch, with a fresh PLplot stream
  // made current on it. Throws OutputError when PLplot or cairo cannot set it up.
  PlotPage(int width, int height, double dpi);
  ~PlotPage();
  PlotPage(const PlotPage&) = delete;
  PlotPage& operator=(const PlotPage&) = delete;

  int width() const { return width_; }
  int height() const { return height_; }

  // Size conversions for PLplot calls. The cairo device assumes 72 dpi for millimetre sizes and
  // 96 dpi for font sizes, while line widths are plain pixels.
  double px(double points) const { return points * dpi_ / 72.0; }
  double mm(double points) const { return px(points) * 25.4 / 72.0; }
  double char_mm(double points) const { return px(points) * 25.4 / 96.0; }
  // Dash lengths for plstyl, in the device's micrometres.
  int dash_um(double points) const { return static_cast<int>(mm(points) * 1000.0 + 0.5); }

  // Width in pixels of `text` (no PLplot escapes) set in the sans-serif face at `points`.
  double text_width(std::string_view text, double points) const;

  // PLplot viewport and window for `frame`, made current.
  void use_frame(const Frame& frame) const;
  // A viewport over the whole page whose world units are pixels with y growing upwards, so that
  // text can be placed by pixel position.
  void use_page_pixels() const;

  // Filled discs of `radius` pixels at the world points, clipped to the frame, drawn straight
  // onto the page in `color` with opacity `alpha`.
  void draw_dots(const Frame& frame, std::span<const double> x, std::span<const double> y,
                 double radius, Rgb color, double alpha) const;
  // Many faint black discs of `radius` pixels at the world points, clipped to the frame, each
  // darkening the page by `alpha` where it covers it. Centres are rounded to whole pixels, which
  // lets the dots be stamped into the page directly (fast for tens of thousands of samples).
  void stamp_faint_dots(const Frame& frame, std::span<const double> x, std::span<const double> y,
                        double radius, double alpha);
  // An axis-aligned rectangle in pixels, filled without anti-aliasing at its edges.
  void fill_rect(double left, double top, double right, double bottom, double grey,
                 double alpha) const;

  // Entries of PLplot's colour map 0 on this page.
  static constexpr int kColorEntries = 256;
  // Sets cmap0 entry `index` (2 .. kColorEntries-1; 0 is the background, 1 black) and selects
  // it. Throws std::out_of_range for another index.
  void set_color(int index, Rgb color, double alpha = 1.0) const;

  // Ends the PLplot stream and hands back the finished page. Call once, last.
  Raster finish();

 private:
  struct SurfaceFree {
    void operator()(cairo_surface_t* s) const { cairo_surface_destroy(s); }
  };
  struct ContextFree {
    void operator()(cairo_t* c) const { cairo_destroy(c); }
  };
  // Owns the PLplot stream: ends it and makes the previous stream current again.
  class Stream {
   public:
    Stream();
    ~Stream();
    Stream(const Stream&) = delete;
    Stream& operator=(const Stream&) = delete;
    void end();

   private:
    int id_ = -1;
    int previous_ = 0;
  };

  int width_;
  int height_;
  double dpi_;
  std::vector<std::uint32_t, PageAllocator<std::uint32_t>> pixels_;  // the page, drawn on by cairo through surface_
  std::unique_ptr<cairo_surface_t, SurfaceFree> surface_;
  std::unique_ptr<cairo_t, ContextFree> cairo_;
  std::unique_ptr<cairo_t, ContextFree> measure_;  // for text extents, never drawn
  Stream stream_;
};

// Writes `page` cropped to its non-white content plus `pad` pixels of white on every side as a
// PNG file. Throws OutputError naming the file when it cannot be written.
void write_cropped_png(const Raster& page, const std::filesystem::path& path, int pad);

// Renders a figure with `render` (which returns its Raster) and writes it with write_cropped_png.
// A failure to draw becomes the OutputError "cannot draw "<path>": <reason>".
template <typename Render>
void write_figure(const std::filesystem::path& path, int pad, Render&& render) {
  Raster page;
  try {
    page = render();
  } catch (const OutputError& e) {
    throw OutputError("cannot draw \"" + path.string() + "\": " + e.what());
  }
  write_cropped_png(page, path, pad);
}

// Text for PLplot with '#' doubled so that it is shown literally.
std::string plplot_literal(std::string_view text);

}  // namespace cbfit::plotting_detail
