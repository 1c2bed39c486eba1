#pragma once
// Internal to the plotting layer: one PLplot stream drawing onto an in-memory cairo page (or a
// horizontal strip of one), with the size conversions that a 300-dpi page needs and cropped PNG
// output (plotting/cropped_png_writer.h), also written strip by strip so that a large figure never has its whole page
// in memory.
//
// Not thread-safe: PLplot keeps process-wide state, so pages are drawn from one thread at a time.
// The PLplot stream is ended when the page is destroyed, also when an exception leaves a drawing
// function; fatal PLplot errors are turned into cbfit::OutputError instead of ending the process.
#include <cairo.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "plotting/colors.h"
#include "plotting/crop.h"
#include "plotting/cropped_png_writer.h"
#include "util/errors.h"
#include "util/text_files.h"

namespace cbfit::plotting_detail {

// A rectangle on the page in pixels (y grows downwards) together with the world window that
// PLplot maps onto it; used to draw straight onto the cairo context where PLplot has no
// equivalent (filled round dots, pixel-aligned cells).
struct Frame {
  double left = 0, top = 0, right = 0, bottom = 0;  // pixels
  double x_lo = 0, x_hi = 1, y_lo = 0, y_hi = 1;    // world
  double px(double x) const { return left + (x - x_lo) / (x_hi - x_lo) * (right - left); }
  double py(double y) const { return bottom - (y - y_lo) / (y_hi - y_lo) * (bottom - top); }
};

// Page rows first .. end-1 (row 0 at the top).
struct RowRange {
  int first = 0;
  int end = 0;
  int count() const { return end - first; }
  // Whether pixel rows `top` .. `bottom` (fractional, inclusive) reach into these rows.
  bool meets(double top, double bottom) const { return bottom >= first && top < end; }
};

class PlotPage {
 public:
  // A white page of width x height pixels at `dpi` dots per inch, with a fresh PLplot stream
  // made current on it. Throws OutputError when PLplot or cairo cannot set it up.
  PlotPage(int width, int height, double dpi);
  // Only `rows` of such a page (inside 0 .. height) are kept: everything is drawn in page
  // coordinates, and what falls outside the rows is dropped. The pixels go into `recycled`, the
  // memory of a page no longer needed, when it is large enough. Same errors.
  PlotPage(int width, int height, double dpi, RowRange rows, PixelBuffer recycled = {});
  // A page drawn as vectors into the PDF file `pdf_path` instead of into pixels: the part `box` of
  // a width x height page, each page pixel 72 / dpi points. Faint stamped dots become filled
  // discs. The file is written under a temporary name and takes its name, complete, at finish()
  // (util/text_files.h: never through a link; an earlier file stays until then). Same errors,
  // naming the file.
  PlotPage(int width, int height, double dpi, const std::filesystem::path& pdf_path, const PixelBox& box);
  ~PlotPage();
  PlotPage(const PlotPage&) = delete;
  PlotPage& operator=(const PlotPage&) = delete;

 private:
  void start_plplot();

