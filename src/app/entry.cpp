#include "app/entry.h"

#include <exception>
#include <filesystem>
#include <iostream>
#include <new>
#include <string>

#include "app/convention_report.h"
#include "app/folder_lock.h"
#include "app/run_fit.h"
#include "app/run_log.h"
#include "inputs/light_curve_loader.h"
#include "inputs/settings.h"
#include "inputs/settings_keys.h"
#include "inputs/starting_values.h"
#include "sampler/chain_store.h"
#include "util/errors.h"
#include "util/number_text.h"
#include "util/warning_log.h"

namespace cbfit {
namespace {

void remove_quietly(const char* path) {
  // The error_code overload reports a failed removal through its argument instead of throwing, and
  // a file that does not exist is no error.
  std::error_code ignored;
  std::filesystem::remove(path, ignored);
}

constexpr std::string_view kUsage =
    "usage: cbfit [--help | --version]\n"
    "\n"
    "Fits the phase-folded, multi-band light curve of a contact binary in the working directory.\n"
    "Run without arguments in a folder holding data.json, Par_input.csv, Input_Data/ and, optionally,\n"
    "bandpass.txt; the results are written into the same folder (see README.md).\n"
    "\n"
    "  -h, --help   print this text and exit\n"
    "  --version    print the version and exit\n";

// The warnings that the inputs read so far call for: the missing band order (printed by the
// loader on the console) and every unknown settings key (printed here).
void warn_about_inputs(const RunSettings& settings, WarningLog& warnings) {
  std::error_code ec;
  if (!std::filesystem::exists("bandpass.txt", ec) && !ec)
    warnings.record("bandpass", std::string(kBandpassMissingWarning));
  for (std::string& line : unknown_key_warnings(settings.document)) warnings.warn("settings", std::move(line));
}

}  // namespace

std::string failure_message(const std::exception_ptr& failure, std::string_view doing) {
  try {
    std::rethrow_exception(failure);
  } catch (const InputError& e) {
    return e.what();
  } catch (const ModelError& e) {
    return e.what();
  } catch (const OutputError& e) {
    // std::bad_alloc needs its handler ahead of std::exception, its base class, because the first
    // matching handler wins.
    return e.what();
  } catch (const std::bad_alloc&) {
    return "internal error: out of memory while " + std::string(doing);
  } catch (const std::exception& e) {
    return "internal error: " + std::string(e.what()) + " while " + std::string(doing);
  } catch (...) {
    return "internal error: an unknown failure while " + std::string(doing);
  }
}

std::string_view cbfit_version() noexcept { return CBFIT_VERSION; }

int run_command(std::span<const std::string_view> arguments, std::ostream& out, std::ostream& err) {
  if (arguments.empty()) return run_program(out, err);
  if (arguments.size() == 1 && (arguments[0] == "--help" || arguments[0] == "-h")) {
    out << kUsage << std::flush;
    return 0;
  }
  if (arguments.size() == 1 && arguments[0] == "--version") {
    out << "cbfit " << cbfit_version() << '\n' << std::flush;
    return 0;
  }
  const std::string_view wrong =
      arguments[0] == "--help" || arguments[0] == "-h" || arguments[0] == "--version" ? arguments[1] : arguments[0];
  err << "cbfit: error: unknown argument \"" << wrong << "\"\n" << kUsage << std::flush;
  return 2;
}

int run_program(std::ostream& out, std::ostream& err) {
  skip_hdf5_shutdown_at_exit();  // first: a store that met a full disk is closed by its owner
  const char* doing = "locking the working folder";
  try {
    // Before anything is deleted or written: a second run in this folder stops here.
    const FolderLock lock;
    doing = "writing the run log";
    log_to_file("Program Start");
    doing = "reading the light curves";
    // The run settings are read once, here, and handed to every layer.
    const RunSettings settings = read_run_settings("data.json");
    const LightCurveSet loaded = load_light_curves("Input_Data", settings, {}, &out);
    doing = "checking the settings keys";
    WarningLog warnings(err);
    warn_about_inputs(settings, warnings);
    doing = "reading the starting values";
    const StartingValues starting_values = read_starting_values("Par_input.csv", loaded.bands);
    // A run that continues its stores ("resume") keeps them; it refuses any that is not its own.
    if (!setting_resume(settings.document)) {
      remove_quietly("step1.h5");
      remove_quietly("step2.h5");
    }
    // A convention choice of an earlier run never stands beside this run's outputs.
    remove_quietly(kOppositeStep1);
    remove_quietly(kOppositeStep2);
    remove_quietly("convention.json");
    doing = "fitting (sampling, best-fit products, figures and summary)";
    const FitResult result =
        run_fit(loaded.curves, loaded.bands, starting_values, settings, out, warnings, loaded.opposite_curves);
    doing = "reporting the results";
    const std::vector<double> values = final_list(result);
    log_to_file("Program Finish");
    out << "Par_output.csv has been automatically generated, containing information on parameter values and "
           "boundary values.\n";
    out << "Final calculation result: " << bracketed_list(values, ", ") << '\n';
    out << "Goodness-of-fit r\u00b2 = " << fixed_text(result.r_squared, 6) << '\n';
    out.flush();
    return 0;
  } catch (...) {
    out.flush();
    err << "cbfit: error: " << failure_message(std::current_exception(), doing) << '\n';
    return 1;
  }
}

}  // namespace cbfit
