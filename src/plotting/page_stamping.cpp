// The pixel-stamping drawing of PlotPage (plotting/plot_page.h): dots, error bars and traces laid
// straight into the page's pixels without cairo paths, and faint dots stamped by coverage.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <span>
#include <thread>
#include <utility>
#include <vector>

#include "plotting/plot_page.h"

namespace cbfit::plotting_detail {

namespace {

// Stamps are made for the middle of each 1/8-pixel step, so a drawn centre is off by at most 1/16
// pixel along an axis. Dots need 8 x 8 = 64 stamps, while error bars, positioned this way in x
// alone, need 8 column profiles.
constexpr int kSubpixel = 8;  // centres rounded to 1/8 pixel

// Lays `color` over the opaque pixel `p` with coverage `a` (0 .. 255).
inline std::uint32_t over(std::uint32_t p, std::uint32_t a, Rgb color) {
  const std::uint32_t keep = 255 - a;
  const auto channel = [&](int shift, int c) {
    // Adding 127 before the division rounds to the nearest value. Coverage 255 yields exactly c
    // and coverage 0 leaves the old channel; black at 128 over white gives (255 * 127 + 127) / 255
    // = 127. `a` must not exceed 255, or `keep` would wrap around.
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
          // Pixel dx spans [dx, dx + 1), and the samples sit at the middles of its 16 x 16 cells.
          // That is why fx and fy are fractions measured from the corner of the origin pixel, not
          // from its centre.
          const double px = dx + (sx + 0.5) / 16.0 - fx, py = dy + (sy + 0.5) / 16.0 - fy;
          inside += px * px + py * py <= radius * radius ? 1 : 0;
        }
      // Scales 0 .. 256 samples to 0 .. 255 with rounding: 128 samples give 128, and all 256 give
      // 65408 / 256 = 255 after truncation, so the result fits a byte. Even one sample gives 1,
      // not 0.
      stamp[static_cast<std::size_t>((dy + reach) * size + dx + reach)] =
          static_cast<std::uint8_t>((inside * 255 + 128) / 256);
    }
  return stamp;
}

// The share (0 .. 1) of the pixel span [p, p + 1) that the span [a, b) covers.
double span_cover(double p, double a, double b) { return std::clamp(std::min(p + 1, b) - std::max(p, a), 0.0, 1.0); }

}  // namespace

// Builds the 64 stamps once per call, then for each dot picks the stamp nearest its sub-pixel
// position and blends it in. The cost of sampling the disc therefore does not grow with the number
// of dots. Dots are laid on in data order, so later ones cover earlier ones.
void PlotPage::stamp_dots(const Frame& frame, std::span<const double> x, std::span<const double> y, double radius,
                          Rgb color) {
  // A vector page has no pixel buffer to write to, so the dots go through cairo paths instead.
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
  // Cairo requires a flush before its surface memory is touched directly and a mark_dirty
  // afterwards; otherwise pending drawing could be lost or stale contents reused.
  cairo_surface_flush(surface_.get());
  // Pixels whose centres lie inside the frame, in the rows this page keeps.
  const int x0 = static_cast<int>(std::ceil(frame.left - 0.5)), x1 = static_cast<int>(std::ceil(frame.right - 0.5));
  // ceil(edge - 0.5) is the first pixel whose centre is at or past the edge, making the box
  // half-open: edges 10.5 and 20.5 keep pixels 10 .. 19. The rows are also cut to rows_, because
  // pixels_ stores no others.
  const int y0 = std::max(static_cast<int>(std::ceil(frame.top - 0.5)), rows_.first);
  const int y1 = std::min(static_cast<int>(std::ceil(frame.bottom - 0.5)), rows_.end);
  const std::size_t n = std::min(x.size(), y.size());
  for (std::size_t i = 0; i < n; ++i) {
    if (!std::isfinite(x[i]) || !std::isfinite(y[i])) continue;
    const double cx = frame.px(x[i]), cy = frame.py(y[i]);
    // Dots whose block cannot touch the box are dropped here, before the conversions to int below,
    // so a finite but far-off point never reaches them.
    if (cx < x0 - reach || cx > x1 + reach || cy < y0 - reach || cy > y1 + reach) continue;
    const double fx = std::floor(cx), fy = std::floor(cy);
    // For cx = 100.3 the step is int(0.3 * 8) = 2, whose stamp was built for 0.3125. The min
    // matters when cx is a tiny negative number: cx - floor(cx) can then round to 1.0 and would
    // give step 8.
    const int sx = std::min(kSubpixel - 1, static_cast<int>((cx - fx) * kSubpixel));
    const int sy = std::min(kSubpixel - 1, static_cast<int>((cy - fy) * kSubpixel));
    const std::vector<std::uint8_t>& stamp = stamps[static_cast<std::size_t>(sy * kSubpixel + sx)];
    const int px = static_cast<int>(fx), py = static_cast<int>(fy);
    for (int row = std::max(py - reach, y0); row <= std::min(py + reach, y1 - 1); ++row) {
      std::uint32_t* line =
          pixels_.data() + static_cast<std::size_t>(row - rows_.first) * static_cast<std::size_t>(width_);
      // The offset lets k be indexed by page column: k[col] reads stamp column col - px + reach.
      const std::uint8_t* k = stamp.data() + (row - py + reach) * size + reach - px;
      for (int col = std::max(px - reach, x0); col <= std::min(px + reach, x1 - 1); ++col)
        if (const std::uint32_t a = k[col]; a != 0)
          line[col] = a == 255 ? (0xFF000000u | static_cast<std::uint32_t>(color.r) << 16 |
                                  static_cast<std::uint32_t>(color.g) << 8 | static_cast<std::uint32_t>(color.b))
                               : over(line[col], a, color);
    }
  }
  cairo_surface_mark_dirty(surface_.get());
}