 public:
  int width() const { return width_; }
  int height() const { return height_; }
  // The page rows this page keeps (all of them for a whole page).
  RowRange rows() const { return rows_; }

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
  void draw_dots(const Frame& frame, std::span<const double> x, std::span<const double> y, double radius, Rgb color,
                 double alpha) const;
  // Many faint black discs of `radius` pixels at the world points, clipped to the frame, each
  // darkening the page by `alpha` where it covers it. Centres are rounded to whole pixels, which
  // lets the dots be stamped into the page directly (fast for tens of thousands of samples).
  void stamp_faint_dots(const Frame& frame, std::span<const double> x, std::span<const double> y, double radius,
                        double alpha);
  // The same figure as draw_dots (opaque) and as vertical error bars of PLplot, for series of
  // very many points, drawn without a path per point: each disc is the coverage of a disc of
  // `radius` whose centre is rounded to 1/8 pixel, each bar a `width`-pixel bar from lo to hi
  // (ends widened by half the width) with its centre rounded likewise, laid over the page pixel by
  // pixel. Only pixels whose centres lie inside the frame are drawn. Differs from the path-drawn
  // figure by at most a few levels at the discs' and bars' edges. On a PDF page: draw_dots and
  // one path of all bars.
  void stamp_dots(const Frame& frame, std::span<const double> x, std::span<const double> y, double radius, Rgb color);
  void stamp_error_bars(const Frame& frame, std::span<const double> x, std::span<const double> lo,
                        std::span<const double> hi, double width, Rgb color);
  // A polyline through the world points, `width` pixels wide, in `color` with opacity `alpha`,
  // clipped to the pixels whose centres lie inside the frame; where the line crosses itself it
  // is laid on once (as one stroke of a path is). Each pixel's coverage is its centre's distance
  // from the nearest segment (full within width / 2 - 0.5, none beyond width / 2 + 0.5). Drawn
  // straight into the page without a path: fast for many long traces. On a PDF page: one
  // stroked path.
  void draw_trace(const Frame& frame, std::span<const double> x, std::span<const double> y, double width, Rgb color,
                  double alpha);
  // draw_trace of every trace (x[t], y[t]) in turn, the coverage found on up to four threads of
  // its own; the page is the same as of draw_trace trace by trace.
  void draw_traces(const Frame& frame, std::span<const std::vector<double>> x, std::span<const std::vector<double>> y,
                   double width, Rgb color, double alpha);
  // An axis-aligned rectangle in pixels, filled without anti-aliasing at its edges.
  void fill_rect(double left, double top, double right, double bottom, double grey, double alpha) const;

  // Lines drawn from now on are smoothed with fewer coverage levels (fast) or the default ones.
  void set_fast_line_smoothing(bool fast) const {
    cairo_set_antialias(cairo_.get(), fast ? CAIRO_ANTIALIAS_FAST : CAIRO_ANTIALIAS_DEFAULT);
  }

  // Entries of PLplot's colour map 0 on this page.
  static constexpr int kColorEntries = 256;
  // Sets cmap0 entry `index` (2 .. kColorEntries-1; 0 is the background, 1 black) and selects
  // it. Throws std::out_of_range for another index.
  void set_color(int index, Rgb color, double alpha = 1.0) const;

