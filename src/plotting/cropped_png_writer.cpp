#include "plotting/cropped_png_writer.h"

#include <png.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "util/errors.h"
#include "util/text_files.h"

namespace cbfit::plotting_detail {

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
  std::optional<OutputFile> output;  // the file under its temporary name until finished
  std::unique_ptr<std::FILE, decltype(&std::fclose)> file{nullptr, &std::fclose};  // on a copy of its descriptor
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
  PixelBuffer spare;                              // pixels of a strip written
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
  e.output.emplace(path_);
  const int copy = ::dup(e.output->descriptor());
  if (copy >= 0) e.file.reset(::fdopen(copy, "wb"));
  if (!e.file) {
    const int error = errno;
    if (copy >= 0) ::close(copy);
    throw fail(std::strerror(error));
  }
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
  e.output->commit();
}

PixelBox write_cropped_png(Raster page, const std::filesystem::path& path, int pad) {
  const auto content = content_box(page.pixels, page.width, page.height, page.width, kWhitePixel);
  const PixelBox box = padded(content.value_or(PixelBox{0, 0, page.width, page.height}), pad);
  CroppedPngWriter writer(path, page.width, page.height, box);
  writer.add_rows(std::move(page), 0);
  writer.finish();
  return box;
}

}  // namespace cbfit::plotting_detail