// Draws plain vertical bars without end ticks. A pixel's coverage is the share of its width the
// bar covers times the share of its height, which is exact for an upright rectangle. The two ends
// may come in either order, and a bar with a non-finite value is skipped.
void PlotPage::stamp_error_bars(const Frame& frame, std::span<const double> x, std::span<const double> lo,
                                std::span<const double> hi, double width, Rgb color) {
  const std::size_t n = std::min({x.size(), lo.size(), hi.size()});
  if (vector_) {
    cairo_t* cr = begin_in_frame(frame, color, 1.0);
    cairo_set_line_width(cr, width);
    // Square caps lengthen each bar by half the line width at both ends, as the pixel branch does
    // when it computes top and bottom.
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
    // With width 3 and f = 3, c is 0.4375 and the bar spans -1.0625 to 1.9375: columns -2 .. 1 get
    // 0.0625, 1, 1 and 0.9375, which add up to the width.
    const double c = (f + 0.5) / kSubpixel;
    std::vector<double> cover(static_cast<std::size_t>(size));
    for (int d = -reach; d <= reach; ++d)
      cover[static_cast<std::size_t>(d + reach)] = span_cover(d, c - width / 2, c + width / 2);
    columns.push_back(std::move(cover));
  }
  cairo_surface_flush(surface_.get());
  const int x0 = static_cast<int>(std::ceil(frame.left - 0.5)), x1 = static_cast<int>(std::ceil(frame.right - 0.5));
  const int y0 = std::max(static_cast<int>(std::ceil(frame.top - 0.5)), rows_.first);
  const int y1 = std::min(static_cast<int>(std::ceil(frame.bottom - 0.5)), rows_.end);
  for (std::size_t i = 0; i < n; ++i) {
    if (!std::isfinite(x[i]) || !std::isfinite(lo[i]) || !std::isfinite(hi[i])) continue;
    const double cx = frame.px(x[i]);
    // The min and max make the result independent of which value lies higher on the page. When lo
    // equals hi, the widening by width / 2 still leaves a square of side `width`.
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
      // last_row is rounded up, so the final row can lie wholly below the bar.
      if (row_cover <= 0) continue;
      std::uint32_t* line =
          pixels_.data() + static_cast<std::size_t>(row - rows_.first) * static_cast<std::size_t>(width_);
      for (int col = std::max(px - reach, x0); col <= std::min(px + reach, x1 - 1); ++col) {
        // Both factors are at most 1, so the rounded product stays within the 0 .. 255 that over()
        // needs.
        const auto a =
            static_cast<std::uint32_t>(cover[static_cast<std::size_t>(col - px + reach)] * row_cover * 255 + 0.5);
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

// Visits the trace segment by segment and keeps each pixel's largest coverage in `scratch`,
// listing a pixel in out.at when it is first met. Taking the maximum rather than blending per
// segment keeps a translucent trace from darkening at its joints or where it crosses itself. The
// caller must pass a non-empty box; `scratch` is only working memory, reused between traces.
void trace_cover(const Frame& frame, std::span<const double> x, std::span<const double> y, double width, int x0, int x1,
                 int y0, int y1, std::vector<float>& scratch, TraceCover& out) {
  out.at.clear();
  out.cover.clear();
  const int box_width = x1 - x0;
  // Zero means "not met yet", so the whole box has to be cleared for every trace.
  scratch.assign(static_cast<std::size_t>(box_width) * static_cast<std::size_t>(y1 - y0), 0.0f);
  // Coverage falls from 1 to 0 over one pixel around the line's edge. For width 3, reach is 2: a
  // centre 1 pixel from the segment gets 1, one at 1.5 gets 0.5, and one at 2 gets nothing.
  const double reach = width / 2 + 0.5;
  const std::size_t n = std::min(x.size(), y.size());
  double ax = 0, ay = 0;
  bool have_previous = false;
  for (std::size_t i = 0; i < n; ++i) {
    // A non-finite sample does not break the line: the next finite one is joined to the last
    // finite one.
    if (!std::isfinite(x[i]) || !std::isfinite(y[i])) continue;
    const double bx = frame.px(x[i]), by = frame.py(y[i]);
    if (!have_previous) {
      ax = bx;
      ay = by;
      have_previous = true;
      // A trace of one sample goes on with a segment of zero length, which comes out as a round
      // dot.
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
      // Clamping the projection to the segment measures pixels beyond an end from the end point
      // itself, giving round ends and joints.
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
      // This branch has |dx| >= |dy|, so a dx near zero means the segment is practically a point;
      // the fallback avoids dividing by it.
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

// Each trace is composited as a whole: translucent traces darken where they cross one another, but
// not where one crosses itself. In the vector branch a separate stroke per trace does this; in the
// pixel branch, the one coverage value per pixel does.
void PlotPage::draw_traces(const Frame& frame, std::span<const std::vector<double>> x,
                           std::span<const std::vector<double>> y, double width, Rgb color, double alpha) {
  const std::size_t count = std::min(x.size(), y.size());
  if (vector_) {
    cairo_t* cr = begin_in_frame(frame, color, alpha);
    cairo_set_line_width(cr, width);
    for (std::size_t t = 0; t < count; ++t) {
      bool pen_down = false;
      for (std::size_t i = 0; i < std::min(x[t].size(), y[t].size()); ++i) {
        if (!std::isfinite(x[t][i]) || !std::isfinite(y[t][i])) continue;
        if (pen_down)
          cairo_line_to(cr, frame.px(x[t][i]), frame.py(y[t][i]));
        else
          cairo_move_to(cr, frame.px(x[t][i]), frame.py(y[t][i]));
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
  // An empty box must stop here, since box_width is a divisor further down.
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
          // Traces are dealt out in turn: 10 traces on 4 threads give 0 4 8, 1 5 9, 2 6 and 3 7.
          // Each covers[t] is written by one thread only, so no lock is needed. The calling thread
          // takes the last share itself.
          for (std::size_t t = k; t < count; t += threads)
            trace_cover(frame, x[t], y[t], width, x0, x1, y0, y1, scratch, covers[t]);
        } catch (...) {
          // An exception leaving a thread's function would end the process, so it is stored and
          // rethrown by the caller.
          failures[k] = std::current_exception();
        }
      };
      if (k + 1 == threads)
        work();
      else
        workers.emplace_back(work);
    }
    // All workers must have finished before `failures` and `covers` are read. The first stored
    // failure is rethrown before any pixel has changed.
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
      // Undoes the packing of trace_cover: with box_width 100, at = 250 is row y0 + 2, column x0 +
      // 50.
      const int row = y0 + static_cast<int>(c.at[i]) / box_width, col = x0 + static_cast<int>(c.at[i]) % box_width;
      std::uint32_t& pixel = pixels_[static_cast<std::size_t>(row - rows_.first) * static_cast<std::size_t>(width_) +
                                     static_cast<std::size_t>(col)];
      pixel = over(pixel, a, color);
    }
  }
  cairo_surface_mark_dirty(surface_.get());
}

// Uses a single stamp, with each centre moved to its whole pixel, and stores the factor by which a
// black dot dims what lies beneath. Overlapping dots multiply their factors, so dense regions grow
// darker.
void PlotPage::stamp_faint_dots(const Frame& frame, std::span<const double> x, std::span<const double> y, double radius,
                                double alpha) {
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
          // The four samples per axis lie at -0.375, -0.125, 0.125 and 0.375 from the pixel's
          // centre, which makes the stamp symmetric.
          const double px = dx - 0.375 + 0.25 * sx, py = dy - 0.375 + 0.25 * sy;
          inside += px * px + py * py <= radius * radius ? 1 : 0;
        }
      }
      // With alpha 0.2 a fully covered pixel keeps 0.8 of its value: white 255 becomes 204, and
      // 163 under a second dot.
      keep[static_cast<std::size_t>((dy + reach) * size + dx + reach)] = 1.0 - alpha * inside / 16.0;
    }
  }
  cairo_surface_flush(surface_.get());
  // Unlike the other stamping methods, this one keeps only pixels lying wholly inside the frame: a
  // left edge of 10.5 starts at column 11, not 10.
  const int x0 = static_cast<int>(std::ceil(frame.left)), x1 = static_cast<int>(frame.right);
  // Rows of the frame that this page keeps.
  const int y0 = std::max(static_cast<int>(std::ceil(frame.top)), rows_.first);
  const int y1 = std::min(static_cast<int>(frame.bottom), rows_.end);
  const std::size_t n = std::min(x.size(), y.size());
  for (std::size_t i = 0; i < n; ++i) {
    if (!std::isfinite(x[i]) || !std::isfinite(y[i])) continue;
    // Pixel c has its centre at c + 0.5, so 100.3 gives round(99.8) = 100, the pixel that contains
    // the point.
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
        line[col] = 0xFF000000u | scale((p >> 16) & 0xFFu) << 16 | scale((p >> 8) & 0xFFu) << 8 | scale(p & 0xFFu);
      }
    }
  }
  cairo_surface_mark_dirty(surface_.get());
}

}  // namespace cbfit::plotting_detail