  // Ends the PLplot stream and hands back the finished page: rows().count() rows, the first
  // being page row rows().first (an empty raster for a PDF page, whose file is then closed;
  // OutputError when it cannot be written). Call once, last.
  Raster finish();
  [[nodiscard]] bool is_vector() const noexcept { return vector_; }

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
  RowRange rows_;
  bool vector_ = false;
  std::string pdf_name_;  // the PDF file of a vector page
  // A vector page's file under its temporary name until finish() (util/text_files.h), and why
  // writing to it failed, once it has.
  std::optional<OutputFile> pdf_file_;
  std::string pdf_error_;
  static cairo_status_t write_pdf_bytes(void* page, const unsigned char* data, unsigned int length);
  // Saves the cairo state and sets it for drawing in page pixels inside `frame`, in `color` at
  // `alpha`; the caller restores the state (cairo_restore) when done.
  cairo_t* begin_in_frame(const Frame& frame, Rgb color, double alpha) const;
  cairo_matrix_t page_matrix_{};  // page pixels to the kept rows' pixels
  PixelBuffer pixels_;            // the page, drawn on by cairo through surface_
  std::unique_ptr<cairo_surface_t, SurfaceFree> surface_;
  std::unique_ptr<cairo_t, ContextFree> cairo_;
  std::unique_ptr<cairo_t, ContextFree> measure_;  // for text extents, never drawn
  Stream stream_;
};

// Renders a figure with `render` (which returns its Raster) and writes it with write_cropped_png.
// A failure to draw becomes the OutputError "cannot draw "<path>": <reason>".
// Returns the part of the page written.
template <typename Render>
PixelBox write_figure(const std::filesystem::path& path, int pad, Render&& render) {
  Raster page;
  try {
    page = render();
  } catch (const OutputError& e) {
    throw OutputError("cannot draw \"" + path.string() + "\": " + e.what());
  }
  return write_cropped_png(std::move(page), path, pad);
}

// Draws a figure once more, as vectors, into the PDF file `path`: `draw(page)` draws the whole
// width x height page onto a vector PlotPage showing its part `box` (the part a PNG copy shows).
// A failure becomes the OutputError "cannot draw "<path>": <reason>" and leaves no file behind.
template <typename Draw>
void write_vector_figure(const std::filesystem::path& path, int width, int height, double dpi, const PixelBox& box,
                         Draw&& draw) {
  try {
    PlotPage page(width, height, dpi, path, box);
    draw(page);
    (void)page.finish();
  } catch (const OutputError& e) {
    remove_unfinished_figure(path);
    throw OutputError("cannot draw \"" + path.string() + "\": " + e.what());
  } catch (...) {
    remove_unfinished_figure(path);
    throw;
  }
}

// The parts of a figure drawn in each pass of write_figure_in_strips.
enum class StripPass {
  outline,  // frames, their texts and whatever else may reach outside a frame
  full,     // everything
};

// Writes a width x height figure as write_figure does, with the same file, but draws it strip
// by strip: `draw(page, pass)` draws onto a PlotPage that keeps only some rows (page.rows()),
// the page rows `bounds[i]` .. `bounds[i+1]-1` in turn (bounds rising from 0 to height).
// A first pass of outlines finds the crop, so what the outline pass leaves out must lie
// inside a frame drawn by it. Peak memory: two strips, the one drawn and the one compressed.
// Errors as write_figure; a failure to draw leaves no file behind.
// Returns the part of the page written.
template <typename Draw>
PixelBox write_figure_in_strips(const std::filesystem::path& path, int pad, int width, int height, double dpi,
                                std::span<const int> bounds, Draw&& draw) {
  const auto draw_strip = [&](std::size_t i, StripPass pass, auto recycled) {
    try {
      PlotPage page(width, height, dpi, RowRange{bounds[i], bounds[i + 1]}, std::move(recycled));
      draw(page, pass);
      return page.finish();
    } catch (const OutputError& e) {
      throw OutputError("cannot draw \"" + path.string() + "\": " + e.what());
    }
  };
  std::optional<PixelBox> content;
  Raster strip;
  for (std::size_t i = 0; i + 1 < bounds.size(); ++i) {
    strip = draw_strip(i, StripPass::outline, std::move(strip.pixels));
    if (auto box = content_box(strip.pixels, strip.width, strip.height, strip.width, kWhitePixel)) {
      box->y0 += bounds[i];
      box->y1 += bounds[i];
      content = content ? PixelBox{std::min(content->x0, box->x0), std::min(content->y0, box->y0),
                                   std::max(content->x1, box->x1), std::max(content->y1, box->y1)}
                        : *box;
    }
  }
  const PixelBox written = padded(content.value_or(PixelBox{0, 0, width, height}), pad);
  std::optional<CroppedPngWriter> writer(std::in_place, path, width, height, written);
  for (std::size_t i = 0; i + 1 < bounds.size(); ++i) {
    try {
      // The first strip's pixels are handed back to be drawn over, then replaced by the new strip.
      // NOLINTNEXTLINE(bugprone-use-after-move)
      strip = draw_strip(i, StripPass::full, i == 0 ? std::move(strip.pixels) : writer->take_spare_pixels());
    } catch (...) {
      writer.reset();  // removes the unfinished file; a figure of an earlier run stays
      throw;
    }
    writer->add_rows(std::move(strip), bounds[i]);
  }
  writer->finish();
  return written;
}

// Text for PLplot with '#' doubled so that it is shown literally.
std::string plplot_literal(std::string_view text);

}  // namespace cbfit::plotting_detail
