#include "plotting/plot_page.h"

#include <cairo-pdf.h>
#include <plplot/plplot.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>
#include <numbers>
#include <optional>
#include <stdexcept>
#include <string>
#include <tuple>
#include <utility>

#include "plotting/axis_ticks.h"
#include "util/errors.h"
#include "util/text_files.h"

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

// PLplot looks for its font and colour-map files in the folder named by PLPLOT_LIB first and in
// the working folder next, before its own: pointing PLPLOT_LIB at the installed data keeps it
// from ever reading such a file from the run's folder (its binary font loader trusts the file).
// Set once, before the first stream, for the whole process.
void use_installed_plplot_data() {
  static std::once_flag once;
  std::call_once(once, [] { ::setenv("PLPLOT_LIB", CBFIT_PLPLOT_DATA_DIR, 1); });
}

}  // namespace

PlotPage::Stream::Stream() {
  use_installed_plplot_data();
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
      pdf_file_(std::in_place, pdf_path),
      surface_(cairo_pdf_surface_create_for_stream(&PlotPage::write_pdf_bytes, this, box.width() * 72.0 / dpi,
                                                   box.height() * 72.0 / dpi)),
      cairo_(cairo_create(surface_.get())),
      measure_(cairo_create(surface_.get())) {
  if (cairo_surface_status(surface_.get()) != CAIRO_STATUS_SUCCESS ||
      cairo_status(cairo_.get()) != CAIRO_STATUS_SUCCESS)
    throw OutputError("cannot write the PDF file \"" + pdf_name_ +
                      "\": " + cairo_status_to_string(cairo_surface_status(surface_.get())));
  // Page pixels to points, the part `box` at the origin.
  cairo_matrix_init_scale(&page_matrix_, 72.0 / dpi, 72.0 / dpi);
  cairo_matrix_translate(&page_matrix_, -box.x0, -box.y0);
  start_plplot();
}

cairo_status_t PlotPage::write_pdf_bytes(void* page, const unsigned char* data, unsigned int length) {
  auto& self = *static_cast<PlotPage*>(page);
  if (!self.pdf_error_.empty()) return CAIRO_STATUS_WRITE_ERROR;
  try {
    self.pdf_file_->write(std::string_view(reinterpret_cast<const char*>(data), length));
  } catch (const OutputError& e) {
    self.pdf_error_ = e.what();
    return CAIRO_STATUS_WRITE_ERROR;
  }
  return CAIRO_STATUS_SUCCESS;
}

void PlotPage::start_plplot() {
  cairo_set_matrix(cairo_.get(), &page_matrix_);
  cairo_select_font_face(measure_.get(), "sans-serif", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);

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
  for (const auto& [lo, hi, axis] :
       {std::tuple{frame.x_lo, frame.x_hi, "x"}, std::tuple{frame.y_lo, frame.y_hi, "y"}}) {
    if (!drawable_range(lo, hi))
      throw OutputError(std::string("the data give the ") + axis + " axis the range [" + short_number(lo) + ", " +
                        short_number(hi) + "], which cannot be drawn");
  }
  plvpor(frame.left / width_, frame.right / width_, 1.0 - frame.bottom / height_, 1.0 - frame.top / height_);
  plwind(frame.x_lo, frame.x_hi, frame.y_lo, frame.y_hi);
}

void PlotPage::use_page_pixels() const {
  plvpor(0, 1, 0, 1);
  plwind(0, width_, 0, height_);
}

cairo_t* PlotPage::begin_in_frame(const Frame& frame, Rgb color, double alpha) const {
  cairo_t* cr = cairo_.get();
  cairo_save(cr);
  cairo_set_matrix(cr, &page_matrix_);
  cairo_rectangle(cr, frame.left, frame.top, frame.right - frame.left, frame.bottom - frame.top);
  cairo_clip(cr);
  cairo_set_source_rgba(cr, color.r / 255.0, color.g / 255.0, color.b / 255.0, alpha);
  return cr;
}

void PlotPage::draw_dots(const Frame& frame, std::span<const double> x, std::span<const double> y, double radius,
                         Rgb color, double alpha) const {
  cairo_t* cr = begin_in_frame(frame, color, alpha);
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

void PlotPage::fill_rect(double left, double top, double right, double bottom, double grey, double alpha) const {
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

Raster PlotPage::finish() {
  stream_.end();
  if (vector_) {
    cairo_.reset();
    measure_.reset();
    cairo_surface_finish(surface_.get());
    const cairo_status_t status = cairo_surface_status(surface_.get());
    surface_.reset();
    if (status != CAIRO_STATUS_SUCCESS)
      throw OutputError("cannot write the PDF file \"" + pdf_name_ +
                        "\": " + (pdf_error_.empty() ? std::string(cairo_status_to_string(status)) : pdf_error_));
    pdf_file_->commit();  // the complete file takes its name
    return Raster{width_, 0, {}};
  }
  cairo_surface_flush(surface_.get());
  cairo_.reset();
  measure_.reset();
  surface_.reset();
  return Raster{width_, rows_.count(), std::move(pixels_)};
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
