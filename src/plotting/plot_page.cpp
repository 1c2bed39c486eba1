#include "plotting/plot_page.h"

#include <cairo-pdf.h>
#include <plplot/plplot.h>
#include <png.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <cmath>
#include <numbers>
#include <exception>
#include <stdexcept>
#include <string>
#include <tuple>

#include "plotting/axis_ticks.h"
#include "util/errors.h"

namespace cbfit::plotting_detail {
namespace {

// PLplot ends the process after its exit handler returns; leaving the handler by an exception
// is the only way to keep the program in charge of the failure.
int throw_on_plplot_exit(PLCHAR_VECTOR message) {
  throw OutputError(std::string("plotting library error: ") + (message ? message : ""));
}

std::string short_number(double value) {
  std::array<char, 32> text{};
  std::snprintf(text.data(), text.size(), "%.6g", value);
  return text.data();
}

// `count` white pixels, in `memory` when it has room for them (which spares the system the work
// of handing out fresh pages).
PixelBuffer white_pixels(std::size_t count, PixelBuffer memory) {
  if (memory.capacity() < count) memory = {};
  memory.assign(count, kWhitePixel);
  return memory;
}

}  // namespace

PlotPage::Stream::Stream() {
  plsexit(&throw_on_plplot_exit);
  PLINT previous = 0;
  plgstrm(&previous);
  previous_ = previous;
  PLINT id = -1;
  plmkstrm(&id);
  if (id < 0) throw OutputError("plotting library error: no free PLplot stream");
  id_ = id;
}

PlotPage::Stream::~Stream() { end(); }

void PlotPage::Stream::end() {
  if (id_ < 0) return;
  plsstrm(id_);
  plend1();
  plsstrm(previous_);
  id_ = -1;
}

PlotPage::PlotPage(int width, int height, double dpi) : PlotPage(width, height, dpi, RowRange{0, height}) {}

PlotPage::PlotPage(int width, int height, double dpi, RowRange rows, PixelBuffer recycled)
    : width_(width),
      height_(height),
      dpi_(dpi),
      rows_(rows),
      pixels_(white_pixels(static_cast<std::size_t>(width) * static_cast<std::size_t>(std::max(rows.count(), 0)),
                           std::move(recycled))),
      surface_(cairo_image_surface_create_for_data(reinterpret_cast<unsigned char*>(pixels_.data()),
                                                   CAIRO_FORMAT_ARGB32, width, rows.count(), width * 4)),
      cairo_(cairo_create(surface_.get())),
      measure_(cairo_create(surface_.get())) {
  if (rows.first < 0 || rows.end > height || rows.count() <= 0)
    throw OutputError("page rows " + std::to_string(rows.first) + " to " + std::to_string(rows.end) +
                      " lie outside a page of " + std::to_string(height) + " rows");
  if (cairo_status(cairo_.get()) != CAIRO_STATUS_SUCCESS) {
    throw OutputError("cannot create a " + std::to_string(width) + " x " + std::to_string(rows.count()) +
                      " pixel page: " + cairo_status_to_string(cairo_status(cairo_.get())));
  }
  // Everything is drawn in page pixels; the kept rows begin at page row rows.first.
  cairo_matrix_init_translate(&page_matrix_, 0, -rows.first);
  start_plplot();
}

PlotPage::PlotPage(int width, int height, double dpi, const std::filesystem::path& pdf_path, const PixelBox& box)
    : width_(width),
      height_(height),
      dpi_(dpi),
      rows_{0, height},
      vector_(true),
      pdf_name_(pdf_path.string()),
      surface_(cairo_pdf_surface_create(pdf_name_.c_str(), box.width() * 72.0 / dpi, box.height() * 72.0 / dpi)),
      cairo_(cairo_create(surface_.get())),
      measure_(cairo_create(surface_.get())) {
  if (cairo_surface_status(surface_.get()) != CAIRO_STATUS_SUCCESS || cairo_status(cairo_.get()) != CAIRO_STATUS_SUCCESS)
    throw OutputError("cannot write the PDF file \"" + pdf_name_ + "\": " +
                      cairo_status_to_string(cairo_surface_status(surface_.get())));
  // Page pixels to points, the part `box` at the origin.
  cairo_matrix_init_scale(&page_matrix_, 72.0 / dpi, 72.0 / dpi);
  cairo_matrix_translate(&page_matrix_, -box.x0, -box.y0);
  start_plplot();
}

void PlotPage::start_plplot() {
  cairo_set_matrix(cairo_.get(), &page_matrix_);
  cairo_select_font_face(measure_.get(), "sans-serif", CAIRO_FONT_SLANT_NORMAL,
                         CAIRO_FONT_WEIGHT_NORMAL);

  plsdev("extcairo");
  // Text is placed outside the plot windows (tick labels, titles) and must not be clipped.
  plsetopt("drvopt", "text_clipping=0");
  plspage(dpi_, dpi_, width_, height_, 0, 0);
  plscmap0n(kColorEntries);
  plscolbg(255, 255, 255);
  plscol0(1, 0, 0, 0);
  plinit();
  pl_cmd(PLESC_DEVINIT, cairo_.get());
  pladv(0);
  plcol0(1);
}

PlotPage::~PlotPage() = default;

double PlotPage::text_width(std::string_view text, double points) const {
  cairo_set_font_size(measure_.get(), px(points));
  cairo_text_extents_t extents{};
  const std::string owned(text);
  cairo_text_extents(measure_.get(), owned.c_str(), &extents);
  return extents.x_advance;
}

void PlotPage::use_frame(const Frame& frame) const {
  // The plotting library would loop for ever on a range it cannot step along.
  for (const auto& [lo, hi, axis] : {std::tuple{frame.x_lo, frame.x_hi, "x"}, std::tuple{frame.y_lo, frame.y_hi, "y"}}) {
    if (!drawable_range(lo, hi))
      throw OutputError(std::string("the data give the ") + axis + " axis the range [" + short_number(lo) + ", " +
                        short_number(hi) + "], which cannot be drawn");
  }
  plvpor(frame.left / width_, frame.right / width_, 1.0 - frame.bottom / height_,
         1.0 - frame.top / height_);
  plwind(frame.x_lo, frame.x_hi, frame.y_lo, frame.y_hi);
}

void PlotPage::use_page_pixels() const {
  plvpor(0, 1, 0, 1);
  plwind(0, width_, 0, height_);
}

void PlotPage::draw_dots(const Frame& frame, std::span<const double> x, std::span<const double> y,
                         double radius, Rgb color, double alpha) const {
  cairo_t* cr = cairo_.get();
  cairo_save(cr);
  cairo_set_matrix(cr, &page_matrix_);
  cairo_rectangle(cr, frame.left, frame.top, frame.right - frame.left, frame.bottom - frame.top);
  cairo_clip(cr);
  cairo_set_source_rgba(cr, color.r / 255.0, color.g / 255.0, color.b / 255.0, alpha);
  const std::size_t n = std::min(x.size(), y.size());
  for (std::size_t i = 0; i < n; ++i) {
    if (!std::isfinite(x[i]) || !std::isfinite(y[i])) continue;
    const double cx = frame.px(x[i]);
    const double cy = frame.py(y[i]);
    if (cx < frame.left - radius || cx > frame.right + radius || cy < frame.top - radius ||
        cy > frame.bottom + radius) {
      continue;
    }
    cairo_new_sub_path(cr);
    cairo_arc(cr, cx, cy, radius, 0, 2 * std::numbers::pi);
    // Each dot is filled on its own so that faint dots darken where they overlap.
    cairo_fill(cr);
  }
  cairo_restore(cr);
}

namespace {

constexpr int kSubpixel = 8;  // centres rounded to 1/8 pixel

// Lays `color` over the opaque pixel `p` with coverage `a` (0 .. 255).
inline std::uint32_t over(std::uint32_t p, std::uint32_t a, Rgb color) {
  const std::uint32_t keep = 255 - a;
  const auto channel = [&](int shift, int c) {
    return ((static_cast<std::uint32_t>(c) * a + ((p >> shift) & 0xFFu) * keep + 127) / 255) << shift;
  };
  return 0xFF000000u | channel(16, color.r) | channel(8, color.g) | channel(0, color.b);
}

// Coverage 0 .. 255 of a disc of `radius` centred at (fx, fy) inside the pixel at the origin of
// a (2 reach + 1)^2 block, from 16 x 16 samples per pixel.
std::vector<std::uint8_t> disc_stamp(double radius, int reach, double fx, double fy) {
  const int size = 2 * reach + 1;
  std::vector<std::uint8_t> stamp(static_cast<std::size_t>(size * size));
  for (int dy = -reach; dy <= reach; ++dy)
    for (int dx = -reach; dx <= reach; ++dx) {
      int inside = 0;
      for (int sy = 0; sy < 16; ++sy)
        for (int sx = 0; sx < 16; ++sx) {
          const double px = dx + (sx + 0.5) / 16.0 - fx, py = dy + (sy + 0.5) / 16.0 - fy;
          inside += px * px + py * py <= radius * radius ? 1 : 0;
        }
      stamp[static_cast<std::size_t>((dy + reach) * size + dx + reach)] =
          static_cast<std::uint8_t>((inside * 255 + 128) / 256);
    }
  return stamp;
}

// The share (0 .. 1) of the pixel span [p, p + 1) that the span [a, b) covers.
double span_cover(double p, double a, double b) { return std::clamp(std::min(p + 1, b) - std::max(p, a), 0.0, 1.0); }

}  // namespace

void PlotPage::stamp_dots(const Frame& frame, std::span<const double> x, std::span<const double> y, double radius,
                          Rgb color) {
  if (vector_) {
    draw_dots(frame, x, y, radius, color, 1.0);
    return;
  }
  const int reach = static_cast<int>(std::ceil(radius)) + 1;
  const int size = 2 * reach + 1;
  std::vector<std::vector<std::uint8_t>> stamps;
  for (int fy = 0; fy < kSubpixel; ++fy)
    for (int fx = 0; fx < kSubpixel; ++fx)
      stamps.push_back(disc_stamp(radius, reach, (fx + 0.5) / kSubpixel, (fy + 0.5) / kSubpixel));
  cairo_surface_flush(surface_.get());
  // Pixels whose centres lie inside the frame, in the rows this page keeps.
  const int x0 = static_cast<int>(std::ceil(frame.left - 0.5)), x1 = static_cast<int>(std::ceil(frame.right - 0.5));
  const int y0 = std::max(static_cast<int>(std::ceil(frame.top - 0.5)), rows_.first);
  const int y1 = std::min(static_cast<int>(std::ceil(frame.bottom - 0.5)), rows_.end);
  const std::size_t n = std::min(x.size(), y.size());
  for (std::size_t i = 0; i < n; ++i) {
    if (!std::isfinite(x[i]) || !std::isfinite(y[i])) continue;
    const double cx = frame.px(x[i]), cy = frame.py(y[i]);
    if (cx < x0 - reach || cx > x1 + reach || cy < y0 - reach || cy > y1 + reach) continue;
    const double fx = std::floor(cx), fy = std::floor(cy);
    const int sx = std::min(kSubpixel - 1, static_cast<int>((cx - fx) * kSubpixel));
    const int sy = std::min(kSubpixel - 1, static_cast<int>((cy - fy) * kSubpixel));
    const std::vector<std::uint8_t>& stamp = stamps[static_cast<std::size_t>(sy * kSubpixel + sx)];
    const int px = static_cast<int>(fx), py = static_cast<int>(fy);
    for (int row = std::max(py - reach, y0); row <= std::min(py + reach, y1 - 1); ++row) {
      std::uint32_t* line = pixels_.data() + static_cast<std::size_t>(row - rows_.first) * static_cast<std::size_t>(width_);
      const std::uint8_t* k = stamp.data() + (row - py + reach) * size + reach - px;
      for (int col = std::max(px - reach, x0); col <= std::min(px + reach, x1 - 1); ++col)
        if (const std::uint32_t a = k[col]; a != 0) line[col] = a == 255 ? (0xFF000000u | static_cast<std::uint32_t>(color.r) << 16 |
                                                                              static_cast<std::uint32_t>(color.g) << 8 |
                                                                              static_cast<std::uint32_t>(color.b))
                                                                        : over(line[col], a, color);
    }
  }
  cairo_surface_mark_dirty(surface_.get());
}

void PlotPage::stamp_error_bars(const Frame& frame, std::span<const double> x, std::span<const double> lo,
                                std::span<const double> hi, double width, Rgb color) {
  const std::size_t n = std::min({x.size(), lo.size(), hi.size()});
  if (vector_) {
    cairo_t* cr = cairo_.get();
    cairo_save(cr);
    cairo_set_matrix(cr, &page_matrix_);
    cairo_rectangle(cr, frame.left, frame.top, frame.right - frame.left, frame.bottom - frame.top);
    cairo_clip(cr);
    cairo_set_source_rgb(cr, color.r / 255.0, color.g / 255.0, color.b / 255.0);
    cairo_set_line_width(cr, width);
    cairo_set_line_cap(cr, CAIRO_LINE_CAP_SQUARE);
    for (std::size_t i = 0; i < n; ++i) {
      if (!std::isfinite(x[i]) || !std::isfinite(lo[i]) || !std::isfinite(hi[i])) continue;
      cairo_move_to(cr, frame.px(x[i]), frame.py(lo[i]));
      cairo_line_to(cr, frame.px(x[i]), frame.py(hi[i]));
    }
    cairo_stroke(cr);
    cairo_restore(cr);
    return;
  }
  // Per 1/8-pixel position of the centre, the coverage of the columns that a bar meets.
  const int reach = static_cast<int>(std::ceil(width / 2)) + 1;
  const int size = 2 * reach + 1;
  std::vector<std::vector<double>> columns;
  for (int f = 0; f < kSubpixel; ++f) {
    const double c = (f + 0.5) / kSubpixel;
    std::vector<double> cover(static_cast<std::size_t>(size));
    for (int d = -reach; d <= reach; ++d) cover[static_cast<std::size_t>(d + reach)] = span_cover(d, c - width / 2, c + width / 2);
    columns.push_back(std::move(cover));
  }
  cairo_surface_flush(surface_.get());
  const int x0 = static_cast<int>(std::ceil(frame.left - 0.5)), x1 = static_cast<int>(std::ceil(frame.right - 0.5));
  const int y0 = std::max(static_cast<int>(std::ceil(frame.top - 0.5)), rows_.first);
  const int y1 = std::min(static_cast<int>(std::ceil(frame.bottom - 0.5)), rows_.end);
  for (std::size_t i = 0; i < n; ++i) {
    if (!std::isfinite(x[i]) || !std::isfinite(lo[i]) || !std::isfinite(hi[i])) continue;
    const double cx = frame.px(x[i]);
    const double top = std::min(frame.py(lo[i]), frame.py(hi[i])) - width / 2;
    const double bottom = std::max(frame.py(lo[i]), frame.py(hi[i])) + width / 2;
    if (cx < x0 - reach || cx > x1 + reach || bottom < y0 || top > y1) continue;
    const double fx = std::floor(cx);
    const int sx = std::min(kSubpixel - 1, static_cast<int>((cx - fx) * kSubpixel));
    const std::vector<double>& cover = columns[static_cast<std::size_t>(sx)];
    const int px = static_cast<int>(fx);
    const int first_row = std::max(static_cast<int>(std::floor(top)), y0);
    const int last_row = std::min(static_cast<int>(std::ceil(bottom)), y1 - 1);
    for (int row = first_row; row <= last_row; ++row) {
      const double row_cover = span_cover(row, top, bottom);
      if (row_cover <= 0) continue;
      std::uint32_t* line = pixels_.data() + static_cast<std::size_t>(row - rows_.first) * static_cast<std::size_t>(width_);
      for (int col = std::max(px - reach, x0); col <= std::min(px + reach, x1 - 1); ++col) {
        const auto a = static_cast<std::uint32_t>(cover[static_cast<std::size_t>(col - px + reach)] * row_cover * 255 + 0.5);
        if (a != 0) line[col] = over(line[col], a, color);
      }
    }
  }
  cairo_surface_mark_dirty(surface_.get());
}

namespace {

// The pixels a trace covers inside the clip box [x0, x1) x [y0, y1) (page pixels), as (column,
// row) offsets from (x0, y0) and coverage, each pixel once with its largest coverage: the
// coverage of a pixel is set by its centre's distance from the nearest segment.
struct TraceCover {
  std::vector<std::uint32_t> at;  // (row - y0) * (x1 - x0) + (col - x0)
  std::vector<float> cover;
};

void trace_cover(const Frame& frame, std::span<const double> x, std::span<const double> y, double width, int x0,
                 int x1, int y0, int y1, std::vector<float>& scratch, TraceCover& out) {
  out.at.clear();
  out.cover.clear();
  const int box_width = x1 - x0;
  scratch.assign(static_cast<std::size_t>(box_width) * static_cast<std::size_t>(y1 - y0), 0.0f);
  const double reach = width / 2 + 0.5;
  const std::size_t n = std::min(x.size(), y.size());
  double ax = 0, ay = 0;
  bool have_previous = false;
  for (std::size_t i = 0; i < n; ++i) {
    if (!std::isfinite(x[i]) || !std::isfinite(y[i])) continue;
    const double bx = frame.px(x[i]), by = frame.py(y[i]);
    if (!have_previous) {
      ax = bx;
      ay = by;
      have_previous = true;
      if (n > 1) continue;
    }
    // Pixels whose centres lie within `reach` of the segment a-b.
    const int c0 = std::max(x0, static_cast<int>(std::floor(std::min(ax, bx) - reach)));
    const int c1 = std::min(x1 - 1, static_cast<int>(std::ceil(std::max(ax, bx) + reach)));
    const int r0 = std::max(y0, static_cast<int>(std::floor(std::min(ay, by) - reach)));
    const int r1 = std::min(y1 - 1, static_cast<int>(std::ceil(std::max(ay, by) + reach)));
    const double dx = bx - ax, dy = by - ay;
    const double length2 = dx * dx + dy * dy;
    const auto cover_pixel = [&](int col, int row) {
      const double px = col + 0.5, py = row + 0.5;
      double t = length2 > 0 ? ((px - ax) * dx + (py - ay) * dy) / length2 : 0.0;
      t = std::clamp(t, 0.0, 1.0);
      const double ex = px - (ax + t * dx), ey = py - (ay + t * dy);
      const double d2 = ex * ex + ey * ey;
      if (d2 >= reach * reach) return;
      const auto at = static_cast<std::uint32_t>((row - y0) * box_width + (col - x0));
      float& kept = scratch[at];
      if (kept == 0.0f) out.at.push_back(at);
      kept = std::max(kept, static_cast<float>(std::min(reach - std::sqrt(d2), 1.0)));
    };
    // Along the segment's longer axis, only the pixels across it within reach.
    const double spread_of = std::sqrt(length2) * reach;
    if (std::abs(dx) < std::abs(dy)) {
      const double spread = spread_of / std::abs(dy) + 0.5;
      for (int row = r0; row <= r1; ++row) {
        const double cx = ax + std::clamp((row + 0.5 - ay) / dy, 0.0, 1.0) * dx;
        const int to = std::min(c1, static_cast<int>(std::ceil(cx + spread)));
        for (int col = std::max(c0, static_cast<int>(std::floor(cx - spread))); col <= to; ++col) cover_pixel(col, row);
      }
    } else {
      const double spread = std::abs(dx) > 1e-9 ? spread_of / std::abs(dx) + 0.5 : reach + 0.5;
      for (int col = c0; col <= c1; ++col) {
        const double cy = std::abs(dx) > 1e-9 ? ay + std::clamp((col + 0.5 - ax) / dx, 0.0, 1.0) * dy : ay;
        const int to = std::min(r1, static_cast<int>(std::ceil(cy + spread)));
        for (int row = std::max(r0, static_cast<int>(std::floor(cy - spread))); row <= to; ++row) cover_pixel(col, row);
      }
    }
    ax = bx;
    ay = by;
  }
  out.cover.reserve(out.at.size());
  for (const std::uint32_t at : out.at) out.cover.push_back(scratch[at]);
}

// Threads that share the coverage work of a figure's traces.
constexpr std::size_t kTraceThreads = 4;

}  // namespace

void PlotPage::draw_trace(const Frame& frame, std::span<const double> x, std::span<const double> y, double width,
                          Rgb color, double alpha) {
  const std::vector<double> xs(x.begin(), x.end()), ys(y.begin(), y.end());
  draw_traces(frame, std::span<const std::vector<double>>(&xs, 1), std::span<const std::vector<double>>(&ys, 1), width,
              color, alpha);
}

void PlotPage::draw_traces(const Frame& frame, std::span<const std::vector<double>> x,
                           std::span<const std::vector<double>> y, double width, Rgb color, double alpha) {
  const std::size_t count = std::min(x.size(), y.size());
  if (vector_) {
    cairo_t* cr = cairo_.get();
    cairo_save(cr);
    cairo_set_matrix(cr, &page_matrix_);
    cairo_rectangle(cr, frame.left, frame.top, frame.right - frame.left, frame.bottom - frame.top);
    cairo_clip(cr);
    cairo_set_source_rgba(cr, color.r / 255.0, color.g / 255.0, color.b / 255.0, alpha);
    cairo_set_line_width(cr, width);
    for (std::size_t t = 0; t < count; ++t) {
      bool pen_down = false;
      for (std::size_t i = 0; i < std::min(x[t].size(), y[t].size()); ++i) {
        if (!std::isfinite(x[t][i]) || !std::isfinite(y[t][i])) continue;
        if (pen_down) cairo_line_to(cr, frame.px(x[t][i]), frame.py(y[t][i]));
        else cairo_move_to(cr, frame.px(x[t][i]), frame.py(y[t][i]));
        pen_down = true;
      }
      cairo_stroke(cr);
    }
    cairo_restore(cr);
    return;
  }
  // Pixels whose centres lie inside the frame, in the rows this page keeps.
  const int x0 = static_cast<int>(std::ceil(frame.left - 0.5)), x1 = static_cast<int>(std::ceil(frame.right - 0.5));
  const int y0 = std::max(static_cast<int>(std::ceil(frame.top - 0.5)), rows_.first);
  const int y1 = std::min(static_cast<int>(std::ceil(frame.bottom - 0.5)), rows_.end);
  if (x0 >= x1 || y0 >= y1 || count == 0) return;
  // The coverage of every trace is found on several threads; the traces are then laid on in
  // their order, so the page does not depend on the number of threads.
  std::vector<TraceCover> covers(count);
  const std::size_t threads = std::min(kTraceThreads, count);
  {
    std::vector<std::jthread> workers;
    std::vector<std::exception_ptr> failures(threads);
    for (std::size_t k = 0; k < threads; ++k) {
      auto work = [&, k] {
        try {
          std::vector<float> scratch;
          for (std::size_t t = k; t < count; t += threads)
            trace_cover(frame, x[t], y[t], width, x0, x1, y0, y1, scratch, covers[t]);
        } catch (...) {
          failures[k] = std::current_exception();
        }
      };
      if (k + 1 == threads) work();
      else workers.emplace_back(work);
    }
    for (std::jthread& w : workers) w.join();
    for (const std::exception_ptr& f : failures)
      if (f) std::rethrow_exception(f);
  }
  cairo_surface_flush(surface_.get());
  const int box_width = x1 - x0;
  for (const TraceCover& c : covers) {
    for (std::size_t i = 0; i < c.at.size(); ++i) {
      const auto a = static_cast<std::uint32_t>(alpha * c.cover[i] * 255 + 0.5);
      if (a == 0) continue;
      const int row = y0 + static_cast<int>(c.at[i]) / box_width, col = x0 + static_cast<int>(c.at[i]) % box_width;
      std::uint32_t& pixel =
          pixels_[static_cast<std::size_t>(row - rows_.first) * static_cast<std::size_t>(width_) + static_cast<std::size_t>(col)];
      pixel = over(pixel, a, color);
    }
  }
  cairo_surface_mark_dirty(surface_.get());
}

void PlotPage::fill_rect(double left, double top, double right, double bottom, double grey,
                         double alpha) const {
  cairo_t* cr = cairo_.get();
  cairo_save(cr);
  cairo_set_matrix(cr, &page_matrix_);
  cairo_set_antialias(cr, CAIRO_ANTIALIAS_NONE);
  const double l = std::round(left), t = std::round(top);
  cairo_rectangle(cr, l, t, std::round(right) - l, std::round(bottom) - t);
  cairo_set_source_rgba(cr, grey, grey, grey, alpha);
  cairo_fill(cr);
  cairo_restore(cr);
}

void PlotPage::set_color(int index, Rgb color, double alpha) const {
  if (index < 2 || index >= kColorEntries) {
    throw std::out_of_range("colour entry " + std::to_string(index) + " outside 2.." +
                            std::to_string(kColorEntries - 1));
  }
  plscol0a(index, color.r, color.g, color.b, alpha);
  plcol0(index);
}

void PlotPage::stamp_faint_dots(const Frame& frame, std::span<const double> x,
                                std::span<const double> y, double radius, double alpha) {
  if (vector_) {
    draw_dots(frame, x, y, radius, Rgb{0, 0, 0}, alpha);
    return;
  }
  // Coverage of a disc centred on a pixel centre, from 4 x 4 samples per pixel.
  const int reach = static_cast<int>(std::ceil(radius));
  const int size = 2 * reach + 1;
  std::vector<double> keep(static_cast<std::size_t>(size * size));
  for (int dy = -reach; dy <= reach; ++dy) {
    for (int dx = -reach; dx <= reach; ++dx) {
      int inside = 0;
      for (int sy = 0; sy < 4; ++sy) {
        for (int sx = 0; sx < 4; ++sx) {
          const double px = dx - 0.375 + 0.25 * sx, py = dy - 0.375 + 0.25 * sy;
          inside += px * px + py * py <= radius * radius ? 1 : 0;
        }
      }
      keep[static_cast<std::size_t>((dy + reach) * size + dx + reach)] = 1.0 - alpha * inside / 16.0;
    }
  }
  cairo_surface_flush(surface_.get());
  const int x0 = static_cast<int>(std::ceil(frame.left)), x1 = static_cast<int>(frame.right);
  // Rows of the frame that this page keeps.
  const int y0 = std::max(static_cast<int>(std::ceil(frame.top)), rows_.first);
  const int y1 = std::min(static_cast<int>(frame.bottom), rows_.end);
  const std::size_t n = std::min(x.size(), y.size());
  for (std::size_t i = 0; i < n; ++i) {
    if (!std::isfinite(x[i]) || !std::isfinite(y[i])) continue;
    const double cx = std::round(frame.px(x[i]) - 0.5), cy = std::round(frame.py(y[i]) - 0.5);
    if (cx < x0 - reach || cx >= x1 + reach || cy < y0 - reach || cy >= y1 + reach) continue;
    const int px = static_cast<int>(cx), py = static_cast<int>(cy);
    for (int row = std::max(py - reach, y0); row <= std::min(py + reach, y1 - 1); ++row) {
      std::uint32_t* line =
          pixels_.data() + static_cast<std::size_t>(row - rows_.first) * static_cast<std::size_t>(width_);
      const double* k = keep.data() + (row - py + reach) * size + reach - px;
      for (int col = std::max(px - reach, x0); col <= std::min(px + reach, x1 - 1); ++col) {
        // Opaque page: darkening towards black scales every colour channel.
        const double f = k[col];
        const std::uint32_t p = line[col];
        const auto scale = [f](std::uint32_t c) {
          return static_cast<std::uint32_t>(static_cast<double>(c) * f + 0.5);
        };
        line[col] = 0xFF000000u | scale((p >> 16) & 0xFFu) << 16 | scale((p >> 8) & 0xFFu) << 8 |
                    scale(p & 0xFFu);
      }
    }
  }
  cairo_surface_mark_dirty(surface_.get());
}

Raster PlotPage::finish() {
  stream_.end();
  if (vector_) {
    cairo_.reset();
    measure_.reset();
    cairo_surface_finish(surface_.get());
    const cairo_status_t status = cairo_surface_status(surface_.get());
    surface_.reset();
    if (status != CAIRO_STATUS_SUCCESS)
      throw OutputError("cannot write the PDF file \"" + pdf_name_ + "\": " + cairo_status_to_string(status));
    return Raster{width_, 0, {}};
  }
  cairo_surface_flush(surface_.get());
  cairo_.reset();
  measure_.reset();
  surface_.reset();
  return Raster{width_, rows_.count(), std::move(pixels_)};
}

namespace {

struct PngWriteFailed {
  std::string message;
};

[[noreturn]] void throw_png_error(png_structp, png_const_charp message) {
  throw PngWriteFailed{message ? message : "unknown error"};
}

// Writes through stdio as libpng would, but a failure carries the system's reason.
void write_png_bytes(png_structp png, png_bytep data, png_size_t length) {
  auto* file = static_cast<std::FILE*>(png_get_io_ptr(png));
  if (std::fwrite(data, 1, length, file) != length) throw PngWriteFailed{std::strerror(errno)};
}

void flush_png_bytes(png_structp png) {
  if (std::fflush(static_cast<std::FILE*>(png_get_io_ptr(png))) != 0) throw PngWriteFailed{std::strerror(errno)};
}

void ignore_png_warning(png_structp, png_const_charp) {}

}  // namespace

// libpng's state for one file: the file, the write struct and the rows still to come.
struct CroppedPngWriter::Encoder {
  std::unique_ptr<std::FILE, decltype(&std::fclose)> file{nullptr, &std::fclose};
  png_structp png = nullptr;
  png_infop info = nullptr;
  int page_width = 0, page_height = 0;
  PixelBox box;
  int next_row = 0;  // the next page row to write, from box.y0 to box.y1
  std::vector<png_byte> row;

