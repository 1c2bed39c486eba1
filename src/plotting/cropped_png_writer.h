#pragma once
// Internal to the plotting layer: a finished page (or the strips of one, top to bottom) written as
// a PNG file cropped to a box of the page, the file taking its name only once complete.
//
// Pixels are page rows of opaque 0xAARRGGBB values (plotting/crop.h); sizes and rows in pixels.
// A writer is used from one thread; it compresses on a thread of its own. Failures are
// cbfit::OutputError naming the file; an unfinished file never replaces an earlier one.
#include <filesystem>
#include <memory>

#include "plotting/crop.h"

namespace cbfit::plotting_detail {

// Writes `page` cropped to its non-white content plus `pad` pixels of white on every side as a
// PNG file. Throws OutputError naming the file when it cannot be written.
// Returns the part of the page written.
PixelBox write_cropped_png(Raster page, const std::filesystem::path& path, int pad);

// A PNG file of the part `box` of a width x height page (the box may reach beyond the page,
// which is white there), taking the page's rows strip by strip from top to bottom. The file is
// written under a temporary name from the constructor on and renamed over `path` by finish()
// (util/text_files.h); a writer destroyed unfinished leaves `path` as it was. Called from one thread; the rows are
// compressed on a thread of the writer's own while the caller draws the next strip. Throws
// OutputError naming the file when it cannot be written (from add_rows or finish, once seen).
class CroppedPngWriter {
 public:
  CroppedPngWriter(std::filesystem::path path, int page_width, int page_height, const PixelBox& box);
  ~CroppedPngWriter();
  CroppedPngWriter(const CroppedPngWriter&) = delete;
  CroppedPngWriter& operator=(const CroppedPngWriter&) = delete;

  // The next rows of the page: `strip` holds page rows first_row .. first_row + strip.height - 1
  // (strip.width == page width), beginning where the previous strip ended.
  void add_rows(Raster strip, int first_row);
  // Writes the rows still missing (white beyond the page) and closes the file.
  void finish();
  // The pixel memory of a strip already written, for drawing the next one; empty when there is
  // none.
  PixelBuffer take_spare_pixels();

 private:
  struct Encoder;
  std::filesystem::path path_;
  std::unique_ptr<Encoder> encoder_;
};

// Removes the figure file at `path` left unfinished by a failure, when it is a regular file.
void remove_unfinished_figure(const std::filesystem::path& path) noexcept;

}  // namespace cbfit::plotting_detail