  ~Encoder() {
    close();
    png_destroy_write_struct(&png, &info);
  }

  // Writes box rows up to page row `end` (excluded) from `strip`, whose first row is page row
  // `first_row`; rows the strip does not hold are white.
  void write_rows(const Raster* strip, int first_row, int end) {
    const int from = std::max(box.x0, 0), to = std::min(box.x1, page_width);
    for (; next_row < std::min(end, box.y1); ++next_row) {
      const int y = next_row;
      if (strip != nullptr && y >= first_row && y < first_row + strip->height && y >= 0 && y < page_height) {
        const std::uint32_t* src =
            strip->pixels.data() + static_cast<std::size_t>(y - first_row) * static_cast<std::size_t>(strip->width);
        png_byte* out = row.data() + 3 * static_cast<std::size_t>(from - box.x0);
        // Pixels are 0xAARRGGBB words on an opaque page; each goes out as R, G, B bytes.
        for (int x = from; x < to; ++x, out += 3) {
          const std::uint32_t p = src[x];
          out[0] = static_cast<png_byte>(p >> 16);
          out[1] = static_cast<png_byte>(p >> 8);
          out[2] = static_cast<png_byte>(p);
        }
      } else {
        std::fill(row.begin(), row.end(), png_byte{0xFF});  // outside the page
      }
      png_write_row(png, row.data());
    }
  }

  // Handing strips to the encoding thread: one at a time, so that besides the strip being
  // encoded only the one being drawn is in memory.
  std::mutex mutex;
  std::condition_variable changed;
  std::optional<std::pair<Raster, int>> waiting;  // a strip and its first page row
  bool busy = false;                              // a strip is being encoded
  bool closing = false;                           // no more strips will come
  std::optional<std::string> failure;             // why writing failed, once it has
  PixelBuffer spare;  // pixels of a strip written
  std::jthread thread;                            // last: joined first

  void encode_strips() {
    std::unique_lock lock(mutex);
    for (;;) {
      changed.wait(lock, [this] { return waiting.has_value() || closing; });
      if (!waiting) return;
      auto [strip, first_row] = std::move(*waiting);
      waiting.reset();
      busy = true;
      changed.notify_all();
      if (!failure) {
        lock.unlock();
        std::optional<std::string> error;
        try {
          write_rows(nullptr, 0, first_row);  // rows above the strip (beyond the page's top)
          write_rows(&strip, first_row, first_row + strip.height);
        } catch (const PngWriteFailed& e) {
          error = e.message;
        } catch (const std::exception& e) {  // out of memory
          error = e.what();
        }
        lock.lock();
        if (error) failure = std::move(error);
      }
      spare = std::move(strip.pixels);
      busy = false;
      changed.notify_all();
    }
  }

  // Waits for the encoding thread to take every strip and end.
  void close() {
    {
      const std::lock_guard lock(mutex);
      closing = true;
    }
    changed.notify_all();
    if (thread.joinable()) thread.join();
  }
};

CroppedPngWriter::CroppedPngWriter(std::filesystem::path path, int page_width, int page_height, const PixelBox& box)
    : path_(std::move(path)), encoder_(std::make_unique<Encoder>()) {
  const auto fail = [&](const std::string& why) {
    return OutputError("cannot write the image file \"" + path_.string() + "\": " + why);
  };
  Encoder& e = *encoder_;
  e.page_width = page_width;
  e.page_height = page_height;
  e.box = box;
  e.next_row = box.y0;
  e.file.reset(std::fopen(path_.c_str(), "wb"));
  if (!e.file) throw fail(std::strerror(errno));
  e.png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, &throw_png_error, &ignore_png_warning);
  e.info = e.png ? png_create_info_struct(e.png) : nullptr;
  try {
    if (!e.png || !e.info) throw PngWriteFailed{"out of memory"};
    png_set_write_fn(e.png, e.file.get(), &write_png_bytes, &flush_png_bytes);
    // Figures are mostly flat colour, long runs of equal bytes that the fastest level compresses
    // to files only a little larger than slower levels give. Unfiltered rows compress as small
    // as rows after the SUB or UP filter on our figures (smaller, even) and take a third less time.
    png_set_compression_level(e.png, 1);
    png_set_filter(e.png, PNG_FILTER_TYPE_BASE, PNG_FILTER_NONE);
    png_set_IHDR(e.png, e.info, static_cast<png_uint_32>(box.width()), static_cast<png_uint_32>(box.height()), 8,
                 PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_BASE, PNG_FILTER_TYPE_BASE);
    const double pixels_per_metre = 300.0 / 0.0254;
    png_set_pHYs(e.png, e.info, static_cast<png_uint_32>(pixels_per_metre + 0.5),
                 static_cast<png_uint_32>(pixels_per_metre + 0.5), PNG_RESOLUTION_METER);
    png_write_info(e.png, e.info);
    // White where the box reaches beyond the page's sides.
    e.row.assign(3 * static_cast<std::size_t>(box.width()), 0xFF);
  } catch (const PngWriteFailed& failure) {
    throw fail(failure.message);
  }
  // Compressing takes about as long as drawing: the next strip is drawn meanwhile.
  e.thread = std::jthread([&e] { e.encode_strips(); });
}

CroppedPngWriter::~CroppedPngWriter() = default;

void remove_unfinished_figure(const std::filesystem::path& path) noexcept {
  std::error_code error;
  // Only a file this program made: never a device such as /dev/full.
  if (std::filesystem::is_regular_file(path, error)) std::filesystem::remove(path, error);
}

void CroppedPngWriter::add_rows(Raster strip, int first_row) {
  Encoder& e = *encoder_;
  std::unique_lock lock(e.mutex);
  e.changed.wait(lock, [&e] { return (!e.waiting && !e.busy) || e.failure; });
  if (e.failure) throw OutputError("cannot write the image file \"" + path_.string() + "\": " + *e.failure);
  e.waiting.emplace(std::move(strip), first_row);
  lock.unlock();
  e.changed.notify_all();
}

PixelBuffer CroppedPngWriter::take_spare_pixels() {
  const std::lock_guard lock(encoder_->mutex);
  return std::exchange(encoder_->spare, {});
}

void CroppedPngWriter::finish() {
  const auto fail = [&](const std::string& why) {
    return OutputError("cannot write the image file \"" + path_.string() + "\": " + why);
  };
  Encoder& e = *encoder_;
  e.close();
  if (e.failure) throw fail(*e.failure);
  try {
    e.write_rows(nullptr, 0, e.box.y1);  // below the page, after its rows
    png_write_end(e.png, nullptr);
  } catch (const PngWriteFailed& failure) {
    throw fail(failure.message);
  }
  png_destroy_write_struct(&e.png, &e.info);
  std::FILE* file = e.file.get();
  if (std::fflush(file) != 0 || std::ferror(file)) throw fail(std::strerror(errno));
  if (std::fclose(e.file.release()) != 0) throw fail(std::strerror(errno));
}

PixelBox write_cropped_png(Raster page, const std::filesystem::path& path, int pad) {
  const auto content = content_box(page.pixels, page.width, page.height, page.width, kWhitePixel);
  const PixelBox box = padded(content.value_or(PixelBox{0, 0, page.width, page.height}), pad);
  CroppedPngWriter writer(path, page.width, page.height, box);
  writer.add_rows(std::move(page), 0);
  writer.finish();
  return box;
}

std::string plplot_literal(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    out += c;
    if (c == '#') out += '#';
  }
  return out;
}

}  // namespace cbfit::plotting_detail
